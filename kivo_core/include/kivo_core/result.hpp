// Result<T, E>: a value or an error, never both. The error side is how every
// operation of the SDK reports failure; nothing throws across a task, thread or
// the C boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivo {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Builds the error side: `return kivo::err(ClientError::Timeout);`
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_void_v<T>, "use Result<Unit, E> for operations without a value");

 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Applies f to the value; errors pass through unchanged.
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok()) return std::forward<F>(f)(std::move(*this).value());
    return Err<E>{std::move(*this).error()};
  }
  // Converts the error with f; values pass through unchanged.
  template <class F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (!ok()) return Err{std::forward<F>(f)(std::move(*this).error())};
    return std::move(*this).value();
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

}  // namespace kivo

// Error propagation. Both forms evaluate a Result-returning expression once;
// on error they leave the enclosing function with that error (as `kivo::Err`,
// so the caller's Result may have a different value type), otherwise they
// yield the value:
//
//   auto frame = KIVO_TRY(build_frame(id));           // in a function
//   auto frame = KIVO_CO_TRY(build_frame(id));        // in a coroutine
//
// KIVO_CO_TRY works in any coroutine whose promise accepts a Result built from
// `kivo::Err` (rt::Task<Result<T, E>> does, also when wrapped in an alias).
// To convert the error on the way out, map it first:
//
//   auto body = KIVO_TRY(decode(bytes).map_err(protocol));
//
// Do not put `co_await` inside the argument: g++ 12 fails with an internal
// compiler error on a co_await within a statement expression. Await into a
// local first:
//
//   auto r = co_await fetch(id);
//   auto v = KIVO_CO_TRY(std::move(r));
//
// Both are GNU statement expressions (g++ and clang). Use them as a whole
// statement, the initialiser of a local or the right side of an assignment,
// not inside a larger expression: leaving from the middle of one would skip
// objects it has half built.
#define KIVO_TRY_WITH_(return_kw, expr)                                           \
  ({                                                                              \
    auto kivo_try_r_ = (expr);                                                    \
    if (!kivo_try_r_.ok()) return_kw ::kivo::Err{std::move(kivo_try_r_).error()}; \
    std::move(kivo_try_r_).value();                                               \
  })
#define KIVO_TRY(expr) KIVO_TRY_WITH_(return, expr)
#define KIVO_CO_TRY(expr) KIVO_TRY_WITH_(co_return, expr)
