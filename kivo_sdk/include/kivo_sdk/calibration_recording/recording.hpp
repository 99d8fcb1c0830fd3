// The recording of one hand-model calibration run, in a directory of its
// own under the recordings root (home/.kivo/calibration/recordings unless
// the caller names another root):
//
//   {run id}/manifest.json   the run's record, rewritten whole as it changes
//   {run id}/full.mcap       every EMF frame and transform message of the run
//   {run id}/steps/NNN-{pose}.mcap  one self-contained file per collected pose
//
// A thread of its own, "kivo-calib-prep", prepares the run (root, run id,
// directories, first manifest, full.mcap with its channels, the target
// device's tf and tf_static contributions), hands the recording over to the
// executor and then goes on as its only writer. The executor's side only
// queues, never waits on the worker but through the bounded reply waits.
// Problems become warnings of the run; none of them decides the calibration.
// Log target "kivo_sdk::execute::executors::calibrate::recording".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/calibration_recording/limits.hpp"
#include "kivo_sdk/calibration_recording/manifest.hpp"
#include "kivo_sdk/calibration_recording/recording_error.hpp"
#include "kivo_sdk/calibration_recording/request.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::calibration_recording {

inline constexpr std::string_view kRecordingLogTarget = log_target::kCalibrationRecordingTarget;
inline constexpr char kPrepareThreadName[] = "kivo-calib-prep";

// home/.kivo/calibration/recordings, the home from $HOME, else the password
// database; none when neither gives one.
std::optional<std::filesystem::path> default_recordings_root();

struct RecordingShared;

class CalibrationRecording {
 public:
  explicit CalibrationRecording(std::shared_ptr<RecordingShared> shared);
  CalibrationRecording(CalibrationRecording&&) noexcept;
  CalibrationRecording& operator=(CalibrationRecording&&) noexcept;
  // Without finish: stops the capture and tells the worker to stop at once
  // (full.mcap unfinished, the manifest left "recording").
  ~CalibrationRecording();

  // Whether the worker still runs; false once it has ended.
  bool worker_running() const;

  // Starts the capture of the target's tf and tf_static subscriptions taken
  // at preparation, on `runtime`.
  void spawn_transform_capture(const kivo::rt::Handle& runtime);
  // Stops the capture tasks and waits for their end.
  kivo::rt::Task<void> stop_capture();

  // Every EMF frame the collection receives; never waits.
  void push_emf_frame(const EmfPoseArray& frame);
  // One collected pose, as a step file; never waits, never fails (problems
  // become warnings).
  void write_step(std::uint64_t index, const std::string& pose_name, const std::vector<EmfPoseArray>& frames,
                  std::uint32_t attempts, std::uint64_t discarded);
  // Ends the run: the final full.mcap and manifest, at most `timeout`.
  // Not cancellable: a cancelled run is recorded as cancelled.
  kivo::rt::Task<kivo::Unit> finish(CalibrationStatus status, std::optional<std::string> urdf_sha256,
                                    std::chrono::milliseconds timeout = kReplyTimeout);

  bool is_complete() const;
  std::vector<std::string> incomplete_reasons() const;
  // Transform messages captured so far on "tf" (0) or "tf_static" (1).
  std::uint64_t captured_messages(std::size_t topic_index) const;
  const std::filesystem::path& run_dir() const;
  const std::string& run_id() const;

 private:
  void release() noexcept;

  std::shared_ptr<RecordingShared> shared_;
  kivo::rt::CancellationToken capture_cancel_;
  std::vector<kivo::rt::JoinHandle<void>> capture_;
  bool finished_ = false;
};

// What the executor waits on while the run is prepared. Dropping it before
// the reply abandons the preparation, which then removes what it made.
class PendingRecording {
 public:
  using Reply = kivo::Result<CalibrationRecording, CalibrationRecordingError>;
  PendingRecording(kivo::rt::oneshot::Receiver<Reply> reply, std::shared_ptr<std::atomic<bool>> abandoned);
  PendingRecording(PendingRecording&&) noexcept = default;
  ~PendingRecording();

  // The handle, the preparation's error, or Protocol "calibration recording
  // worker stopped before replying" / "... timed out after {} ms"; none when
  // `cancel` fired first (the preparation is then abandoned).
  kivo::rt::Task<std::optional<Reply>> wait(kivo::rt::CancellationToken cancel,
                                            std::chrono::milliseconds timeout = kReplyTimeout);

 private:
  std::optional<kivo::rt::oneshot::Receiver<Reply>> reply_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

// Starts the preparation thread.
PendingRecording start_calibration_recording(CalibrationRecordingRequest request);
// Preparation-and-worker threads of this process still running (for tests
// that wait for every run to have ended).
std::size_t running_recording_threads();

}  // namespace kivo_sdk::calibration_recording
