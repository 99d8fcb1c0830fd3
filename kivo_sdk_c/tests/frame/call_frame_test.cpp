/*
 * Checks the wrapper that keeps C++ exceptions from crossing the C interface. call_frame hands
 * back what its body returns; if the body throws, it stores a fixed text under the function's name
 * and returns a failure value that suits the return type.
 */
#include "frame/call_frame.hpp"
#include "frame/last_error.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

// Thrown to show that types not derived from std::exception are caught too.
struct NotAnException {};

TEST(CallFrame, PassesTheBodysResultThrough) {
  EXPECT_EQ(call_frame("kivo_test_fn", [] { return int32_t{-7}; }), -7);
  static const char text[] = "value";
  // Compares addresses: the pointer itself comes back, not a copy of the text.
  EXPECT_EQ(call_frame("kivo_test_fn", [] { return text; }), text);
}

TEST(CallFrame, AnyExceptionBecomesTheInternalStatus) {
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  const auto throwing_bodies = {
      +[]() -> int32_t { throw std::runtime_error("invariant broken"); },
      +[]() -> int32_t { throw std::bad_alloc(); },
      +[]() -> int32_t { throw NotAnException{}; },
      +[]() -> int32_t { throw 42; },
  };
  for (auto body : throwing_bodies) {
    // Overwrites the message of the previous round, which has the same text and would otherwise
    // satisfy the check below.
    set_last_error("before");
    EXPECT_EQ(call_frame("kivo_test_fn", body), KIVO_ERR_INTERNAL);
    EXPECT_STREQ(kivo_last_error(), "kivo_test_fn: operation failed due to an internal error");
  }
}

// Without a status to return, the stored message is what tells the host of the failure: null, 0
// and false could also be ordinary results.
TEST(CallFrame, FunctionsWithoutAStatusGiveTheirNeutralValue) {
  bool ran = false;
  call_frame("kivo_void_fn", [&] {
    ran = true;
    throw std::logic_error("x");
  });
  EXPECT_TRUE(ran);
  EXPECT_STREQ(kivo_last_error(), "kivo_void_fn: operation failed due to an internal error");

  EXPECT_EQ(call_frame("kivo_ptr_fn", []() -> const char* { throw std::logic_error("x"); }), nullptr);
  EXPECT_EQ(call_frame("kivo_u8_fn", []() -> uint8_t { throw std::logic_error("x"); }), 0);
  EXPECT_FALSE(call_frame("kivo_bool_fn", []() -> bool { throw std::logic_error("x"); }));
}

TEST(CallFrame, FailStoresTheMessageAndReturnsTheStatus) {
  EXPECT_EQ(fail(KIVO_ERR_NOT_FOUND, "kivo_x: nothing there"), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(), "kivo_x: nothing there");
}

}  // namespace
}  // namespace kivo_sdk_c
