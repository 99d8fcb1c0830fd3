// What the fit tests read back from a calibrated hand's URDF text.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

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

// The recorded hand of the synthetic set with each finger's bones scaled by
// its own factor against the template (thumb first) instead of 5% each.
inline HandModel off_template_truth(const std::array<double, kFingerCount>& scale) {
  HandModel m = synthetic_truth();
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    Bones& b = m.finger(f).bones;
    const double s = scale[f] / 1.05;
    b.proximal *= s;
    b.middle *= s;
    b.distal *= s;
  }
  return m;
}

// Up to 12% off the template: long fingers with a short thumb. (Fingers
// off in both directions fit closer: the skeleton prior's ratios then
// pull less one way.)
inline constexpr std::array<double, kFingerCount> kOffTemplateHand{0.88, 1.12, 1.10, 1.12, 1.08};

// The largest difference (mm) between the fitted and the recorded bones.
inline double worst_bone_error(const HandModel& fitted, const HandModel& truth) {
  double worst = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const Bones& b = fitted.finger(f).bones;
    const Bones& t = truth.finger(f).bones;
    worst = std::max(
        {worst, std::abs(b.proximal - t.proximal), std::abs(b.middle - t.middle), std::abs(b.distal - t.distal)});
  }
  return worst;
}

}  // namespace kivo_caliber::testing
