// What a calibration run's recording shares between the executor's handle,
// its capture tasks and the worker thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_sdk/calibration_recording/bounded_queue.hpp"
#include "kivo_sdk/calibration_recording/limits.hpp"
#include "kivo_sdk/calibration_recording/manifest.hpp"
#include "kivo_sdk/calibration_recording/names.hpp"
#include "kivo_sdk/calibration_recording/private_dir.hpp"
#include "kivo_sdk/calibration_recording/problem_list.hpp"
#include "kivo_sdk/calibration_recording/recording_error.hpp"
#include "kivo_sdk/calibration_recording/request.hpp"
#include "kivo_sdk/calibration_recording/transform_history.hpp"
#include "kivo_sdk/hub/subscription.hpp"

namespace kivo_sdk::calibration_recording {

struct EmfEntry {
  EmfPoseArray frame;
  std::uint64_t log_time = 0;
};
struct TransformEntry {
  TransformRecord record;
  TransformTopic topic = TransformTopic::Tf;
};
using CapturedFrame = std::variant<EmfEntry, TransformEntry>;

struct StepCommand {
  std::string file;  // relative to the run directory
  std::uint64_t index = 0;
  std::string pose_name;
  std::vector<EmfPoseArray> frames;
  std::vector<TransformRecord> tf;
  std::vector<TransformRecord> baseline;
  std::uint32_t attempts = 0;
  std::uint64_t discarded = 0;
};
struct FinishCommand {
  CalibrationStatus status = CalibrationStatus::Success;
  std::optional<std::string> urdf_sha256;
  kivo::rt::oneshot::Sender<kivo::Result<kivo::Unit, CalibrationRecordingError>> reply;
};
struct AbortCommand {};
using CalibrationControl = std::variant<StepCommand, FinishCommand, AbortCommand>;

// An EMF frame's identity: its header's seq and timestamp_us.
struct FrameKey {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;
  bool operator==(const FrameKey&) const = default;
};
struct FrameKeyHash {
  std::size_t operator()(const FrameKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.timestamp_us * 1'000'003ULL ^ k.seq);
  }
};
inline FrameKey key_of(const EmfPoseArray& f) { return {f.header.seq, f.header.timestamp_us}; }

struct RecordingShared {
  RecordingShared(CalibrationRecordingRequest r, std::shared_ptr<const WallClock> c)
      : request(std::move(r)), clock(std::move(c)) {}
  // The run's lock goes with the recording (the file first, then the flock).
  ~RecordingShared() {
    if (run_lock < 0) return;
    ::unlink((run_dir / kRunLockFile).c_str());
    ::close(run_lock);
  }
  RecordingShared(const RecordingShared&) = delete;
  RecordingShared& operator=(const RecordingShared&) = delete;

  std::uint64_t now_ns() const { return clock->now_unix_ns(); }
  std::string now_text() const { return rfc3339_millis_from_ns(now_ns()); }

  const CalibrationRecordingRequest request;
  const std::shared_ptr<const WallClock> clock;
  std::filesystem::path run_dir;
  std::string run_id;
  // The flock of run_dir/.recording.lock, -1 before the run directory exists.
  int run_lock = -1;
  std::string emf_topic;

  std::mutex manifest_m;
  CalibrationManifest manifest;

  ProblemList problems;
  std::atomic<bool> frame_queue_full_once{false};
  std::atomic<bool> writer_gone_once{false};

  BoundedQueue<CapturedFrame> frames{kFrameQueueCapacity};
  BoundedQueue<CalibrationControl> control{kControlQueueCapacity};

  std::mutex frame_times_m;
  std::unordered_map<FrameKey, std::uint64_t, FrameKeyHash> frame_times;

  TransformHistory history;
  std::atomic<std::uint64_t> captured[2]{0, 0};
  // The subscriptions preparation took, until the capture starts.
  std::mutex capture_m;
  std::optional<hub::Subscription<FrameTransforms>> pending_capture[2];

  std::atomic<bool> worker_running{true};

  // Puts an entry on the frame queue; a full or closed queue is a problem
  // reported once per cause.
  void offer_frame(CapturedFrame entry);
};

class JsonMcapFile;
// The channels of full.mcap.
struct FullChannels {
  std::uint16_t emf = 0;
  std::uint16_t tf = 0;
  std::uint16_t tf_static = 0;
};
// The worker loop, after the handoff; returns when it stops.
void run_recording_worker(RecordingShared& s, JsonMcapFile& full, FullChannels channels);
// The worker's handling of one step: the step file, its checks, the manifest.
void write_step_file(RecordingShared& s, const StepCommand& step);

}  // namespace kivo_sdk::calibration_recording
