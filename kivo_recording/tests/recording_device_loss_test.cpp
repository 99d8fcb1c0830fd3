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
  auto emu = kivo_sdk::testing::connect_emulated_file("glove.json");
  ASSERT_TRUE(emu);
  auto hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  auto device = kivo_sdk::device::KivoDevice::create(emu.device, hub);
  kivo_testing::TempDir dir("kivo_recording_device_loss_");
  const auto path = dir.path() / "glove.mcap";
  auto rt = recording_runtime();
  auto started = start_on(rt, path, config_of({device_channel("GLOVE/emf_raw_data", "GLOVE", "emf_raw_data", 0x104)}),
                          {{"GLOVE", device}});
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

  emu.sim->stop();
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
