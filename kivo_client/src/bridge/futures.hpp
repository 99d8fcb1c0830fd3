// Futures the bridge tasks wait on besides the runtime's own: an optional
// branch of a select, and the first finished task of a set.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_rt/runtime.hpp"

namespace kivo_client::bridge::detail {

// Polls the future it points to; never completes when it points to none (a
// disabled branch of a select). Borrows the future.
template <class F>
class When {
 public:
  using Output = kivo::rt::OutputOf<F>;
  explicit When(F* fut) : fut_(fut) {}
  std::optional<Output> poll(kivo::rt::Context& cx) {
    if (!fut_) return std::nullopt;
    return fut_->poll(cx);
  }

 private:
  F* fut_;
};

template <class F>
When<F> when(bool enabled, F& fut) {
  return When<F>(enabled ? &fut : nullptr);
}
template <class F>
When<F> when(std::optional<F>& fut) {
  return When<F>(fut ? &*fut : nullptr);
}

// Completes with the position and outcome of a finished task of the set; the
// caller removes that handle. Never completes for an empty set. Borrows the set.
template <class T>
class FirstFinished {
 public:
  using Output = std::pair<std::size_t, typename kivo::rt::JoinHandle<T>::Output>;
  explicit FirstFinished(std::vector<kivo::rt::JoinHandle<T>>& set) : set_(&set) {}
  std::optional<Output> poll(kivo::rt::Context& cx) {
    for (std::size_t i = 0; i < set_->size(); ++i) {
      if (auto r = (*set_)[i].poll(cx)) return Output(i, std::move(*r));
    }
    return std::nullopt;
  }

 private:
  std::vector<kivo::rt::JoinHandle<T>>* set_;
};

}  // namespace kivo_client::bridge::detail
