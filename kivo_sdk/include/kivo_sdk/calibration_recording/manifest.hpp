// manifest.json of a calibration run: who and what was calibrated, the
// program versions, the recorded files and their completeness, the collected
// poses, the calibration output and the warnings. Written whole and
// atomically whenever it changes, pretty-printed (two spaces) with its keys
// in a fixed order and one final newline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/calibration_recording/recording_error.hpp"

namespace kivo_sdk::calibration_recording {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kFullRecordingFile = "full.mcap";
inline constexpr std::string_view kSdkVersion = "2026.10.26";
inline constexpr std::string_view kCaliberVersion = "v0.8.0";
inline constexpr std::string_view kDataClass = "raw_motion_data";

enum class CalibrationStatus : std::uint8_t { Recording = 0, Success = 1, Cancelled = 2, Failed = 3, Partial = 4 };
std::string_view calibration_status_text(CalibrationStatus s);

// "unknown", "kivo_glove", "kivo_hand_2", "kivo_hand" for 0 to 3; "unknown"
// for any other byte.
std::string_view manifest_device_type_text(std::uint8_t device_type);

struct DeviceManifest {
  std::string type;
  std::string sn;
  std::string handedness;
};

struct FullRecordingManifest {
  std::string file{kFullRecordingFile};
  std::vector<std::string> topics;
  bool complete = true;
};

struct StepManifest {
  std::uint64_t index = 0;
  std::string pose_name;
  std::string started_at;
  std::string ended_at;
  std::string file;
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
  std::uint64_t effective_frames = 0;
  bool complete = false;
};

struct CalibrationManifest {
  std::string run_id;
  std::string source;
  CalibrationStatus status = CalibrationStatus::Recording;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string sdk_user_id;
  DeviceManifest device;
  FullRecordingManifest full_recording;
  std::vector<StepManifest> steps;
  std::optional<std::string> urdf_sha256;  // calibration_output
  std::vector<std::string> warnings;
};

// The document's text: two-space indentation, keys in their fixed order,
// absent optional keys left out, followed by one "\n".
std::string manifest_text(const CalibrationManifest& m);

// Replaces the entry of the same index, or appends and keeps `steps` sorted
// by index.
void upsert_step(CalibrationManifest& m, StepManifest step);

// Writes run_dir/manifest.json through ".manifest.json.{uuid}.tmp": created
// exclusively (0600), written, fsynced, renamed over the target, then the
// directory fsynced. On failure the previous file stays and the temporary
// one is removed.
kivo::Result<kivo::Unit, CalibrationRecordingError> write_calibration_manifest(const std::filesystem::path& run_dir,
                                                                               const CalibrationManifest& m);

}  // namespace kivo_sdk::calibration_recording

namespace kivo_sdk::calibration_recording {

// The file a running recording holds under an flock in its run directory,
// for as long as it records.
inline constexpr const char* kRunLockFile = ".recording.lock";

// Creates run_dir/.recording.lock and takes its flock: the descriptor, or -1
// with errno.
int hold_run_lock(const std::filesystem::path& run_dir);

// The status of a run whose recording process ended before it finished.
inline constexpr const char* kAbandonedStatus = "abandoned";

// Marks the runs under `root` that a dead process left "recording" (their
// lock file absent or held by nobody) as "abandoned": the manifest rewritten
// whole and atomically, with that status and a warning saying so. Returns
// the run directories marked.
std::vector<std::filesystem::path> mark_abandoned_runs(const std::filesystem::path& root);

}  // namespace kivo_sdk::calibration_recording
