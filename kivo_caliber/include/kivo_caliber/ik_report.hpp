// How a calibrated hand does in the live IK path: every calibration pose
// solved by an IkApiSolver built from the calibrated wrist-base URDF, the
// solved angles measured against the recorded coil poses.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_caliber/cost_weights.hpp"
#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/ik_api.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/solver_pose.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

struct IkFingerReport {
  std::vector<double> theta;  // rad, 5 thumb, 4 others
  std::string finger;         // "thumb".."pinky", or "?"
  double confidence = 0;      // [0, 1]
  double pos_err_mm = 0;
  double rot_err_deg = 0;
  bool hyperextended = false;
};

struct IkPoseReport {
  std::string name;
  std::vector<IkFingerReport> fingers;  // thumb..pinky
  double avg_conf = 0;
  std::string min_finger;
  double min_conf = 0;
  double avg_pos_mm = 0;
  double avg_rot_deg = 0;
};

// The solver's input for one observation (millimetres, right- or left-hand
// frame as given): the nearest rotation as a unit quaternion, metres, f32.
FingerObservation finger_observation(const EmfObservation& o);

// The summary of one pose's rows from their IK confidences.
void summarise_ik_pose(IkPoseReport& report);

// One row per pose, each pose solved from the rest angles. `poses` are in
// right-hand form; for a left-hand `wrist_base_urdf` they are mirrored
// before solving, and they and the limits before evaluating. A pose
// without five observations is a caller's fault (std::logic_error). Fails
// only with a message: the solver could not be built from the text, or the
// text could not be re-rooted or read.
kivo::Result<std::vector<IkPoseReport>, std::string> evaluate_ik_for_report(std::string_view wrist_base_urdf,
                                                                            const HandModel& fitted,
                                                                            std::span<const SolverPose> poses,
                                                                            const CostWeights& weights,
                                                                            const JointLimits& limits);

}  // namespace kivo_caliber
