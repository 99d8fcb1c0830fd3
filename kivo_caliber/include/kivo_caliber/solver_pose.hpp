// One calibration pose as the fit sees it: the averaged coil pose of each
// finger and the pose's joint-angle priors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace kivo_caliber {

// One finger's coil in the transmitter frame.
struct EmfObservation {
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();  // mm
  Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
};

struct SolverPose {
  // "palmFlat", "tableTop", "pinchLoop_index" .. "pinchLoop_pinky" choose
  // the pose's shape terms; any other name has none.
  std::string name;
  std::vector<EmfObservation> emf;                // five, thumb to pinky
  std::optional<std::vector<double>> theta_ref;   // 21 reference angles, rad
  std::optional<std::vector<double>> theta_init;  // 21 nominal angles, rad
};

}  // namespace kivo_caliber
