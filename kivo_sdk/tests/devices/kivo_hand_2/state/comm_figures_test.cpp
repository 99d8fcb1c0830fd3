/*
 * Checks how a CommDiagSnapshot is condensed into figures: comm_summary turns the snapshot and a
 * given time into an age, capped counters and tactile fields, while node_comm_figures looks up one
 * node's response rate and timeout total. Most cases start from stats_with_fingers, whose values
 * encode their own finger and slot, so a mixed-up index shows as a wrong number. Times are built
 * from the clock's epoch and passed in, so no result here depends on when the test runs.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/comm_figures.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::devices::kivo_hand_2::state {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Diagnostics where node slot s of finger f answers (f * 5 + s + 1) percent
// with 100 x that many timeouts; the tactile boards of fingers 0, 2 and 4 are
// online.
CommDiagSnapshot stats_with_fingers(Clock::time_point taken) {
  CommDiagSnapshot s;
  s.last_good_get = taken;
  kivo_core::schemas::HandCommunicationDiagnostics d{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t slot = 0; slot < 5; ++slot) {
      auto& node = d.fingers[f].nodes[slot];
      node.response_rate_pct = static_cast<std::uint8_t>(f * 5 + slot + 1);
      node.timeout_total = static_cast<std::uint32_t>(100 * (f * 5 + slot + 1));
      node.online = (slot == 4 && f % 2 == 0) ? 1 : 0;
    }
  }
  s.diagnostics = d;
  return s;
}

TEST(Hand2CommSummaryTest, AgeOfTheStatistics) {
  const auto now = Clock::time_point{} + 1000s;
  struct Case {
    const char* what;
    CommDiagSnapshot stats;
    std::uint16_t age_ms;
  };
  CommDiagSnapshot no_time = stats_with_fingers(now);
  no_time.last_good_get.reset();
  CommDiagSnapshot no_fingers = stats_with_fingers(now - 1s);
  no_fingers.diagnostics.reset();
  // 65535 stands for an unknown age, so a real age is capped one below it: 70 s is 70000 ms and
  // becomes 65534. A timestamp just 1 ms ahead of now counts as unknown rather than as 0.
  const Case cases[] = {
      {"1.5 s old", stats_with_fingers(now - 1500ms), 1500},   {"just now", stats_with_fingers(now), 0},
      {"70 s old", stats_with_fingers(now - 70s), 65534},      {"no time", no_time, 65535},
      {"in the future", stats_with_fingers(now + 1ms), 65535}, {"no per-finger section", no_fingers, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(comm_summary(c.stats, now).age_ms, c.age_ms) << c.what;
}

TEST(Hand2CommSummaryTest, CountersSaturateAndTactileBoardsAreRead) {
  const auto now = Clock::time_point{} + 10s;
  auto stats = stats_with_fingers(now);
  // 5'000'000'000 is above the 32-bit maximum and 70'000 above the 16-bit one, so a plain
  // narrowing cast would wrap to a plausible small number instead of stopping at the top.
  stats.stream_totals = {.received = 12, .missed = 5'000'000'000, .duplicates = 70'000, .reordered = 3, .lagged = 9};
  stats.window_loss = 250;
  stats.get_failures = 4;
  stats.link_counters = kivo_client::LinkStatsSnapshot{.requests = 6'000'000'000, .retries = 7, .timeouts = 80'000};
  const auto s = comm_summary(stats, now);
  EXPECT_EQ(s.e2e_received, 12u);
  EXPECT_EQ(s.e2e_lost, 4294967295u);
  EXPECT_EQ(s.e2e_duplicates, 65535u);
  EXPECT_EQ(s.e2e_reordered, 3u);
  EXPECT_EQ(s.sdk_dropped, 9u);
  EXPECT_EQ(s.e2e_window_loss_x100, 250u);
  EXPECT_EQ(s.comm_get_failures, 4u);
  EXPECT_EQ(s.rpc_total, 4294967295u);
  EXPECT_EQ(s.rpc_retries, 7u);
  EXPECT_EQ(s.rpc_timeouts, 65535u);
  // Bit f belongs to finger f, so online boards on fingers 0, 2 and 4 give 1 + 4 + 16.
  EXPECT_EQ(s.tactile_online_mask, 0b10101u);
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_EQ(s.tactile_response_rate_pct[f], f * 5 + 5) << f;
    EXPECT_EQ(s.tactile_timeout_total[f], 100 * (f * 5 + 5)) << f;
  }

  // Without RPC counters and per-finger section: zeros.
  CommDiagSnapshot bare;
  const auto empty = comm_summary(bare, now);
  EXPECT_EQ(empty.rpc_total, 0u);
  EXPECT_EQ(empty.rpc_timeouts, 0u);
  EXPECT_EQ(empty.tactile_online_mask, 0u);
  EXPECT_EQ(empty.tactile_response_rate_pct[4], 0u);
}

TEST(Hand2CommSummaryTest, NodeFigures) {
  const auto stats = stats_with_fingers(Clock::time_point{});
  for (std::uint16_t node : {5, 10, 15, 20, 25}) {
    const auto figures = node_comm_figures(stats, node);
    ASSERT_TRUE(figures) << node;
    EXPECT_EQ(figures->first, node) << node;  // the tactile boards
    EXPECT_EQ(figures->second, 100u * node) << node;
  }
  EXPECT_EQ(node_comm_figures(stats, 1), (std::pair<std::uint8_t, std::uint32_t>{1, 100}));
  EXPECT_EQ(node_comm_figures(stats, 7), (std::pair<std::uint8_t, std::uint32_t>{7, 700}));
  // Figures exist for nodes 1 to 25, found at finger (node - 1) / 5 and slot (node - 1) % 5;
  // numbers outside that range, or a snapshot without diagnostics, give nullopt.
  EXPECT_EQ(node_comm_figures(stats, 0), std::nullopt);
  EXPECT_EQ(node_comm_figures(stats, 26), std::nullopt);
  EXPECT_EQ(node_comm_figures(CommDiagSnapshot{}, 5), std::nullopt);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2::state
