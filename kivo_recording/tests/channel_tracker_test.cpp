/*
 * Tests per-channel statistics and stall detection with made-up message times. A ChannelTracker
 * turns recorded times into drops, rate and jitter. A StallTracker reads a map of these trackers
 * to get each channel's timeout and last message, while its own on_frame() marks a registered
 * channel as running and ends a stall. Tests of stalls therefore feed both objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kivo_recording/encoder/channel_tracker.hpp"

namespace kivo_recording {
namespace channel_tracker_test {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000;  // a wall-clock log time

TEST(StallTimeoutTest, FollowsTheRateWithinBounds) {
  struct Case {
    double rate;
    std::uint64_t ms;
  };
  const StallPolicy policy;
  // The timeout is 48 message intervals within 300 to 5000 ms: 100 Hz gives 480 ms, 1000 Hz gives
  // 48 and is raised to 300, 5 Hz gives 9600 and is cut to 5000. A rate that is zero, negative or
  // NaN gets the maximum.
  for (const auto c : {Case{100.0, 480}, Case{1000.0, 300}, Case{5.0, 5000}, Case{0.0, 5000}, Case{-1.0, 5000},
                       Case{NAN, 5000}, Case{1e-300, 5000}, Case{1e300, 300}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(stall_timeout_ms(policy, c.rate), c.ms);
  }
}

TEST(StallTimeoutTest, AnInvertedPolicyThrowsForAPositiveRate) {
  const StallPolicy bad{48.0, 6000, 5000};
  // Without a positive rate the maximum is returned before the bounds are compared, so the
  // inverted policy does not throw.
  EXPECT_EQ(stall_timeout_ms(bad, 0.0), 5000u);
  try {
    (void)stall_timeout_ms(bad, 100.0);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "min > max. min = 6000, max = 5000");
  }
}

TEST(ChannelTrackerTest, GapsCountAfterTheWarmupAndOncePerGap) {
  struct Case {
    std::uint64_t first_gap_at;  // after the first message
    std::uint64_t gap_ns;
    std::uint64_t drops;
  };
  // 100 Hz: a gap counts when it is more than 15,000 whole microseconds, and
  // only for a message later than the first one + 1 s.
  for (const auto c :
       {Case{1100 * kMs, 15'000 * kUs, 0}, Case{1100 * kMs, 15'001 * kUs, 1}, Case{1100 * kMs, 15'001 * kUs + 999, 1},
        Case{500 * kMs, 15'001 * kUs, 0}, Case{1100 * kMs, 2000 * kMs, 1}}) {
    SCOPED_TRACE(c.gap_ns);
    ChannelTracker t(100);
    EXPECT_EQ(t.expected_interval_us(), 10'000u);
    for (std::uint64_t at = 0; at <= c.first_gap_at; at += 10 * kMs) t.record(kT0 + at);
    // The message that ends the gap is the one judged. After 1100 ms it lies past the warm-up,
    // after 500 ms it does not. An extra 999 ns is cut off in whole microseconds, and a gap of 2 s
    // counts as one drop, however many messages would have fitted.
    t.record(kT0 + c.first_gap_at + c.gap_ns);
    EXPECT_EQ(t.drops(), c.drops);
    EXPECT_DOUBLE_EQ(t.drop_rate(), static_cast<double>(c.drops) / static_cast<double>(t.frames()));
  }
  // With no expected rate there is no interval to measure against, so even gaps of 3 s are not
  // drops.
  ChannelTracker no_rate(0);
  for (std::uint64_t i = 0; i < 5; ++i) no_rate.record(kT0 + i * 3000 * kMs);
  EXPECT_EQ(no_rate.drops(), 0u);
  EXPECT_EQ(ChannelTracker(0).drop_rate(), 0.0);
  EXPECT_EQ(ChannelTracker(3).expected_interval_us(), 333'333u);
}

TEST(ChannelTrackerTest, RateAfterWarmupOverAFiveSecondWindow) {
  ChannelTracker t(0);
  EXPECT_EQ(t.rate_hz(), 0.0);
  EXPECT_FALSE(t.last_ts());
  t.record(kT0);
  EXPECT_EQ(t.rate_hz(), 0.0);
  // The last of these is at 990 ms. The rate stays 0 until the times span a full second; then 100
  // intervals in 1 s give 100 Hz.
  for (std::uint64_t i = 1; i < 100; ++i) {
    t.record(kT0 + i * 10 * kMs);
    EXPECT_EQ(t.rate_hz(), 0.0) << i;
  }
  t.record(kT0 + 1000 * kMs);
  EXPECT_DOUBLE_EQ(t.rate_hz(), 100.0);
  for (std::uint64_t i = 101; i <= 1000; ++i) t.record(kT0 + i * 10 * kMs);
  // 5 s at 10 ms is 500 intervals between 501 entries, so the entry that is exactly 5 s old is
  // kept.
  EXPECT_EQ(t.window().size(), 501u);
  EXPECT_EQ(t.window().back() - t.window().front(), 5000 * kMs);
  EXPECT_DOUBLE_EQ(t.rate_hz(), 100.0);
  EXPECT_EQ(t.last_ts(), kT0 + 10'000 * kMs);
  // A silent channel keeps its window until its next message.
  EXPECT_DOUBLE_EQ(t.rate_hz(), 100.0);
}

TEST(ChannelTrackerTest, ANewestTimeBeforeTheOldestSpansNothing) {
  ChannelTracker t(0);
  // The message at 6000 pushes out the one at 0, leaving 6000, 7000 and 5500. The last is earlier
  // than the first, and the span must come out as nothing instead of wrapping around.
  for (const std::uint64_t ms : {0, 6000, 7000, 5500}) t.record(kT0 + ms * kMs);
  ASSERT_EQ(t.window().size(), 3u);
  EXPECT_EQ(t.rate_hz(), 0.0);
}

TEST(ChannelTrackerTest, JitterIsThePopulationDeviationOfTheIntervals) {
  ChannelTracker regular(0);
  for (std::uint64_t i = 0; i < 10; ++i) regular.record(kT0 + i * 10 * kMs);
  EXPECT_EQ(regular.jitter_us(), 0.0);
  ChannelTracker two(0);
  two.record(kT0);
  EXPECT_EQ(two.jitter_us(), 0.0);
  two.record(kT0 + 10 * kMs);
  two.record(kT0 + 30 * kMs);
  // The intervals of 10 and 20 ms have a mean of 15 ms and are both 5 ms off, so the deviation is
  // 5000 us. Dividing by n - 1 would give about 7071.
  EXPECT_DOUBLE_EQ(two.jitter_us(), 5000.0);
}

TEST(StallTrackerTest, StallsOnceAndEndsWithALaterMessage) {
  StallTracker s(StallPolicy{});
  ChannelTrackers trackers;
  EXPECT_FALSE(s.on_frame(1, kT0));  // not registered
  s.register_channel(1);
  s.register_channel(2);  // never writes: never stalls
  EXPECT_FALSE(s.check_timeouts(kT0 + 10'000 * kMs, trackers));
  auto& t = trackers.emplace(1, ChannelTracker(100)).first->second;
  t.record(kT0);
  EXPECT_TRUE(s.on_frame(1, kT0));
  // The first call set the channel running; a repeat changes nothing and returns false.
  EXPECT_FALSE(s.on_frame(1, kT0));
  // 100 Hz: 480 ms; more than 480 whole ms of silence stalls it.
  EXPECT_FALSE(s.check_timeouts(kT0 + 480 * kMs + 999'999, trackers));
  EXPECT_TRUE(s.check_timeouts(kT0 + 481 * kMs, trackers));
  EXPECT_TRUE(s.is_stalled(1));
  EXPECT_FALSE(s.is_stalled(2));
  EXPECT_FALSE(s.check_timeouts(kT0 + 900 * kMs, trackers));  // once per outage
  EXPECT_FALSE(s.on_frame(1, kT0 + 481 * kMs));               // not later than the mark
  EXPECT_FALSE(s.last_outage_ms(1));
  EXPECT_TRUE(s.on_frame(1, kT0 + 731 * kMs + 5));
  // The outage runs from the check that found the stall, at 481 ms, to the message at 731 ms: 250
  // whole ms. The silence before that check is not included.
  EXPECT_EQ(s.last_outage_ms(1), 250u);
  EXPECT_FALSE(s.is_stalled(1));
  EXPECT_FALSE(s.last_outage_ms(3));
}

TEST(StallTrackerTest, WithoutExpectedRateTheMeasuredRateSetsTheTimeout) {
  StallTracker s(StallPolicy{});
  s.register_channel(1);
  ChannelTrackers trackers;
  auto& t = trackers.emplace(1, ChannelTracker(0)).first->second;
  t.record(kT0);
  ASSERT_TRUE(s.on_frame(1, kT0));
  EXPECT_FALSE(s.check_timeouts(kT0 + 5000 * kMs + 999'999, trackers));  // one entry: 5000 ms
  // A second of messages raises the measured rate to 100 Hz, which shortens the timeout from 5000
  // to 480 ms. on_frame() is not called for them, so the silence is counted from the tracker's
  // last time.
  for (std::uint64_t i = 1; i <= 100; ++i) t.record(kT0 + i * 10 * kMs);
  const std::uint64_t last = kT0 + 1000 * kMs;
  EXPECT_FALSE(s.check_timeouts(last + 480 * kMs, trackers));
  EXPECT_TRUE(s.check_timeouts(last + 481 * kMs, trackers));
  // A clock before the epoch never stalls a channel.
  StallTracker early(StallPolicy{});
  early.register_channel(1);
  ASSERT_TRUE(early.on_frame(1, kT0));
  EXPECT_FALSE(early.check_timeouts(0, trackers));
}

}  // namespace channel_tracker_test
}  // namespace kivo_recording
