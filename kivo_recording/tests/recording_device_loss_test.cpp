// A recording whose device goes away (the emulator stopped under it): the
// channel that stops receiving is declared stalled, and its alert comes
// within a second of the device's end, while the recording goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace {

using namespace std::chrono_literals;

TEST(RecordingOnTheEmulator, AChannelWhoseDeviceIsGoneRaisesItsAlert) {
  EmulatedGlove glove;
  ASSERT_TRUE(glove);
  kivo_testing::TempDir dir("kivo_recording_device_loss_");
  auto rt = recording_runtime();
  auto started = glove.record_emf_raw_data(rt, dir.path() / "glove.mcap");
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  RecordingHandle handle = std::move(started).value();
  auto alerts = handle.alert_sender().subscribe();
  auto metrics = handle.metrics();
  // Enough messages for a measured rate, the channel healthy.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    const auto m = metrics.borrow();
    return m.channels.size() == 1 && !m.channels[0].stalled && m.channels[0].rate_hz > 50.0;
  }));
  EXPECT_FALSE(alerts.try_recv().ok());

  glove.emu.sim->stop();
  const auto gone_at = std::chrono::steady_clock::now();
  std::optional<RecordingAlert> alert;
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] {
        auto got = alerts.try_recv();
        if (got.ok()) alert = std::move(got).value();
        return alert.has_value();
      },
      5s));
  const auto after = std::chrono::steady_clock::now() - gone_at;
  EXPECT_LT(after, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
  EXPECT_EQ(alert->metric, "frame_drop_rate");
  EXPECT_EQ(alert->message.rfind("frame_drop_rate = 1.0000 exceeded threshold 0.0500: channel 'GLOVE/emf_raw_data' "
                                 "stalled, no message for ",
                                 0),
            0u)
      << alert->message;
  EXPECT_TRUE(metrics.borrow().channels.at(0).stalled);
  auto summary = stop_on(rt, std::move(handle));
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  EXPECT_GE(summary->statistics.alerts_raised, 1u);
}

}  // namespace
}  // namespace kivo_recording::testing
