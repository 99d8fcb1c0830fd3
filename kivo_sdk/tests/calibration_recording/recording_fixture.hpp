// What the recording tests share: a scripted wall clock, a target device
// whose tf and tf_static contributions come from an in-memory hub the test
// publishes on, a runtime, and the preparation run to its handoff.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kivo_client/stream/payload.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/calibration_recording/recording.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::calibration_recording::testing {

namespace fs = std::filesystem;
using kivo_core::schemas::FrameTransform;

// 2026-05-14T09:30:12.000Z
inline constexpr std::uint64_t kT0 = 1778751012ULL * 1'000'000'000ULL;

// Time stands still until a test moves it, so timestamps in manifests and recordings can be
// compared exactly.
class ScriptedWallClock final : public WallClock {
 public:
  std::uint64_t now_unix_ns() const override { return now.load(); }
  // Atomic because the test moves the time while recording threads may be reading it.
  mutable std::atomic<std::uint64_t> now{kT0};
};

class HubTarget final : public TransformTarget {
 public:
  HubTarget(std::shared_ptr<kivo_sdk::testing::MemoryHub> hub, std::string sn) : hub_(std::move(hub)), sn_(sn) {}
  std::string serial_number() const override {
    // The hook runs before the serial number is returned, on the caller's thread, so a test can
    // hold the preparation at this point.
    if (on_serial) on_serial();
    return sn_;
  }
  kivo::Result<hub::Subscription<FrameTransforms>, SdkError> subscribe(std::string_view topic) const override {
    // If the hub refuses the contribution, its error is returned from here and no subscription is
    // built.
    auto parts = KIVO_TRY(hub_->subscribe_contribution(sn_, topic, nullptr, kivo_core::schema_id_of<FrameTransforms>,
                                                       kivo_core::codec::full_type_name<FrameTransforms>()));
    return hub::Subscription<FrameTransforms>::from_parts(std::move(parts), std::string(topic), sn_, hub_, 0);
  }
  // Not guarded by a lock, so a test sets it before it starts the preparation. Left empty, it does
  // nothing.
  std::function<void()> on_serial;

 private:
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_;
  std::string sn_;
};

// Tests tell edges apart by their frame names alone. The rotation's w is set to 1 so that it isn't
// all zero.
inline FrameTransform edge(std::string parent, std::string child) {
  FrameTransform t;
  t.parent_frame_id = std::move(parent);
  t.child_frame_id = std::move(child);
  t.rotation.w = 1.f;
  return t;
}

// The header time comes from the sequence number, for instance 2000 microseconds for frame 2. It
// has no relation to the scripted clock, so a log time taken from the header would stand out.
inline EmfPoseArray emf_frame(std::uint32_t seq) {
  EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000ULL * seq;
  f.header.frame_id = "glove";
  return f;
}

// Gives an empty string when the file can't be opened.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parsing throws on an absent or empty file, which fails the test. The plain json type sorts keys,
// so this can't be used to check their order.
inline nlohmann::json read_manifest(const fs::path& run_dir) {
  return nlohmann::json::parse(read_text(run_dir / "manifest.json"));
}

inline std::vector<fs::path> run_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  // A refused run may leave no root at all, and a directory_iterator on an absent path would
  // throw.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
  return out;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->register_device("S1", 1, params::SdkParamStore::unbound("S1", 1));
    // Both transform paths must be known to the hub under device S1 before a recording subscribes
    // to them.
    for (const char* path : {"tf", "tf_static"}) {
      hub_->add_spec(
          1, {hub::VirtualResourceInfo{path, kivo_core::schema_id_of<FrameTransforms>, 1 | 4, false, true}, {}});
    }
  }

  // Every run's thread has ended before its files go.
  void TearDown() override {
    // The fixture's members, and with them the temporary directory, are destroyed only after
    // TearDown.
    EXPECT_TRUE(kivo_testing::wait_until([] { return running_recording_threads() == 0; }));
  }

  // Without a target the run gets no source for tf and tf_static, which is how tests produce a
  // recording with those topics empty.
  CalibrationRecordingRequest request(bool with_target = true) {
    CalibrationRecordingRequest r;
    r.sdk_user_id = "alice";
    r.device_sn = "S1";
    r.topic_device = "/glove_L/";
    r.handedness = "left";
    if (with_target) r.target_device = target_;
    r.root_dir = root_;
    r.source = "kivo_studio";
    r.device_type = 1;
    r.clock = clock_;
    return r;
  }

  // The preparation's reply.
  PendingRecording::Reply prepare(CalibrationRecordingRequest r) {
    auto pending = start_calibration_recording(std::move(r));
    // The reply has three layers: the outer result of the wait, an optional that is empty when the
    // wait was cancelled, and the preparation's own result. The last is returned as it is, so
    // tests can look at refusals.
    auto reply = rt_.block_on(pending.wait(kivo::rt::CancellationToken{}));
    EXPECT_TRUE(reply.ok());
    EXPECT_TRUE(reply->has_value()) << "not cancelled";
    return std::move(**reply);
  }
  CalibrationRecording started(CalibrationRecordingRequest r) {
    auto reply = prepare(std::move(r));
    EXPECT_TRUE(reply.ok()) << reply.error().to_string();
    CalibrationRecording rec = std::move(reply).value();
    // Capture doesn't start with the preparation; it needs this call and a runtime to run on.
    rec.spawn_transform_capture(rt_.handle());
    return rec;
  }

  void publish(const char* topic, std::vector<FrameTransform> edges) {
    FrameTransforms m;
    m.transforms = std::move(edges);
    auto bytes = kivo_client::stream::encode_payload(m, kivo_client::DataFormat::Postcard);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(hub_->publish("S1", topic, std::move(*bytes)));
  }
  // Publishes and waits until the capture has taken the message.
  void captured(CalibrationRecording& rec, const char* topic, std::vector<FrameTransform> edges) {
    // The capture counts tf at 0 and tf_static at 1. Any other topic passed here would be counted
    // as tf_static.
    const std::size_t index = std::string_view(topic) == "tf" ? 0 : 1;
    // Read before publishing. Read afterwards, it might already include the message, and the wait
    // would then run out.
    const auto before = rec.captured_messages(index);
    publish(topic, std::move(edges));
    ASSERT_TRUE(kivo_testing::wait_until([&] { return rec.captured_messages(index) > before; }));
  }

  // Capture is stopped before the run is finished. An empty digest means that the calibration gave
  // no output.
  void finish(CalibrationRecording& rec, CalibrationStatus status, std::optional<std::string> digest = {}) {
    ASSERT_TRUE(rt_.block_on(rec.stop_capture()).ok());
    ASSERT_TRUE(rt_.block_on(rec.finish(status, std::move(digest))).ok());
  }

  kivo_testing::TempDir dir_{"kivo_calib_rec_"};
  // Only the path is made here; the directory itself is left for the recording to create.
  fs::path root_ = dir_.path() / "recordings";
  std::shared_ptr<ScriptedWallClock> clock_ = std::make_shared<ScriptedWallClock>();
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_ = std::make_shared<kivo_sdk::testing::MemoryHub>();
  std::shared_ptr<HubTarget> target_ = std::make_shared<HubTarget>(hub_, "S1");
  // Declared last, so it is destroyed first, while the hub, the clock and the directory still
  // exist. The members above also depend on order: root_ is built from dir_, and target_ from
  // hub_.
  kivo::rt::Runtime rt_ = kivo::rt::Runtime::multi_thread({.thread_name = "rec-test", .worker_threads = 2}).value();
};

}  // namespace kivo_sdk::calibration_recording::testing
