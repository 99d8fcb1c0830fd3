/*
 * Forwards hand-model calibration and its list of required poses to kivo_caliber, behind the
 * HandModelSolver interface.
 */
#include "kivo_sdk/executors/calibrate/hand_model_solver.hpp"

namespace kivo_sdk::executors::calibrate {

std::vector<std::string> CaliberHandModelSolver::required_poses() const { return kivo_caliber::required_poses(); }

kivo::Result<CalibrationResult, CaliberError> CaliberHandModelSolver::calibrate(CalibrationPoseMap poses, bool mirror_y,
                                                                                bool use_skeleton_b) const {
  return kivo_caliber::calibrate_hand_model(std::move(poses), mirror_y, use_skeleton_b);
}

// Callers share one immutable solver, created on the first call and kept alive by the static
// pointer.
std::shared_ptr<const HandModelSolver> default_hand_model_solver() {
  static const auto solver = std::make_shared<const CaliberHandModelSolver>();
  return solver;
}

}  // namespace kivo_sdk::executors::calibrate
