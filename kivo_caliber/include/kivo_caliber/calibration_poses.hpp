// The calibration's input poses: the recorded EMF frames of each pose, as
// the calibration executor collected them, turned into the six solver poses
// of the fit (checked, averaged per finger, mirrored for a left hand, with
// their joint-angle priors).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kivo_caliber/caliber_error.hpp"
#include "kivo_caliber/solver_pose.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_caliber {

// Recorded frames per executor pose name. Ordered by name, so that the
// quaternion check meets the frames in the same order on every run.
using CalibrationPoseMap = std::map<std::string, std::vector<kivo_core::schemas::EmfPoseArray>>;

// The executor's names of the six poses the fit needs, in the fit's order:
// "flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
// "four_finger_bend_90".
std::vector<std::string> required_poses();

// Checks every recorded quaternion (one "[INFO]" or "[WARN]" line on
// standard error when there is any), then turns the six required poses into
// solver poses ("palmFlat", "pinchLoop_index" .. "pinchLoop_pinky",
// "tableTop"): per finger the mean position (metres to millimetres) and the
// dominant eigenvector of the quaternions' mean outer product. A left hand's
// observations are mirrored into right-hand form. The first missing pose,
// pose without frames, frame without exactly five fingers or frame with a NaN
// or infinite coordinate fails.
kivo::Result<std::vector<SolverPose>, CaliberError> transform_poses(const CalibrationPoseMap& poses, bool left_hand);

// The rotation of a quaternion (w, x, y, z) averaged over frames: one frame
// gives its normalised quaternion, more the dominant eigenvector of the mean
// of q qᵀ (independent of each quaternion's sign).
Eigen::Matrix3d average_rotation(const std::vector<Eigen::Vector4d>& quaternions_wxyz);

// Reflection through the transmitter's XZ plane: (x, y, z) to (x, -y, z), a
// rotation R to S R S with S = diag(1, -1, 1).
EmfObservation mirror_observation(const EmfObservation& o);
// Every observation of every pose mirrored; names and priors unchanged.
std::vector<SolverPose> mirror_poses(std::vector<SolverPose> poses);

}  // namespace kivo_caliber
