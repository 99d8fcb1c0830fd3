// A future behind an interface: for a source whose waits are made by one of
// several implementations (a subscription, a test's script) and awaited,
// raced with select or dropped like any other future.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt {

template <class T>
class BoxedFuture {
 public:
  using Output = T;

  // One wait in progress: pending, or its output; not polled again after
  // the output.
  class Poll {
   public:
    virtual ~Poll() = default;
    virtual std::optional<T> poll(Context& cx) = 0;
  };

  explicit BoxedFuture(std::unique_ptr<Poll> p) : p_(std::move(p)) {}
  std::optional<Output> poll(Context& cx) { return p_->poll(cx); }

 private:
  std::unique_ptr<Poll> p_;
};

}  // namespace kivo::rt
