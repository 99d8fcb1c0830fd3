// The recording family against the device emulator on loopback (glove
// profile, emf_raw_data at 100 Hz; the example device for its computed
// topic), through the process's SDK manager as a host reaches it. Every
// recorded file is read back by the reference MCAP reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/emulator.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing {
namespace recording_emulator {
namespace {

using namespace std::chrono_literals;
using kivo_testing::wait_until;
using nlohmann::json;

// Serial numbers of this file's own, apart from the other tests' devices.
constexpr const char* kSn = "GLVREC0000000081";
constexpr const char* kExampleSn = "EXREC00000000081";

// Yields null when the profile fails to load, so each caller asserts on the pointer. The checks
// here are EXPECT because gtest's ASSERT macros only compile in functions that return void. The
// given serial replaces the profile's own, which is the serial the error texts and channel names
// below are compared with.
std::unique_ptr<kivo_devsim::Device> start_profile(const char* file, const char* sn) {
  auto profile = kivo_devsim::load_profile(devsim_profile(file));
  EXPECT_TRUE(profile.ok());
  if (!profile.ok()) return nullptr;
  auto p = std::move(profile).value();
  p.serial_number = sn;
  return start_emulator(std::move(p));
}

// Uses the system clock, not the steady one: the pause test compares these values with the log
// times read from the file, so both must count nanoseconds from the Unix epoch.
std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The reader's streaming view of a valid file; the test stops here when the
// reader is missing, refuses the file or gives no stream.
void read_valid(const std::filesystem::path& path, json& stream) {
  // The stream goes out through a parameter because the ASSERT macros need a void function. A
  // fatal failure only returns from here, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  const auto report = kivo_testing::read_mcap(path);
  ASSERT_EQ(report.exit_status, 0) << report.json.dump();
  ASSERT_TRUE(report.json.is_object() && report.json.contains("stream") && report.json["stream"].is_object())
      << report.json.dump();
  stream = report.json["stream"];
}

// The latest status a status monitor received.
struct StatusWatch {
  // Guards `last` and `statuses`, which the callback writes on the monitor's thread while the test
  // reads them on its own.
  std::mutex m;
  KivoRecordingStatus last{};
  // Each status code in order of arrival, also those of calls without a value, so the final entry
  // tells how the monitor ended.
  std::vector<std::uint8_t> statuses;
  static void callback(std::uint8_t status, const void* value, std::uint64_t, const char*, void* user) {
    auto* w = static_cast<StatusWatch*>(user);
    std::lock_guard l(w->m);
    w->statuses.push_back(status);
    // The record is copied during the call. A call without a value leaves the previous one in
    // place, so written() still gives the last known count after the end.
    if (value != nullptr) w->last = *static_cast<const KivoRecordingStatus*>(value);
  }
  std::uint64_t written() {
    std::lock_guard l(m);
    return last.messages_written;
  }
};

class RecordingOnEmulator : public ::testing::Test {
 protected:
  // When one of these steps fails, gtest skips the test body but still runs TearDown, so `dev_`
  // and `rec_` must stay null until they are really set.
  void SetUp() override {
    sim_ = start_profile("glove.json", kSn);
    ASSERT_TRUE(sim_);
    dev_ = connect_by_address(*sim_, "rec");
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(kivo_topic_recorder_create(nullptr, &rec_), KIVO_OK);
  }
  void TearDown() override {
    // May be null after a SetUp that stopped early; the free accepts that.
    kivo_topic_recorder_free(rec_);
    // The disconnect's result is dropped because a test may already have disconnected the device.
    // The release must still follow.
    if (dev_ != nullptr) {
      (void)kivo_dev_disconnect(dev_);
      kivo_dev_release(dev_);
    }
  }

  // Records the glove's emf_raw_data into `path`, watched by `status`.
  void record_watched(const std::filesystem::path& path, StatusWatch& status, KivoRecordingHandle*& h,
                      KivoRecordingSubscription*& mon) {
    // Registration comes first, since a start without channels is refused. On success the caller
    // owns both outputs: it has to close `mon` and free `h`, and `status` has to outlive the
    // monitor that writes into it.
    ASSERT_EQ(kivo_topic_recorder_record(rec_, dev_, "emf_raw_data"), KIVO_OK) << last_error_text();
    ASSERT_EQ(kivo_topic_recorder_start(rec_, path.c_str(), &h), KIVO_OK) << last_error_text();
    ASSERT_EQ(kivo_recording_handle_watch_status(h, &StatusWatch::callback, &status, &mon), KIVO_OK);
  }

