/*
 * Checks the per-thread marks that tell whether the current thread is inside a host callback, and
 * whose. The recording marker knows only the innermost callback and puts back the outer one when a
 * call ends. The calibration marks form a stack in which an entry is found at any depth.
 */
#include "frame/callback_markers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kivo_sdk_c {
namespace {

// Only the addresses of these two serve as identities; their equal values play no part.
const int kRecA = 0;
const int kRecB = 0;
const void* const a = &kRecA;
const void* const b = &kRecB;

TEST(RecordingMarker, SetOnlyDuringTheCallAndNestingRestoresTheOuter) {
  EXPECT_FALSE(in_recording_callback());
  with_recording_callback_marker(a, [] {
    EXPECT_TRUE(in_recording_callback());
    EXPECT_TRUE(in_own_recording_callback(a));
    EXPECT_FALSE(in_own_recording_callback(b));
    with_recording_callback_marker(b, [] {
      EXPECT_TRUE(in_own_recording_callback(b));
      // While b's callback runs inside a's, a no longer counts as the current one, although its
      // call has not ended.
      EXPECT_FALSE(in_own_recording_callback(a));
    });
    EXPECT_TRUE(in_own_recording_callback(a));
  });
  EXPECT_FALSE(in_recording_callback());
  EXPECT_FALSE(in_own_recording_callback(a));
}

// The marker must be undone during unwinding too, or the thread would seem to be inside a callback
// from then on.
TEST(RecordingMarker, RestoredWhenTheCallThrows) {
  EXPECT_THROW(with_recording_callback_marker(a, []() -> int { throw std::runtime_error("callback"); }),
               std::runtime_error);
  EXPECT_FALSE(in_recording_callback());
}

TEST(RecordingMarker, ReturnsTheCallsValue) {
  EXPECT_EQ(with_recording_callback_marker(a, [] { return 7; }), 7);
}

TEST(RecordingMarker, IsPerThread) {
  with_recording_callback_marker(a, [] {
    // A new thread starts unmarked even while the thread that made it is inside a callback.
    std::thread t([] { EXPECT_FALSE(in_recording_callback()); });
    t.join();
  });
}

TEST(CalibrationStack, PushPopAndLookup) {
  EXPECT_FALSE(in_calibration_callback(a));
  push_calibration_callback(a);
  push_calibration_callback(b);
  // The same identity may be on the stack more than once, so each push needs its own pop: with a,
  // b, a on it, one pop of a still leaves a and b.
  push_calibration_callback(a);
  EXPECT_TRUE(in_calibration_callback(a));
  EXPECT_TRUE(in_calibration_callback(b));
  pop_calibration_callback(a);  // the innermost a
  EXPECT_TRUE(in_calibration_callback(a));
  pop_calibration_callback(a);
  EXPECT_FALSE(in_calibration_callback(a));
  EXPECT_TRUE(in_calibration_callback(b));
  pop_calibration_callback(a);  // absent: nothing happens
  EXPECT_TRUE(in_calibration_callback(b));
  pop_calibration_callback(b);
  EXPECT_FALSE(in_calibration_callback(b));
}

TEST(CalibrationStack, ScopeKeepsTheEntryForItsLifetime) {
  {
    CalibrationCallbackScope scope(a);
    EXPECT_TRUE(in_calibration_callback(a));
    // The entry belongs to the thread that made the scope; another thread does not see it while
    // the scope is alive.
    std::thread t([] { EXPECT_FALSE(in_calibration_callback(a)); });
    t.join();
  }
  EXPECT_FALSE(in_calibration_callback(a));
}

}  // namespace
}  // namespace kivo_sdk_c
