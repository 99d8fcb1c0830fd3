/*
 * Exercises the window that gathers one payload per channel and emits them together. A push
 * returns a window once every slot is filled; otherwise the timeout check hands out a partial one
 * when its oldest entry is too old. Either way the window is empty afterwards. Times are passed in
 * as nanoseconds, so no test waits on a clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo_recording/sync/sync_window.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace sync_window_test {

constexpr std::uint64_t kMs = 1'000'000;

// Counts the slots that hold a payload; an empty payload counts too, since only presence is
// tested.
std::size_t filled(const SyncedWindow& w) {
  std::size_t n = 0;
  for (const auto& s : w.slots) n += s.has_value() ? 1 : 0;
  return n;
}

// The tolerance is given in milliseconds and kept in nanoseconds: 100.0 becomes 100,000,000 and
// the timeout 200,000,000. A negative value ends at 0, and a huge one stays at the maximum when
// doubled instead of wrapping.
TEST(SyncWindowTest, TimeoutIsTwiceTheToleranceSaturating) {
  EXPECT_EQ(SyncWindow(2, 100.0).tolerance_ns(), 100 * kMs);
  EXPECT_EQ(SyncWindow(2, 100.0).timeout_ns(), 200 * kMs);
  EXPECT_EQ(SyncWindow(2, -5.0).timeout_ns(), 0u);
  EXPECT_EQ(SyncWindow(2, 1e300).tolerance_ns(), UINT64_MAX);
  EXPECT_EQ(SyncWindow(2, 1e300).timeout_ns(), UINT64_MAX);
}

TEST(SyncWindowTest, OneChannelEmitsACompleteWindowPerMessage) {
  SyncWindow w(1, 100.0);
  for (std::uint64_t t : {1000 * kMs, 1010 * kMs}) {
    const auto out = w.push(0, t, {1, 2});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->offset_ns, 0u);
    ASSERT_EQ(out->slots.size(), 1u);
    EXPECT_EQ(out->slots[0], (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(SyncWindowTest, TheLatestEntryOfASlotCounts) {
  SyncWindow w(2, 100.0);
  EXPECT_FALSE(w.push(0, 1000 * kMs, {1}));
  EXPECT_FALSE(w.push(0, 1010 * kMs, {2}));
  const auto out = w.push(1, 1013 * kMs, {3});
  ASSERT_TRUE(out);
  // Measured from the entry that counts: 1013 - 1010 = 3 ms. The replaced entry at 1000 ms would
  // have given 13 ms.
  EXPECT_EQ(out->offset_ns, 3'000'000u);
  EXPECT_EQ(out->slots[0], (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(out->slots[1], (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(w.size(), 0u);
}

TEST(SyncWindowTest, StaleOnlyStrictlyAfterTheTimeout) {
  struct Case {
    std::uint64_t now;
    bool emitted;
  };
  const std::uint64_t oldest = 1000 * kMs;
  // With the oldest entry at 1000 ms the limit is 1200 ms: exactly there nothing is emitted, one
  // nanosecond later it is. The last two times lie before the entry, where a plain unsigned
  // subtraction would wrap to a huge age.
  for (const Case c : {Case{oldest + 200 * kMs, false}, Case{oldest + 200 * kMs + 1, true},
                       Case{oldest - 50 * kMs, false}, Case{0, false}}) {
    SCOPED_TRACE(c.now);
    SyncWindow w(2, 100.0);
    EXPECT_FALSE(w.push(0, oldest, {}));
    const auto out = w.check_timeout(c.now);
    ASSERT_EQ(out.has_value(), c.emitted);
    if (out) {
      EXPECT_EQ(filled(*out), 1u);
      EXPECT_EQ(out->offset_ns, 0u);
      EXPECT_EQ(w.size(), 0u);
    }
  }
  SyncWindow empty(2, 100.0);
  // Without an entry there is no age to measure, so even the latest possible time emits nothing.
  EXPECT_FALSE(empty.check_timeout(UINT64_MAX));
  EXPECT_FALSE(empty.take());
}

TEST(SyncWindowTest, AnOutOfRangeSlotIsLoggedAndLeftOut) {
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  SyncWindow w(2, 100.0);
  // Two channels make 0 and 1 the valid IDs, so 2 is the first one out of range.
  EXPECT_FALSE(w.push(2, 5, {}));
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(capture->count_containing(kivo::log::Level::Warn, "kivo_recording::sync",
                                      "sync window received out-of-range channel id"),
            1u);
}

}  // namespace sync_window_test
}  // namespace kivo_recording