  // Destroyed only after TearDown has run, so the emulator is still there while the device
  // disconnects.
  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
  KivoTopicRecorder* rec_ = nullptr;
};

TEST_F(RecordingOnEmulator, WhatATopicRecorderRefusesToRegister) {
  auto example_sim = start_profile("example.json", kExampleSn);
  ASSERT_TRUE(example_sim);
  KivoDevice* example = connect_by_address(*example_sim, "rec-example");
  ASSERT_NE(example, nullptr);

  struct Case {
    const KivoDevice* dev;
    const char* topic;
    int32_t status;
    std::string message;
  };
  // Each row has one reason for refusal and the exact text expected for it. The registration after
  // the loop shows that these refusals leave the recorder usable.
  const Case cases[] = {
      {dev_, "no/such/topic", KIVO_ERR_NOT_FOUND, "recording topic 'no/such/topic' not found"},
      {dev_, "emf_poses_structural", KIVO_ERR_NOT_FOUND, "recording topic not found"},  // internal
      {dev_, "hw_version", KIVO_ERR_UNSUPPORTED, "resource does not expose a SUB topic"},
      {nullptr, "emf_raw_data", KIVO_ERR_INVALID_ARG, "NULL device is only valid for global topics"},
      {example, "example", KIVO_ERR_UNSUPPORTED, "topic does not support subscriptions"},  // 0x9001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(kivo_topic_recorder_record(rec_, c.dev, c.topic), c.status);
    EXPECT_EQ(last_error_text(), c.message);
  }

  ASSERT_EQ(kivo_topic_recorder_record(rec_, dev_, "emf_raw_data"), KIVO_OK) << last_error_text();
  // A device topic is known by serial and path together, here GLVREC0000000081/emf_raw_data, so
  // the same pair a second time is a duplicate.
  EXPECT_EQ(kivo_topic_recorder_record(rec_, dev_, "emf_raw_data"), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), std::string("duplicate channel: ") + kSn + "/emf_raw_data");
  // A computed topic of the device, and a global topic named with the device.
  EXPECT_EQ(kivo_topic_recorder_record(rec_, dev_, "imu_data/palm"), KIVO_OK) << last_error_text();
  // A global topic drops the device it was named with: its channel is plain "tf", and so the next
  // call, with no device, collides with it.
  ASSERT_EQ(kivo_topic_recorder_record(rec_, dev_, "tf"), KIVO_OK) << last_error_text();
  EXPECT_EQ(kivo_topic_recorder_record(rec_, nullptr, "tf"), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "duplicate channel: tf");

