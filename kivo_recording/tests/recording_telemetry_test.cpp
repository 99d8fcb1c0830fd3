// The stop event a recording leaves in the telemetry queue: one per
// shutdown that ends with a summary (stop or discard). Telemetry starts once per process, so each
// case runs in a child process (this program re-run with one disabled test)
// with a temporary HOME whose queue the child reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/events.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace fs = std::filesystem;
namespace telemetry = kivo_sdk::telemetry;
using nlohmann::json;

fs::path queue_dir() { return fs::path(std::getenv("HOME")) / ".kivo" / "telemetry" / "sdk" / "queue"; }

// The properties of every queued event of that name.
std::vector<json> queued(std::string_view name) {
  std::vector<json> out;
  for (const auto& file : telemetry::testing::listed(queue_dir())) {
    auto events = telemetry::store::read_queue_file(file);
    if (!events.ok()) continue;
    for (const auto& e : events.value())
      if (e.event == name) out.push_back(json::parse(e.properties));
  }
  return out;
}

// Telemetry on, without upload, and a recording of four tf channels.
struct ChildRecording {
  ChildRecording() {
    auto config = telemetry::TelemetryConfig::defaults();
    config.show_privacy_notice = false;
    telemetry::init(config);
    EXPECT_NE(telemetry::TelemetryState::current(), nullptr);
    tf.add_device("G1");
  }
  StartResult start(RecorderSeams seams) {
    return start_on(rt, dir.path() / "rec.mcap", config_of({global_channel("tf0", "tf"), global_channel("tf1", "tf")}),
                    {}, std::move(seams));
  }
  kivo_testing::TempDir dir{"kivo_recording_telemetry_"};
  kivo::rt::Runtime rt = recording_runtime();
  GlobalTfHub tf;
};

TEST(RecordingTelemetryChild, DISABLED_StopSendsOneEvent) {
  ChildRecording c;
  auto started = c.start(c.tf.seams());
  ASSERT_TRUE(started.ok());
  auto summary = stop_on(c.rt, std::move(started).value());
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  ASSERT_TRUE(telemetry::testing::wait_for([] { return !queued("data.recording_stop").empty(); }));
  const auto events = queued("data.recording_stop");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "data");
  EXPECT_EQ(events[0]["payload"]["duration_ms"].get<std::uint64_t>(), duration_ms_of(summary->duration_s));
}

TEST(RecordingTelemetryChild, DISABLED_ADiscardSendsOneEvent) {
  ChildRecording c;
  {
    auto started = c.start(c.tf.seams());
    ASSERT_TRUE(started.ok());
  }
  ASSERT_TRUE(telemetry::testing::wait_for([] { return !queued("data.recording_stop").empty(); }));
  EXPECT_TRUE(ends_with_magic(c.dir.path() / "rec.mcap"));
  EXPECT_EQ(read_valid(c.dir.path() / "rec.mcap")["channels"].size(), 2u);
  // An event queued after it has passed the same writer: nothing is left behind it.
  telemetry::emit_params_update("queue.barrier", std::nullopt);
  ASSERT_TRUE(telemetry::testing::wait_for([] { return !queued("behavior.params_update").empty(); }));
  EXPECT_EQ(queued("data.recording_stop").size(), 1u);
}

// A channel that failed replaces the summary: the stop returns its error and
// queues no event. An event queued after the stop has passed the same writer
// when it shows up.
TEST(RecordingTelemetryChild, DISABLED_AChannelFailureSendsNoEvent) {
  ChildRecording c;
  kivo::log::ScopedCapture cap(kivo::log::Level::Error);
  RecorderSeams seams = c.tf.seams();
  seams.wrap_receiver = replace_at<FailingReceiver>({1});
  auto started = c.start(seams);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    return cap->count_containing(kivo::log::Level::Error, log_target::kRecorder,
                                 "Stopping channel recorder after too many consecutive recv errors") == 1;
  }));
  auto result = stop_on(c.rt, std::move(started).value());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().to_string().starts_with("channel recorder error: channel 2 "))
      << result.error().to_string();
  EXPECT_TRUE(ends_with_magic(c.dir.path() / "rec.mcap"));
  telemetry::emit_params_update("queue.barrier", std::nullopt);
  ASSERT_TRUE(telemetry::testing::wait_for([] { return !queued("behavior.params_update").empty(); }));
  EXPECT_TRUE(queued("data.recording_stop").empty());
}

TEST(RecordingTelemetry, NoStopEventAfterAChannelFailure) {
  kivo_testing::TempDir home{"kivo_recording_home_"};
  EXPECT_TRUE(telemetry::testing::run_child_test(
      "RecordingTelemetryChild.DISABLED_AChannelFailureSendsNoEvent",
      {"HOME=" + home.path().string(), "KIVO_TELEMETRY_DISABLE", "KIVO_TELEMETRY_NO_UPLOAD", "KIVO_LOG"}));
}

TEST(RecordingTelemetry, OneStopEventPerSummary) {
  for (const char* name : {"StopSendsOneEvent", "ADiscardSendsOneEvent"}) {
    kivo_testing::TempDir home{"kivo_recording_home_"};
    EXPECT_TRUE(telemetry::testing::run_child_test(
        std::string("RecordingTelemetryChild.DISABLED_") + name,
        {"HOME=" + home.path().string(), "KIVO_TELEMETRY_DISABLE", "KIVO_TELEMETRY_NO_UPLOAD", "KIVO_LOG"}))
        << name;
  }
}

}  // namespace
}  // namespace kivo_recording::testing
