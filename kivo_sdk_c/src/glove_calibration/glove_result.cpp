/*
 * Converts a parsed summary into a record of C allocations that the host owns, and frees such a
 * record again. The conversion works on a local record and copies it to the caller's at the very
 * end, so each failure path has only the local parts to release.
 */
#include "glove_calibration/glove_result.hpp"

#include <cstdlib>
#include <new>

#include "frame/call_frame.hpp"
#include "glove_calibration/pose_frames.hpp"
#include "records/host_arrays.hpp"
#include "records/user_records.hpp"

namespace kivo_sdk_c::calibration {

namespace {

// Frees what a partly built record holds; its user only when `with_user`.
void free_parts(KivoGloveCalibrationResult& r, bool with_user) noexcept {
  free_pose_frames(r.frames_per_pose, r.frames_per_pose_len);
  std::free(r.calibrated_urdf);
  r.calibrated_urdf = nullptr;
  if (with_user) clear_user_info(r.sdk_user);
}

}  // namespace

std::int32_t glove_result_to_c(const CalibrationSummary& summary, KivoGloveCalibrationResult& out) {
  KivoGloveCalibrationResult made{};
  made.poses_collected = summary.poses_collected;
  made.handedness = summary.right_hand ? 1u : 0u;
  try {
    made.calibrated_urdf = host_c_string(summary.calibrated_urdf);
    if (made.calibrated_urdf == nullptr) {
      return fail(kErrInternal, "calibration field 'calibrated_urdf' contains NUL byte");
    }
    if (!summary.frames_per_pose.empty()) {
      // Zeroed memory, so an entry not yet reached has a NULL name. The length grows only after an
      // entry is complete: if the third name fails, the length is 2 and free_parts frees two names
      // and the array.
      made.frames_per_pose =
          static_cast<KivoPoseFrames*>(std::calloc(summary.frames_per_pose.size(), sizeof(KivoPoseFrames)));
      if (made.frames_per_pose == nullptr) throw std::bad_alloc();
      for (const auto& [name, frames] : summary.frames_per_pose) {
        KivoPoseFrames& e = made.frames_per_pose[made.frames_per_pose_len];
        e.pose_name = host_c_string(name);
        if (e.pose_name == nullptr) {
          free_parts(made, false);
          return fail(kErrInternal, "calibration field 'pose_name' contains NUL byte");
        }
        e.frames = frames;
        ++made.frames_per_pose_len;
      }
    }
    auto user = make_user_info(summary.sdk_user);
    if (!user.ok()) {
      // The user member hasn't been filled in at this point, so it is left out of the cleanup.
      free_parts(made, false);
      return user.error();
    }
    made.sdk_user = user.value();
  } catch (...) {
    free_parts(made, false);
    throw;
  }
  // Overwrites without freeing, so a record still holding an earlier result has to be freed first.
  out = made;
  return kOk;
}

void free_glove_result(KivoGloveCalibrationResult& result) noexcept { free_parts(result, true); }

}  // namespace kivo_sdk_c::calibration
