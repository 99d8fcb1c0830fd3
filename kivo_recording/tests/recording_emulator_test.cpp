// A whole recording over the device emulator (glove profile, emf_raw_data at
// 100 Hz with headers): record, pause, resume across a burst that makes the
// subscription lag, stop; the summary against the file the reference reader
// reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::uint64_t wall_ns() { return wall_clock_ns(); }

// Takes wall-clock marks around the pause, then checks the stop summary against the file and each
// message against those marks.
TEST(RecordingOnTheEmulator, PauseResumeAndStopAgreeWithTheFile) {
  EmulatedGlove glove;
  ASSERT_TRUE(glove);
  auto& emu = glove.emu;
  kivo_testing::TempDir dir("kivo_recording_emulator_");
  const auto path = dir.path() / "glove.mcap";
  auto rt = recording_runtime();
  auto started = glove.record_emf_raw_data(rt, path);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  RecordingHandle handle = std::move(started).value();
  auto status = handle.status();

  // The phases' lengths shape the recording; every check below holds
  // whatever they turn out to be.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(command_on(rt, handle.pause()).ok());
  // Read after the pause has been acknowledged, while resumed_at is read before the resume is
  // sent. The marked window therefore lies inside the real pause, and messages logged while either
  // command is under way do not count as errors.
  const std::uint64_t paused_at = wall_ns();
  EXPECT_TRUE(status.borrow().paused);
  std::this_thread::sleep_for(500ms);
  const std::uint64_t resumed_at = wall_ns();
  ASSERT_TRUE(command_on(rt, handle.resume()).ok());
  EXPECT_FALSE(status.borrow().paused);
  // No check expects these 2000 messages to arrive in full, since a lagging subscription may lose
  // some; the summary and the file only have to agree with each other.
  ASSERT_TRUE(emu.sim->burst("emf_raw_data", 2000).ok());
  std::this_thread::sleep_for(1s);
  auto summary = stop_on(rt, std::move(handle));
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();

  const json stream = read_valid(path);
  const json& messages = stream["messages"];
  // Two seconds at 100 Hz before the pause give about 200 messages, so 100 leaves room for a slow
  // start.
  ASSERT_GT(messages.size(), 100u);
  EXPECT_EQ(summary->messages_written, messages.size());
  EXPECT_EQ(std::stoull(stream["statistics"]["message_count"].get<std::string>()), summary->messages_written);
  ASSERT_EQ(summary->channels.size(), 1u);
  EXPECT_EQ(summary->channels[0].name, "/GLOVE/emf_raw_data");
  // The reader gives counts as strings keyed by channel id, hence the comparison as text; the only
  // channel has id 1.
  EXPECT_EQ(std::to_string(summary->channels[0].message_count),
            stream["statistics"]["channel_message_counts"]["1"].get<std::string>());
  EXPECT_EQ(summary->file_size_bytes, std::filesystem::file_size(path));

  std::uint64_t last_log = 0;
  std::size_t before_pause = 0;
  std::size_t after_resume = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::uint64_t log = std::stoull(m["log_time"].get<std::string>());
    const json data = json::parse(m["data"].get<std::string>());
    // Sequence numbers run from 0 without a gap, across the pause and the burst alike.
    EXPECT_EQ(m["sequence"], i);
    EXPECT_GE(log, last_log);
    last_log = log;
    EXPECT_FALSE(log > paused_at && log < resumed_at) << "message " << i << " logged during the pause";
    (log <= paused_at ? before_pause : after_resume)++;
    // The publish time is the device's own header timestamp, turned from microseconds into
    // nanoseconds: 1500 us becomes 1500000 ns.
    EXPECT_EQ(std::stoull(m["publish_time"].get<std::string>()),
              data["header"]["timestamp_us"].get<std::uint64_t>() * 1000u)
        << i;
  }
  // Without messages on both sides of the pause, the window check in the loop would prove nothing.
  EXPECT_GT(before_pause, 0u);
  EXPECT_GT(after_resume, 0u);
}

}  // namespace
}  // namespace kivo_recording::testing
