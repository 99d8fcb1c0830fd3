// The comm-diag poll: when it starts, what it publishes, how it yields to an
// upgrade or a tactile calibration, how it counts failures, and how it ends.
#include "kivo_sdk/device/comm_diag_poll.hpp"

#include <gtest/gtest.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::device {
namespace {

using devices::kivo_hand_2::state::comm_diag_state_for;
using devices::kivo_hand_2::state::comm_diag_window_loss;
using devices::kivo_hand_2::state::remove_comm_diag_state;
using devices::kivo_hand_2::state::saturating_increment;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_core::schemas::HandCommunicationDiagnostics;
using testing::ScriptedHand;

using kivo_core::access::kGet;

TEST(CommDiagWindowLoss, IncreasesOnlyAndCapped) {
  struct Case {
    stream_stats::DeviceStreamTotals before, after;
    std::uint16_t loss;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{100, 0}, {190, 10}, 1000},  // 10 of 100 lost
      {{100, 50}, {200, 40}, 0},    // missed went back: no loss counted
      {{100, 5}, {50, 9}, 10000},   // received went back, something missed
      {{100, 5}, {50, 5}, 0},       // received went back, nothing missed
      {{0, 0}, {1, 1}, 5000},
      {{1000, 20}, {1095, 25}, 500},  // 95 more received, 5 more lost
      {{1000, 20}, {1000, 20}, 0},    // no new frames
      {{100, 0}, {50, 3}, 10000},     // received went back, 3 lost
  };
  for (const auto& c : cases) EXPECT_EQ(comm_diag_window_loss(c.before, c.after), c.loss);
}

TEST(CommDiagWindowLoss, FailureCountSaturates) {
  std::uint16_t n = 0;
  for (int i = 0; i < 65536; ++i) n = saturating_increment(n);
  EXPECT_EQ(n, 65535);
}

std::vector<std::uint8_t> diagnostics_bytes(std::uint32_t tx_frames) {
  HandCommunicationDiagnostics d{};
  d.fingers[0].tx_frame_total = tx_frames;
  return kivo_core::codec::encode_postcard(d);
}

TEST(CommDiagPoll, NoPollWithoutGettableDiagnostics) {
  ScopedCapture capture(Level::Debug);
  ScriptedHand* hand = nullptr;
  auto client = testing::hand_client(hand, {testing::entry("comm_diag/hand", 4, 0x11a)}, "CDNONE0001");
  start_comm_diag_poll(client);
  EXPECT_TRUE(capture->contains(Level::Debug, kLogTarget,
                                "[hand] Device does not expose comm_diag/hand, skipping comm-diag poll"));
  auto state = comm_diag_state_for("CDNONE0001");
  auto lock = state->lock_task_slot();
  EXPECT_FALSE(state->task_slot().has_value());
}

TEST(CommDiagPoll, YieldsToLocksCountsFailuresAndKeepsTheLastGoodValue) {
  ScopedCapture capture(Level::Debug);
  ScriptedHand* hand = nullptr;
  const std::string sn = "CDPOLL0001";
  auto client = testing::hand_client(hand, {testing::entry("comm_diag/hand", kGet, 0x11a)}, sn);
  hand->put("comm_diag/hand", diagnostics_bytes(42));
  auto state = comm_diag_state_for(sn);
  const auto count = [&](std::string_view part) { return capture->count_containing(Level::Debug, kLogTarget, part); };

  // An upgrade is running: every tick skips the read but still publishes.
  auto upgrade = client->device_lock().try_lock();
  ASSERT_TRUE(upgrade.has_value());
  start_comm_diag_poll(client);
  EXPECT_TRUE(
      kivo_testing::wait_until([&] { return count("[hand] comm-diag GET skipped (upgrade in progress)") >= 2; }));
  EXPECT_EQ(state->read_snapshot().get_failures, 0);
  EXPECT_FALSE(state->read_snapshot().diagnostics.has_value());
  EXPECT_EQ(state->read_snapshot().link_counters, std::nullopt);  // not a native link

  // A second start for the same client device keeps the running poll.
  start_comm_diag_poll(client);
  EXPECT_EQ(count("[hand] comm-diag poll task is still running, not restarting it"), 1u);

  upgrade.reset();
  ASSERT_TRUE(kivo_testing::wait_until([&] { return state->read_snapshot().diagnostics.has_value(); }));
  EXPECT_EQ(state->read_snapshot().diagnostics->fingers[0].tx_frame_total, 42u);
  EXPECT_TRUE(state->read_snapshot().last_good_get.has_value());

  {
    auto calibration = client->operation_lock().try_lock();
    ASSERT_TRUE(calibration.has_value());
    EXPECT_TRUE(kivo_testing::wait_until(
        [&] { return count("[hand] comm-diag GET skipped (tactile calibration in progress)") >= 1; }));
  }

  // Reads that fail are counted; the last good value stays.
  hand->put("comm_diag/hand", {});
  EXPECT_TRUE(kivo_testing::wait_until([&] { return state->read_snapshot().get_failures >= 2; }));
  EXPECT_GE(count("[hand] comm-diag GET failed: "), 2u);
  EXPECT_EQ(state->read_snapshot().diagnostics->fingers[0].tx_frame_total, 42u);

  remove_comm_diag_state(sn);
  EXPECT_GE(count("[hand] comm-diag poll cancelled"), 1u);
  EXPECT_TRUE(capture->contains(Level::Debug, tasks::kBackgroundTaskTarget, "[hand] background task exited"));
  // The map holds a fresh state now.
  EXPECT_NE(comm_diag_state_for(sn), state);
  remove_comm_diag_state(sn);
}

TEST(CommDiagPoll, NewConnectionReplacesThePollOfTheOldOne) {
  ScopedCapture capture(Level::Debug);
  ScriptedHand* hand = nullptr;
  const std::string sn = "CDPOLL0002";
  auto first = testing::hand_client(hand, {testing::entry("comm_diag/hand", kGet, 0x11a)}, sn);
  start_comm_diag_poll(first);
  auto second = testing::hand_client(hand, {testing::entry("comm_diag/hand", kGet, 0x11a)}, sn);
  start_comm_diag_poll(second);
  EXPECT_TRUE(capture->contains(Level::Debug, tasks::kBackgroundTaskTarget, "[hand] background task exited"));
  auto state = comm_diag_state_for(sn);
  {
    auto lock = state->lock_task_slot();
    ASSERT_TRUE(state->task_slot().has_value());
    EXPECT_TRUE(state->task_slot()->is_running_for(*second));
  }
  remove_comm_diag_state(sn);
}

}  // namespace
}  // namespace kivo_sdk::device
