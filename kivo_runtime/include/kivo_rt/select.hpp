// select: waits on several futures at once and yields the first output.
//
//   auto r = co_await select(rx.recv(), sleep(1s));
//   if (r.index() == 0) { auto msg = std::get<0>(std::move(r)); ... }
//
// The output is a std::variant whose index is the position of the future that
// completed. The others are dropped without effect: a receive that did not
// complete consumed nothing. select() polls in a random order each time;
// select_biased() polls in argument order. Lvalue futures are borrowed (and
// stay usable afterwards), rvalues are moved in.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt {

namespace detail {
std::size_t random_below(std::size_t n) noexcept;
}

template <bool Biased, class... F>
class Select {
 public:
  using Output = std::variant<OutputOf<F>...>;
  static_assert(sizeof...(F) > 0);

  explicit Select(F&&... futs) : futs_(std::forward<F>(futs)...) {}

  std::optional<Output> poll(Context& cx) {
    constexpr std::size_t n = sizeof...(F);
    const std::size_t start = Biased ? 0 : detail::random_below(n);
    std::optional<Output> out;
    for (std::size_t k = 0; k < n && !out; ++k) poll_at((start + k) % n, cx, out, std::index_sequence_for<F...>{});
    return out;
  }

 private:
  template <std::size_t... I>
  void poll_at(std::size_t i, Context& cx, std::optional<Output>& out, std::index_sequence<I...>) {
    ((i == I ? poll_one<I>(cx, out) : void()), ...);
  }
  template <std::size_t I>
  void poll_one(Context& cx, std::optional<Output>& out) {
    if (auto r = std::get<I>(futs_).poll(cx)) out.emplace(std::in_place_index<I>, std::move(*r));
  }

  std::tuple<F...> futs_;
};

template <Pollable... F>
Select<false, F...> select(F&&... futs) {
  return Select<false, F...>(std::forward<F>(futs)...);
}
template <Pollable... F>
Select<true, F...> select_biased(F&&... futs) {
  return Select<true, F...>(std::forward<F>(futs)...);
}

}  // namespace kivo::rt
