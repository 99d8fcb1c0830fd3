// Result<T, E>: a value or an error, never both. The error side is how every
// operation of the SDK reports failure; nothing throws across a task, thread or
// the C boundary.
#pragma once

#include <cassert>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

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
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>, "a Result holds values");

  // The value and the error share one storage, told apart by ok_. Written by
  // hand rather than as a std::variant: Results are built, moved and dropped
  // in nearly every unit of the SDK, and the variant's generic machinery made
  // up much of what every one of them compiled.
  static constexpr bool kTrivialCopy =
      std::is_trivially_copy_constructible_v<T> && std::is_trivially_copy_constructible_v<E>;
  static constexpr bool kTrivialMove =
      std::is_trivially_move_constructible_v<T> && std::is_trivially_move_constructible_v<E>;
  static constexpr bool kTrivialDestroy = std::is_trivially_destructible_v<T> && std::is_trivially_destructible_v<E>;
  static constexpr bool kTrivialCopyAssign = kTrivialCopy && kTrivialDestroy &&
                                             std::is_trivially_copy_assignable_v<T> &&
                                             std::is_trivially_copy_assignable_v<E>;
  static constexpr bool kTrivialMoveAssign = kTrivialMove && kTrivialDestroy &&
                                             std::is_trivially_move_assignable_v<T> &&
                                             std::is_trivially_move_assignable_v<E>;
  static constexpr bool kCopyable = std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>;
  static constexpr bool kMovable = std::is_move_constructible_v<T> && std::is_move_constructible_v<E>;
  static constexpr bool kNothrowMove =
      std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;

 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : value_(v), ok_(true) {}
  Result(T&& v) : value_(std::move(v)), ok_(true) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : value_(std::forward<U>(v)), ok_(true) {}
  template <class G>
  Result(Err<G> e) : error_(std::move(e.error)), ok_(false) {}

  Result(const Result&) requires kTrivialCopy = default;
  Result(const Result& o) requires(kCopyable && !kTrivialCopy) : ok_(o.ok_) {
    if (ok_) std::construct_at(&value_, o.value_);
    else std::construct_at(&error_, o.error_);
  }
  Result(Result&&) requires kTrivialMove = default;
  Result(Result&& o) noexcept(kNothrowMove) requires(kMovable && !kTrivialMove) : ok_(o.ok_) {
    if (ok_) std::construct_at(&value_, std::move(o.value_));
    else std::construct_at(&error_, std::move(o.error_));
  }

  Result& operator=(const Result&) requires kTrivialCopyAssign = default;
  Result& operator=(const Result& o) requires(kCopyable&& std::is_copy_assignable_v<T>&& std::is_copy_assignable_v<E> &&
                                              !kTrivialCopyAssign) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      value_ = o.value_;
    } else if (!ok_ && !o.ok_) {
      error_ = o.error_;
    } else {
      Result copy(o);
      replace(std::move(copy));
    }
    return *this;
  }
  Result& operator=(Result&&) requires kTrivialMoveAssign = default;
  Result& operator=(Result&& o) noexcept(
      kNothrowMove&& std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_move_assignable_v<
          E>) requires(kMovable&& std::is_move_assignable_v<T>&& std::is_move_assignable_v<E> && !kTrivialMoveAssign) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) value_ = std::move(o.value_);
    else if (!ok_ && !o.ok_) error_ = std::move(o.error_);
    else replace(std::move(o));
    return *this;
  }

  ~Result() requires kTrivialDestroy = default;
  ~Result() requires(!kTrivialDestroy) { destroy(); }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return value_;
  }
  const T& value() const& {
    assert(ok());
    return value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return error_;
  }
  const E& error() const& {
    assert(!ok());
    return error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(error_);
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

  // Equal when both hold a value or both an error, and those are equal.
  bool operator==(const Result& o) const requires std::equality_comparable<T> && std::equality_comparable<E> {
    if (ok_ != o.ok_) return false;
    return ok_ ? bool(value_ == o.value_) : bool(error_ == o.error_);
  }

 private:
  void destroy() noexcept {
    if (ok_) std::destroy_at(&value_);
    else std::destroy_at(&error_);
  }
  // Becomes what `o` holds, where that is the other side from this one's. The
  // old side is gone before the new one is built, so that build must not throw.
  void replace(Result&& o) {
    static_assert(kNothrowMove, "assigning a Result across sides needs moves that do not throw");
    destroy();
    ok_ = o.ok_;
    if (ok_) std::construct_at(&value_, std::move(o.value_));
    else std::construct_at(&error_, std::move(o.error_));
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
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
