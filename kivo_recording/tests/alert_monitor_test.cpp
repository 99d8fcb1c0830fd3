/*
 * Tests the alert monitor by feeding it metric snapshots with hand-set times and reading the
 * alerts back from its broadcast receiver. The monitor takes the time from the snapshot, so holds
 * and cooldowns of many seconds are tested without waiting. The later tests cover sends that
 * nobody receives and stalled channels, which bypass the rules' timing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo_recording/alert/alert_monitor.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace alert_monitor_test {

constexpr std::uint64_t kS = 1'000'000'000;

RecordingMetrics snapshot(std::uint64_t t, double drop, double sync_ms, double jitter) {
  RecordingMetrics m;
  m.timestamp_ns = t;
  m.frame_drop_rate = drop;
  m.sync_offset_ms = sync_ms;
  m.frame_jitter_us = jitter;
  return m;
}

// Takes what is queued without waiting. An empty queue and a closed channel both end the loop, and
// alerts returned once are gone, so the next call sees only newer ones.
std::vector<RecordingAlert> drain(kivo::rt::broadcast::Receiver<RecordingAlert>& rx) {
  std::vector<RecordingAlert> out;
  for (;;) {
    auto a = rx.try_recv();
    if (!a.ok()) return out;
    out.push_back(std::move(a).value());
  }
}

TEST(AlertMonitorTest, DefaultRulesInOrder) {
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  ASSERT_EQ(monitor.rules().size(), 3u);
  const char* names[] = {"frame_drop_rate", "sync_offset_ms", "frame_jitter_us"};
  const double thresholds[] = {0.05, 10.0, 5000.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(monitor.rules()[i].metric, names[i]);
    EXPECT_EQ(monitor.rules()[i].threshold, thresholds[i]);
    EXPECT_EQ(monitor.rules()[i].hold_ns, kS);
    EXPECT_EQ(monitor.rules()[i].cooldown_ns, 30 * kS);
  }
  EXPECT_EQ(monitor.alerts_raised(), 0u);
}

TEST(AlertMonitorTest, MessagesCarryFourDecimals) {
  struct Case {
    RecordingMetrics breach;
    std::string message;
  };
  for (const auto& c : {Case{snapshot(0, 0.07, 0, 0), "frame_drop_rate = 0.0700 exceeded threshold 0.0500"},
                        Case{snapshot(0, 0, 12.5, 0), "sync_offset_ms = 12.5000 exceeded threshold 10.0000"}}) {
    auto [monitor, rx] = AlertMonitor::with_default_rules();
    RecordingMetrics later = c.breach;
    // The first snapshot only starts the hold. The second comes exactly 1 s later and must already
    // fire, so a hold is over at equality.
    monitor.evaluate(c.breach);
    later.timestamp_ns = kS;
    monitor.evaluate(later);
    const auto alerts = drain(rx);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, c.message);
  }
}

TEST(AlertMonitorTest, HoldAndCooldown) {
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  struct Step {
    std::uint64_t t;
    double jitter;
    std::size_t alerts;
  };
  // A breach seen at 0 fires after 1 s of hold, then every 30 s while it
  // lasts; a value at the threshold ends it, and the next breach waits both
  // a new hold and the cooldown.
  const Step steps[] = {
      {0, 6000, 0},       {kS / 2, 6000, 0},  {kS, 6000, 1},      {2 * kS, 6000, 0},
      {30 * kS, 6000, 0}, {31 * kS, 6000, 1}, {61 * kS, 6000, 1}, {62 * kS, 5000, 0},
      {63 * kS, 6000, 0}, {64 * kS, 6000, 0}, {91 * kS, 6000, 1},
  };
  // The alert at 1 s starts a cooldown up to 31 s, so 30 s is quiet and 31 s fires, then 61 s. At
  // 62 s the value 5000 equals the threshold and clears the breach. The next breach starts at 63 s
  // and has held long enough at 64 s, but the cooldown from 61 s delays its alert to 91 s.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    monitor.evaluate(snapshot(s.t, 0, 0, s.jitter));
    // Drained after every step, so that an alert is tied to the snapshot that raised it.
    const auto alerts = drain(rx);
    ASSERT_EQ(alerts.size(), s.alerts);
    if (!alerts.empty()) {
      EXPECT_EQ(alerts[0].metric, "frame_jitter_us");
      EXPECT_EQ(alerts[0].value, 6000.0);
      EXPECT_EQ(alerts[0].threshold, 5000.0);
    }
  }
  EXPECT_EQ(monitor.alerts_raised(), 4u);
}

TEST(AlertMonitorTest, EqualValuesAndNaNAreNoBreach) {
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  // Drop rate and jitter sit exactly on their thresholds and the sync offset is NaN. The snapshots
  // span 3 s, so anything taken for a breach would have outlasted the 1 s hold and fired.
  for (std::uint64_t t = 0; t <= 3; ++t) monitor.evaluate(snapshot(t * kS, 0.05, NAN, 5000.0));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(monitor.rules()[0].breach_since);
  monitor.evaluate(snapshot(4 * kS, 0.0501, 0, 0));
  // The breach is dated from the first snapshot above the threshold, not from the earlier ones
  // that equalled it.
  EXPECT_EQ(monitor.rules()[0].breach_since, 4 * kS);
}

TEST(AlertMonitorTest, TwoBreachesFireInRuleOrder) {
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  monitor.evaluate(snapshot(0, 0.5, 20.0, 9000.0));
  EXPECT_TRUE(drain(rx).empty());
  // All three holds end in this one call, so the order of the alerts can come only from the order
  // of the rules.
  monitor.evaluate(snapshot(kS, 0.5, 20.0, 9000.0));
  const auto alerts = drain(rx);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].metric, "frame_drop_rate");
  EXPECT_EQ(alerts[1].metric, "sync_offset_ms");
  EXPECT_EQ(alerts[2].metric, "frame_jitter_us");
  EXPECT_EQ(monitor.alerts_raised(), 3u);
}

TEST(AlertMonitorTest, AnAlertNobodyReceivesIsCountedAndStartsTheCooldown) {
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  { auto gone = std::move(rx); }
  // The breach seen at 0 s fires at 1 s, 2 s and 30 s fall into the cooldown, and 31 s fires
  // again. If a failed send did not start the cooldown, 2 s and 30 s would raise alerts as well
  // and the count would be 4.
  for (std::uint64_t t : {0ull, 1ull, 2ull, 30ull, 31ull}) monitor.evaluate(snapshot(t * kS, 0.1, 0, 0));
  EXPECT_EQ(monitor.alerts_raised(), 2u);
  EXPECT_EQ(capture->count_containing(kivo::log::Level::Warn, "kivo_recording::alert",
                                      "Failed to send recording alert: no active receivers (channel closed)"),
            2u);
  // A watcher subscribed later sees what is sent from then on.
  auto late = monitor.alert_sender().subscribe();
  // 61 s is 30 s after the last alert, so the next one is due. The late receiver gets this one
  // alone and neither of the two before it.
  monitor.evaluate(snapshot(61 * kS, 0.1, 0, 0));
  EXPECT_EQ(drain(late).size(), 1u);
}

ChannelMetrics channel(std::uint16_t id, std::string name, bool stalled, std::uint64_t silent_ms) {
  ChannelMetrics c;
  c.channel_id = id;
  c.name = std::move(name);
  c.stalled = stalled;
  c.ms_since_last_frame = silent_ms;
  return c;
}

// A stalled channel (its device gone) is alerted for at once, once per stall,
// whatever the rules' holds and cooldowns.
TEST(AlertMonitorTest, AStalledChannelIsAlertedForOncePerStall) {
  auto [monitor, rx] = AlertMonitor::with_default_rules();
  struct Step {
    bool imu_stalled;
    bool emf_stalled;
    std::vector<std::string> messages;
  };
  const std::string imu = "frame_drop_rate = 1.0000 exceeded threshold 0.0500: channel 'imu' stalled, no message for ";
  const std::string emf = "frame_drop_rate = 1.0000 exceeded threshold 0.0500: channel 'emf' stalled, no message for ";
  const Step steps[] = {
      {false, false, {}},
      {true, false, {imu + "481 ms"}},
      {true, false, {}},               // the same stall
      {true, true, {emf + "481 ms"}},  // another channel's
      {false, true, {}},               // the imu came back ...
      {true, true, {imu + "481 ms"}},  // ... and went again: no 30 s cooldown
  };
  std::uint64_t t = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(t);
    // Steps are 0.1 s apart, so the whole run takes 0.5 s, less than the 1 s hold. A stall alert
    // that waited for a hold or a cooldown would not show up here.
    RecordingMetrics m = snapshot(t * kS / 10, 0, 0, 0);
    m.channels = {channel(1, "imu", s.imu_stalled, 481), channel(2, "emf", s.emf_stalled, 481)};
    monitor.evaluate(m);
    std::vector<std::string> messages;
    for (const auto& a : drain(rx)) {
      EXPECT_EQ(a.metric, "frame_drop_rate");
      // A stall is reported as a drop rate of 1.0 against the drop rule's threshold, although the
      // snapshot's own rate is 0.
      EXPECT_EQ(a.value, 1.0);
      EXPECT_EQ(a.threshold, 0.05);
      messages.push_back(a.message);
    }
    EXPECT_EQ(messages, s.messages);
    ++t;
  }
  // Two stalls of the imu and one of the emf.
  EXPECT_EQ(monitor.alerts_raised(), 3u);
  // The mean drop rate rule is untouched by it.
  EXPECT_FALSE(monitor.rules()[0].breach_since);
}

}  // namespace alert_monitor_test
}  // namespace kivo_recording
