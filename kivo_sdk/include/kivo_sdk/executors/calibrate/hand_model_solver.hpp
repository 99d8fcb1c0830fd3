// The hand-model solver as the calibration executor sees it: the pose names
// it needs and the fit of the collected frames. The executor holds it
// through this interface, so that its tests can script the solver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_core/result.hpp"

namespace kivo_sdk::executors::calibrate {

using kivo_caliber::CaliberError;
using kivo_caliber::CalibrationPoseMap;
using kivo_caliber::CalibrationResult;

class HandModelSolver {
 public:
  virtual ~HandModelSolver() = default;

  // The SDK pose names the fit needs, in the solver's order.
  virtual std::vector<std::string> required_poses() const = 0;

  // Fits the user's hand to the frames collected per SDK pose name.
  // `mirror_y` marks a left hand; `use_skeleton_b` starts from the second
  // built-in skeleton. Blocking and CPU-heavy: callers run it on a blocking
  // worker, never on an asynchronous task.
  virtual kivo::Result<CalibrationResult, CaliberError> calibrate(CalibrationPoseMap poses, bool mirror_y,
                                                                  bool use_skeleton_b) const = 0;
};

// The calibration library's solver (kivo_caliber::required_poses and
// kivo_caliber::calibrate_hand_model). Keeps no state: one instance serves
// every thread.
class CaliberHandModelSolver final : public HandModelSolver {
 public:
  std::vector<std::string> required_poses() const override;
  kivo::Result<CalibrationResult, CaliberError> calibrate(CalibrationPoseMap poses, bool mirror_y,
                                                          bool use_skeleton_b) const override;
};

// The solver the executor uses unless it is handed another.
std::shared_ptr<const HandModelSolver> default_hand_model_solver();

}  // namespace kivo_sdk::executors::calibrate
