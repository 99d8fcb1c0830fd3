// Solver poses recorded from a known hand: the truth is document A with its
// bones 5% longer, the transmitter moved by (5, -3, 4) mm and (0.05, -0.03,
// 0.04) rad and every coil offset moved inside its box. The observations are
// that hand's coil poses at angles at least 1 degree inside every joint
// limit: a flat hand, fingers bent on a table top (85, 0, 5, 5 degrees) and
// four pinches whose angles close the thumb tip on the fingertip.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "caliber_test_models.hpp"
#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/joint_limits.hpp"

namespace kivo_caliber::testing {

inline constexpr double kOneDegree = std::numbers::pi / 180;

inline HandModel synthetic_truth() {
  HandModel m = document_model(false);
  m.emf_tx_pos += Eigen::Vector3d(5, -3, 4);
  m.emf_tx_rpy += Eigen::Vector3d(0.05, -0.03, 0.04);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerParams& p = m.finger(f);
    p.bones.proximal *= 1.05;
    p.bones.middle *= 1.05;
    p.bones.distal *= 1.05;
    const double s = f == 0 ? 1.0 : -1.0;
    p.emf_rx_pos += Eigen::Vector3d(0.8 * s, 1.2, -1.5 + 0.3 * static_cast<double>(f));
    p.emf_rx_rpy += Eigen::Vector3d(0.03, -0.02 * s, 0.04);
  }
  return m;
}

// The prior lists of a pose: the thumb's five values, then four fingers.
inline std::vector<double> prior_angles(const std::array<double, 5>& thumb, const std::array<double, 4>& finger) {
  std::vector<double> t(thumb.begin(), thumb.end());
  for (int f = 0; f < 4; ++f) t.insert(t.end(), finger.begin(), finger.end());
  return t;
}

// Keeps every angle at least 1 degree inside its limit.
inline void keep_inside(std::vector<double>& theta, const JointLimits& limits) {
  for (std::size_t i = 0; i < kNumJointAngles; ++i) {
    theta[i] = std::clamp(theta[i], limits.ranges[i].lower + kOneDegree, limits.ranges[i].upper - kOneDegree);
  }
}

// Moves the thumb's and the target finger's angles until the two tips meet
// (damped Gauss-Newton on forward differences, staying inside the limits).
inline void close_pinch(const HandModel& m, std::size_t target, std::vector<double>& theta, const JointLimits& limits) {
  std::array<std::size_t, 9> idx{0, 1, 2, 3, 4};
  for (std::size_t j = 0; j < 4; ++j) idx[5 + j] = theta_offset(target) + j;
  const auto gap = [&](const std::vector<double>& t) -> Eigen::Vector3d {
    return finger_frames_in_hand(m, 0, finger_theta(0, t))[4].p -
           finger_frames_in_hand(m, target, finger_theta(target, t))[4].p;
  };
  for (int it = 0; it < 200 && gap(theta).norm() > 1e-10; ++it) {
    const Eigen::Vector3d r = gap(theta);
    Eigen::Matrix<double, 3, 9> jac;
    for (std::size_t j = 0; j < idx.size(); ++j) {
      std::vector<double> moved = theta;
      moved[idx[j]] += 1e-7;
      jac.col(static_cast<Eigen::Index>(j)) = (gap(moved) - r) / 1e-7;
    }
    const Eigen::Matrix<double, 9, 9> a =
        jac.transpose().lazyProduct(jac) + 1e-3 * Eigen::Matrix<double, 9, 9>::Identity();
    const Eigen::Matrix<double, 9, 1> step = a.ldlt().solve(-jac.transpose().lazyProduct(r));
    for (std::size_t j = 0; j < idx.size(); ++j) theta[idx[j]] += step[static_cast<Eigen::Index>(j)];
    keep_inside(theta, limits);
  }
}

inline std::vector<EmfObservation> observe(const HandModel& m, const std::vector<double>& theta) {
  std::vector<EmfObservation> obs;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerFk fk = finger_fk(m, f, finger_theta(f, theta));
    obs.push_back({fk.coil().p, fk.coil().r});
  }
  return obs;
}

struct SyntheticSet {
  HandModel truth;
  std::vector<SolverPose> poses;
  std::vector<std::vector<double>> angles;  // the truth's angles per pose
};

// palmFlat, tableTop and the four pinches, with their priors.
inline SyntheticSet synthetic_set() {
  const JointLimits& limits = builtin_joint_limits();
  SyntheticSet set{synthetic_truth(), {}, {}};
  const std::vector<double> pinch_init = prior_angles({0, 0.26, 0, 0.35, 0.17}, {0.26, 0, 0.35, 0.17});
  const auto add = [&](std::string name, std::vector<double> theta, std::optional<std::vector<double>> ref,
                       std::optional<std::vector<double>> init) {
    keep_inside(theta, limits);
    set.poses.push_back({std::move(name), observe(set.truth, theta), std::move(ref), std::move(init)});
    set.angles.push_back(std::move(theta));
  };
  add("palmFlat",
      prior_angles({0.05, 0.1, -0.05, 0.05, 0.05}, {2 * kOneDegree, 1 * kOneDegree, 2 * kOneDegree, 2 * kOneDegree}),
      std::vector<double>(kNumJointAngles, 0.0), std::nullopt);
  for (std::size_t target = 1; target < kFingerCount; ++target) {
    std::vector<double> theta = prior_angles({0.1, 0.4, 0.2, 0.4, 0.3}, {0.26, 0, 0.35, 0.17});
    std::copy_n(std::array<double, 4>{0.6, 0.05, 0.6, 0.3}.begin(), 4, theta.begin() + theta_offset(target));
    close_pinch(set.truth, target, theta, limits);
    add("pinchLoop_" + std::string(finger_name(target)), theta, std::nullopt, pinch_init);
  }
  add("tableTop", prior_angles({0.1, 0.3, 0.1, 0.3, 0.2}, {85 * kOneDegree, 0, 5 * kOneDegree, 5 * kOneDegree}),
      std::nullopt, prior_angles({0, 0.26, 0, 0.35, 0.17}, {std::numbers::pi / 2, 0, 0, 0}));
  return set;
}

}  // namespace kivo_caliber::testing
