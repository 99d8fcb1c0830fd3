/*
 * Writes the JSON manifest of a calibration run and settles the runs whose process ended early.
 * write_calibration_manifest replaces the file as a whole through a temporary one, and
 * hold_run_lock gives a live recording the lock that marks its run as in use. mark_abandoned_runs
 * relies on that lock: a manifest that still says recording in a run whose lock is free gets the
 * abandoned status.
 */
#include "kivo_sdk/calibration_recording/manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/calibration_recording/private_dir.hpp"
#include "kivo_sdk/files/document_files.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

using Json = nlohmann::ordered_json;

// The bound of a run's manifest: far above any real one.
constexpr std::size_t kManifestLimit = std::size_t{16} << 20;

Json step_json(const StepManifest& s) {
  Json j;
  j["index"] = s.index;
  j["pose_name"] = s.pose_name;
  j["started_at"] = s.started_at;
  j["ended_at"] = s.ended_at;
  j["file"] = s.file;
  j["attempts"] = s.attempts;
  j["discarded_frames"] = s.discarded_frames;
  j["effective_frames"] = s.effective_frames;
  j["complete"] = s.complete;
  return j;
}

// The keys come out in the order they are set here, since Json is the ordered kind. ended_at and
// calibration_output are left out while they have no value, instead of being written as null.
Json manifest_json(const CalibrationManifest& m) {
  Json j;
  j["schema_version"] = 2u;
  j["calibration_type"] = "hand_model";
  j["run_id"] = m.run_id;
  j["source"] = m.source;
  j["status"] = calibration_status_text(m.status);
  j["started_at"] = m.started_at;
  if (m.ended_at) j["ended_at"] = *m.ended_at;
  j["sdk_user_id"] = m.sdk_user_id;
  j["device"] = Json{{"type", m.device.type}, {"sn", m.device.sn}, {"handedness", m.device.handedness}};
  j["versions"] = Json{{"sdk", kSdkVersion}, {"caliber", kCaliberVersion}};
  j["privacy"] = Json{{"redacted", false}, {"data_class", kDataClass}};
  j["full_recording"] = Json{
      {"file", m.full_recording.file}, {"topics", m.full_recording.topics}, {"complete", m.full_recording.complete}};
  Json steps = Json::array();
  for (const auto& s : m.steps) steps.push_back(step_json(s));
  j["steps"] = std::move(steps);
  if (m.urdf_sha256) j["calibration_output"] = Json{{"urdf_sha256", *m.urdf_sha256}};
  j["warnings"] = m.warnings;
  return j;
}

}  // namespace

std::string_view calibration_status_text(CalibrationStatus s) {
  switch (s) {
    // mark_abandoned_runs looks for this exact text, so the two must change together.
    case CalibrationStatus::Recording: return "recording";
    case CalibrationStatus::Success: return "success";
    case CalibrationStatus::Cancelled: return "cancelled";
    case CalibrationStatus::Failed: return "failed";
    case CalibrationStatus::Partial: return "partial";
  }
  return "recording";
}

std::string_view manifest_device_type_text(std::uint8_t device_type) {
  switch (device_type) {
    case 1: return "kivo_glove";
    case 2: return "kivo_hand_2";
    case 3: return "kivo_hand";
    default: return "unknown";
  }
}

std::string manifest_text(const CalibrationManifest& m) {
  std::string text = manifest_json(m).dump(2);
  text.push_back('\n');
  return text;
}

// Keeps the steps sorted by index with one entry per index. With steps 1 and 3 stored, a new 2 is
// appended and sorted in between, while another 3 takes the place of the first in full.
void upsert_step(CalibrationManifest& m, StepManifest step) {
  auto same = std::find_if(m.steps.begin(), m.steps.end(), [&](const auto& s) { return s.index == step.index; });
  if (same != m.steps.end()) {
    *same = std::move(step);
    return;
  }
  m.steps.push_back(std::move(step));
  std::stable_sort(m.steps.begin(), m.steps.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
}

kivo::Result<kivo::Unit, CalibrationRecordingError> write_calibration_manifest(const std::filesystem::path& run_dir,
                                                                               const CalibrationManifest& m) {
  const auto target = run_dir / kManifestFile;
  const auto temp = run_dir / ("." + std::string(kManifestFile) + "." + kivo_core::random_uuid_simple() + ".tmp");
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; the exception is turned into an error result
    // here.
    text = manifest_text(m);
  } catch (const nlohmann::json::exception& e) {
    return kivo::err(CalibrationRecordingError::Json{e.what()});
  }
  auto replaced = kivo_core::replace_file(temp, target, text, kivo_core::ReplaceOptions{.mode = 0600});
  if (!replaced) return kivo::err(io_error(replaced.error().error.value()));
  return sync_parent_dir(target);
}

}  // namespace kivo_sdk::calibration_recording

namespace kivo_sdk::calibration_recording {

// Returns a descriptor that owns the run's lock, or -1 with errno set. The caller must keep it
// open for as long as the run is recording, because closing it gives the lock up. LOCK_NB makes a
// lock held elsewhere an immediate failure instead of a wait.
int hold_run_lock(const std::filesystem::path& run_dir) {
  const std::filesystem::path path = run_dir / kRunLockFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, and the caller needs the one from flock.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

namespace {

// Whether a live recording holds the run's lock.
bool run_is_held(const std::filesystem::path& run_dir) {
  // The lock file is not created here: a run whose lock file cannot be opened counts as not held.
  const int fd = ::open((run_dir / kRunLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // If the lock is free, this takes it for a moment and the close below gives it back. Errors
  // other than EWOULDBLOCK count as not held.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

std::vector<std::filesystem::path> mark_abandoned_runs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> marked;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path run = it->path();
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::filesystem::path file = run / "manifest.json";
    // Only a regular manifest within the bound is read: a FIFO or a device
    // placed there is passed over, never waited on.
    const auto text = kivo_core::read_whole_file(file, kManifestLimit);
    if (!text) continue;
    // Parsing with exceptions off yields a discarded value for broken JSON, which is not an object
    // and so is skipped below.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(text.value(), nullptr, false);
    if (!manifest.is_object() || manifest.value("status", "") != "recording") continue;
    if (run_is_held(run)) continue;
    manifest["status"] = kAbandonedStatus;
    // operator[] adds a missing key as null; null or any other type is replaced with an empty
    // array so that push_back works.
    auto& warnings = manifest["warnings"];
    if (!warnings.is_array()) warnings = nlohmann::ordered_json::array();
    warnings.push_back("the recording process ended before the run was finished");
    // A run is returned only if its new manifest was written; after a failed write the status on
    // disk lets a later call try again.
    if (kivo_sdk::files::write_file_atomically("calibration manifest", file, manifest.dump(2) + "\n")) {
      KIVO_WARN("kivo_sdk::calibration_recording",
                "calibration run {} was left recording by a process that ended: "
                "marked abandoned",
                run.string());
      marked.push_back(run);
    }
  }
  return marked;
}

}  // namespace kivo_sdk::calibration_recording
