// The error of a result a test expects to have failed. When the result holds a
// value instead, the test fails there and goes on with a default error (or,
// for an error type without one, stops with an exception that GoogleTest
// reports), rather than the test binary crashing.
//   EXPECT_EQ(kivo_testing::error_of(decode(bytes)), DecodeError::Truncated);
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kivo_testing {

template <class R>
auto error_of(R&& result) -> std::decay_t<decltype(std::forward<R>(result).error())> {
  using E = std::decay_t<decltype(std::forward<R>(result).error())>;
  if (result.ok()) {
    ADD_FAILURE() << "expected an error, the result holds a value";
    if constexpr (std::is_default_constructible_v<E>) {
      return E{};
    } else {
      throw std::logic_error("expected an error, the result holds a value");
    }
  }
  return std::forward<R>(result).error();
}

}  // namespace kivo_testing