  (void)kivo_dev_disconnect(example);
  kivo_dev_release(example);
}

TEST_F(RecordingOnEmulator, AMissingDirectoryIsAnIoErrorAndNothingStarts) {
  ASSERT_EQ(kivo_topic_recorder_record(rec_, dev_, "emf_raw_data"), KIVO_OK) << last_error_text();
  kivo_testing::TempDir dir("kivo_c_recording_");
  // The parent directory is never created, so opening the file fails with ENOENT, which is the 2
  // in the expected text.
  const std::string path = (dir.path() / "missing" / "x.mcap").string();
  KivoRecordingHandle* h = nullptr;
  EXPECT_EQ(kivo_topic_recorder_start(rec_, path.c_str(), &h), KIVO_ERR_IO);
  const std::string e = last_error_text();
  EXPECT_TRUE(e.starts_with("IO error: ") && e.ends_with("(os error 2)")) << e;
  // No handle was handed out, so there is nothing to stop or free.
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecordingOnEmulator, ADisconnectedDeviceRefusesTheStart) {
  ASSERT_EQ(kivo_topic_recorder_record(rec_, dev_, "emf_raw_data"), KIVO_OK) << last_error_text();
  // The registration above succeeded while the device was connected; the connection is checked
  // again at the start, which names the device by its serial.
  ASSERT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
  kivo_testing::TempDir dir("kivo_c_recording_");
  const std::string path = (dir.path() / "x.mcap").string();
  KivoRecordingHandle* h = nullptr;
  EXPECT_EQ(kivo_topic_recorder_start(rec_, path.c_str(), &h), KIVO_ERR_DISCONNECTED);
  EXPECT_EQ(last_error_text(), std::string("device '") + kSn + "' is disconnected");
  EXPECT_EQ(h, nullptr);
}

TEST_F(RecordingOnEmulator, RecordPauseResumeStopAgreesWithTheFile) {
  kivo_testing::TempDir dir("kivo_c_recording_");
  const auto path = dir.path() / "glove.mcap";
  StatusWatch status;
  KivoRecordingHandle* h = nullptr;
  KivoRecordingSubscription* mon = nullptr;
  ASSERT_NO_FATAL_FAILURE(record_watched(path, status, h, mon));

  // The phases' lengths shape the recording; every check below holds
  // whatever they turn out to be.
  ASSERT_TRUE(wait_until([&] { return status.written() >= 20; }, 30s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kivo_recording_handle_pause(h), KIVO_OK) << last_error_text();
  // Taken after the pause has returned, just as `resumed_at` is taken before the resume is called.
  // The span between them therefore lies wholly inside the pause, and messages logged at either
  // edge fall outside it.
  const std::uint64_t paused_at = wall_ns();
  std::this_thread::sleep_for(500ms);
  const std::uint64_t resumed_at = wall_ns();
  ASSERT_EQ(kivo_recording_handle_resume(h), KIVO_OK) << last_error_text();
  // Counted from the latest reported status, so the wait below needs 20 further messages and
  // proves that recording really went on after the resume.
  const std::uint64_t before = status.written();
  ASSERT_TRUE(wait_until([&] { return status.written() >= before + 20; }, 30s));

  KivoRecordingSummary summary;
  ASSERT_EQ(kivo_recording_handle_stop(h, &summary), KIVO_OK) << last_error_text();
  {
    std::lock_guard l(status.m);
    // Read without waiting: the monitor's last call is made before the stop returns. The vector
    // cannot be empty, since the counts awaited above came through the same callback.
    EXPECT_EQ(status.statuses.back(), KIVO_SUB_ENDED);
  }
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  KivoRecordingSummary again;
  // A stop works once. The refusal's wording differs slightly between a second stop and a late
  // pause, so both texts are checked.
  EXPECT_EQ(kivo_recording_handle_stop(h, &again), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or already stopped");
  EXPECT_EQ(kivo_recording_handle_pause(h), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or stopped");
  kivo_recording_handle_free(h);

  json stream;
  ASSERT_NO_FATAL_FAILURE(read_valid(path, stream));
  const json& messages = stream["messages"];
  // At least 20 messages came before the sleep and 20 after the resume; the second of sleep at 100
  // Hz adds about 100 more.
  ASSERT_GT(messages.size(), 40u);
  // One channel, counted as the file counts it.
  ASSERT_EQ(summary.channel_count, 1u);
  EXPECT_STREQ(summary.channels[0].name, (std::string("/") + kSn + "/emf_raw_data").c_str());
  // The reader's JSON holds the counts as strings keyed by channel id, so the number is turned
  // into text for the comparison.
  EXPECT_EQ(std::to_string(summary.channels[0].message_count),
            stream["statistics"]["channel_message_counts"]["1"].get<std::string>());
  EXPECT_EQ(summary.messages_written, messages.size());
  kivo_recording_summary_free(&summary);
  std::set<std::string> topics;
  for (const auto& c : stream["channels"]) topics.insert(c["topic"].get<std::string>());
  EXPECT_EQ(topics, std::set<std::string>{std::string("/") + kSn + "/emf_raw_data"});
  std::size_t in_pause = 0;
  for (const auto& m : messages) {
    const std::uint64_t log = std::stoull(m["log_time"].get<std::string>());
    // Adds 1 for a log time strictly inside the pause and 0 for any other.
    in_pause += log > paused_at && log < resumed_at;
  }
  EXPECT_EQ(in_pause, 0u);
  bool lz4 = false;
  // One lz4 chunk is enough, and a file without chunks fails too. The recorder was created with
  // null options, which select Lz4.
  for (const auto& c : stream["chunks"]) lz4 = lz4 || c["compression"] == "lz4";
  EXPECT_TRUE(lz4);
  for (const auto& md : stream["metadata"]) {
    if (md["name"] == "recording_info") {
      EXPECT_EQ(md["metadata"]["compression"], "Lz4");
    }
  }
}

TEST_F(RecordingOnEmulator, TheSummaryCountsWhatTheFileHolds) {
  kivo_testing::TempDir dir("kivo_c_recording_");
  const auto path = dir.path() / "glove.mcap";
  StatusWatch status;
  KivoRecordingHandle* h = nullptr;
  KivoRecordingSubscription* mon = nullptr;
  ASSERT_NO_FATAL_FAILURE(record_watched(path, status, h, mon));
  ASSERT_TRUE(wait_until([&] { return status.written() >= 30; }, 30s));
  KivoRecordingSummary s;
  ASSERT_EQ(kivo_recording_handle_stop(h, &s), KIVO_OK) << last_error_text();
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  kivo_recording_handle_free(h);

  json stream;
  ASSERT_NO_FATAL_FAILURE(read_valid(path, stream));
  ASSERT_EQ(s.channel_count, 1u);
  EXPECT_STREQ(s.channels[0].name, (std::string("/") + kSn + "/emf_raw_data").c_str());
  // Ids start at 1, which is also the key of this channel's count in the file's statistics.
  EXPECT_EQ(s.channels[0].channel_id, 1);
  EXPECT_EQ(std::to_string(s.channels[0].message_count),
            stream["statistics"]["channel_message_counts"]["1"].get<std::string>());
  EXPECT_EQ(s.messages_written, stream["messages"].size());
  // Measured after the stop, when the file has its final length.
  EXPECT_EQ(s.file_size_bytes, std::filesystem::file_size(path));
  EXPECT_GT(s.duration_s, 0.0);
  kivo_recording_summary_free(&s);
}

}  // namespace
}  // namespace recording_emulator
}  // namespace kivo_sdk_c::testing
