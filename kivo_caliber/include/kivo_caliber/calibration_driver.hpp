// The hand-model calibration: the recorded poses in, the calibrated hand's
// URDF (wrist-base and transmitter-base form), quality figures, parameters
// on a bound and the fitted transmitter and coil placements out. Runs on the
// calling thread; progress and diagnostic lines go to standard error, and a
// markdown report into $CALIBER_REPORT_DIR when that is set.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kivo_caliber/caliber_error.hpp"
#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_caliber/fit_metrics.hpp"
#include "kivo_caliber/hand_model.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

struct PoseQuality {
  std::string pose;  // solver pose name
  double position_rms_mm = 0;
  double rotation_rms_deg = 0;
  std::size_t hyperext_joints = 0;
};

struct CalibrationQuality {
  std::string quality_grade;  // "A" .. "D"
  std::vector<PoseQuality> poses;
  double quality_score = 0;  // [0, 1]
  double position_rms_mm = 0;
  double rotation_rms_deg = 0;
  std::size_t hyperext_joints = 0;
};

struct CalibrationResult {
  std::string urdf_wrist_base;  // wrist-base form (urdf_xml())
  std::string urdf_tx_base;     // transmitter-base form
  CalibrationQuality quality;
  std::vector<BoundContact> bound_contacts;
  Eigen::Vector3d emf_base_pos = Eigen::Vector3d::Zero();  // mm, hand frame
  Eigen::Vector3d emf_base_rpy = Eigen::Vector3d::Zero();  // rad
  std::array<Eigen::Vector3d, 5> rx_coil_offsets{};        // mm, thumb..pinky

  // The text the SDK stores as the user's hand model and that
  // IkApiSolver::from_urdf_str takes.
  const std::string& urdf_xml() const { return urdf_wrist_base; }
};

// Score 0.7 a + 0.15 b + 0.15 c of the clamped shares a = 1 - position / 5 mm,
// b = 1 - rotation / 30 degrees, c = 1 - hyperextended joints / 15.
double quality_score(double position_rms_mm, double rotation_rms_deg, std::size_t hyperext_joints);
// "A" from 0.85, "B" from 0.7, "C" from 0.5, else (and for NaN) "D".
std::string quality_grade(double score);
// The means and sums over the evaluated poses, their score and grade.
CalibrationQuality calibration_quality(std::span<const PoseEvaluation> evaluations);

// Fits the hand model to the recorded frames of the six required poses (see
// required_poses). `left_hand` mirrors the frames into right-hand form and
// the outputs back; `use_skeleton_b` starts from built-in skeleton document
// B instead of A.
kivo::Result<CalibrationResult, CaliberError> calibrate_hand_model(CalibrationPoseMap poses, bool left_hand,
                                                                   bool use_skeleton_b);

}  // namespace kivo_caliber
