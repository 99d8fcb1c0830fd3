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
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlopt.h>
#include <Eigen/Dense>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"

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
    p.emf_rx_pos += Eigen::Vector3d(0.4 * s, 0.5, -0.6 + 0.1 * static_cast<double>(f));
    p.emf_rx_rpy += Eigen::Vector3d(0.02, -0.01 * s, 0.02);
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

// The flat hand the flat pose's priors ask for: the angles (1 degree inside
// the limits) that minimise its reference, fingertip-height, fingertip-
// direction and hyperextension terms for the model.
inline std::vector<double> flattest_angles(const HandModel& m, const JointLimits& limits) {
  struct Problem {
    const HandModel& m;
    const JointLimits& limits;
    CostWeights w;
    double operator()(std::span<const double> t) const {
      double ref = 0;
      for (double a : t) ref += a * a;
      return sigma_weight(w.sigma_theta_ref) * ref + coplanar_cost(m, t, w.sigma_coplanar) +
             orientation_cost(m, t, w.sigma_orientation) + hyperextension_cost(t, limits, w.sigma_hyperext);
    }
  } problem{m, limits, {}};
  std::vector<double> theta(kNumJointAngles, 0.0), lower, upper;
  for (const JointRange& r : limits.ranges) {
    lower.push_back(r.lower + kOneDegree);
    upper.push_back(r.upper - kOneDegree);
  }
  keep_inside(theta, limits);
  nlopt_opt opt = nlopt_create(NLOPT_LN_BOBYQA, kNumJointAngles);
  nlopt_set_min_objective(
      opt,
      [](unsigned n, const double* x, double*, void* p) {
        return (*static_cast<Problem*>(p))(std::span<const double>(x, n));
      },
      &problem);
  nlopt_set_lower_bounds(opt, lower.data());
  nlopt_set_upper_bounds(opt, upper.data());
  nlopt_set_xtol_abs1(opt, 1e-12);
  nlopt_set_maxeval(opt, 20000);
  double value = 0;
  const nlopt_result r = nlopt_optimize(opt, theta.data(), &value);
  nlopt_destroy(opt);
  if (r < 0) throw std::runtime_error("flat pose search failed");
  return theta;
}

inline std::vector<EmfObservation> observe(const HandModel& m, const std::vector<double>& theta) {
  std::vector<EmfObservation> obs;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerFk fk = finger_fk(m, f, finger_theta(f, theta));
    obs.push_back({fk.coil().p, fk.coil().r});
  }
  return obs;
}

// Observations of `m` at `theta`, each coil moved by up to `pos_noise` mm
// and turned by up to `rot_noise` rad.
inline std::vector<EmfObservation> noisy_observations(const HandModel& m, const std::vector<double>& theta,
                                                      std::mt19937_64& rng, double pos_noise, double rot_noise) {
  std::uniform_real_distribution<double> u(-1, 1);
  auto obs = observe(m, theta);
  for (EmfObservation& o : obs) {
    o.pos += pos_noise * Eigen::Vector3d(u(rng), u(rng), u(rng));
    o.rot = rpy_matrix(rot_noise * u(rng), rot_noise * u(rng), rot_noise * u(rng)) * o.rot;
  }
  return obs;
}

inline std::vector<double> full_vector(const HandModel& m, const std::vector<std::vector<double>>& angles) {
  std::vector<double> x = m.to_vec();
  for (const auto& a : angles) x.insert(x.end(), a.begin(), a.end());
  return x;
}

struct SyntheticSet {
  HandModel truth;
  std::vector<SolverPose> poses;
  std::vector<std::vector<double>> angles;  // the truth's angles per pose
};

// palmFlat, tableTop and the four pinches of `truth`, with their priors.
inline SyntheticSet synthetic_set(HandModel truth = synthetic_truth()) {
  const JointLimits& limits = builtin_joint_limits();
  SyntheticSet set{std::move(truth), {}, {}};
  const std::vector<double> pinch_init = prior_angles({0, 0.26, 0, 0.35, 0.17}, {0.26, 0, 0.35, 0.17});
  const auto add = [&](std::string name, std::vector<double> theta, std::optional<std::vector<double>> ref,
                       std::optional<std::vector<double>> init) {
    keep_inside(theta, limits);
    set.poses.push_back({std::move(name), observe(set.truth, theta), std::move(ref), std::move(init)});
    set.angles.push_back(std::move(theta));
  };
  add("palmFlat", flattest_angles(set.truth, limits), std::vector<double>(kNumJointAngles, 0.0), std::nullopt);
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

// The fit of the synthetic set as the calibration starts it: document A,
// the priors' nominal angles (palmFlat at zero) clamped into the limits, the
// model's default box and the joint limits.
struct FitProblem {
  CostContext ctx;
  std::vector<double> x0, lower, upper;
};

inline FitProblem synthetic_fit_problem(const SyntheticSet& set) {
  FitProblem p{{document_model(false), set.poses, {}, builtin_joint_limits()}, {}, {}, {}};
  p.x0 = p.ctx.base_model.to_vec();
  const auto bounds = p.ctx.base_model.default_bounds();
  if (!bounds) throw std::runtime_error(bounds.error());
  p.lower = bounds->lower;
  p.upper = bounds->upper;
  for (const SolverPose& pose : set.poses) {
    const std::vector<double> start = pose.theta_init ? *pose.theta_init : std::vector<double>(kNumJointAngles, 0.0);
    for (std::size_t i = 0; i < kNumJointAngles; ++i) {
      const JointRange& r = p.ctx.limits.ranges[i];
      p.x0.push_back(std::clamp(start[i], r.lower, r.upper));
      p.lower.push_back(r.lower);
      p.upper.push_back(r.upper);
    }
  }
  return p;
}

// The parameters the calibration holds: meta_pos x and z of every finger.
inline constexpr std::size_t kDriverFixedIndices[] = {6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

}  // namespace kivo_caliber::testing
