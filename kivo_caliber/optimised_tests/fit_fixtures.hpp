// What the fit tests read back from a calibrated hand's URDF text.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"

namespace kivo_caliber::testing {

// Bone lengths (m) as the chains of a transmitter-base URDF hold them:
// distances between consecutive landmark joints, fingers straight; three
// per finger, thumb first.
inline std::vector<double> urdf_bones(const std::string& tx_base) {
  auto model = UrdfHandModel::from_str(tx_base, "bones");
  if (!model) throw std::runtime_error(model.error());
  std::vector<double> bones;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const std::vector<double> zeros(model->finger_dof(f), 0.0);
    model->set_finger_angles(f, zeros);
    const auto& idx = model->chain(f).landmark_index;
    for (std::size_t i = 0; i + 1 < idx.size(); ++i) {
      bones.push_back((model->joint_position(f, idx[i + 1]) - model->joint_position(f, idx[i])).norm());
    }
  }
  return bones;
}

}  // namespace kivo_caliber::testing
