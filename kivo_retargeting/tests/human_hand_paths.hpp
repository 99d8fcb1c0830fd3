// Human-like keypoint paths for retargeting: the glove's built-in hand model
// moved smoothly between hand poses (open, fist, pinches), placed somewhere
// in a tracker's frame and disturbed by tracker noise, and the continuity
// and tracking figures of an optimiser run over such a path.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>

#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_retargeting/sqp_minimiser.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"
#include "retarget_fixtures.hpp"

#ifndef KIVO_GLOVE_ASSETS_DIR
#error "KIVO_GLOVE_ASSETS_DIR names the glove's built-in hand models"
#endif

namespace kivo_retargeting::testing {

// The 21 joint angles of the glove's hand model (thumb cmc_rot, cmc_flex,
// cmc_abd, mcp, ip; then each finger mcp_flex, mcp_abd, pip, dip), radians.
using HandAngles = std::array<double, 21>;

inline constexpr double kDeg = std::numbers::pi / 180.0;

// The glove's built-in hand model of one side, in transmitter-base form.
inline kivo_caliber::UrdfHandModel glove_hand_model(bool right_hand) {
  const std::string path = std::string(KIVO_GLOVE_ASSETS_DIR) + (right_hand ? "/right_hand.urdf" : "/left_hand.urdf");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto tx_base = kivo_caliber::reroot_to_tx_base(text.str());
  if (!in || !tx_base) {
    std::fprintf(stderr, "test fixture failed: cannot read the hand model %s\n", path.c_str());
    std::abort();
  }
  auto model = kivo_caliber::UrdfHandModel::from_str(*tx_base, path);
  if (!model) {
    std::fprintf(stderr, "test fixture failed: %s\n", model.error().c_str());
    std::abort();
  }
  return std::move(model).value();
}

// The wrist and the four landmarks of every finger, wrist frame, metres.
inline Keypoints hand_keypoints(const kivo_caliber::UrdfHandModel& model, const HandAngles& theta) {
  static constexpr std::array<std::size_t, 5> kOffset{0, 5, 9, 13, 17};
  Keypoints points;
  points[0] = Eigen::Vector3d::Zero();
  for (std::size_t f = 0; f < 5; ++f) {
    const std::span<const double> angles(theta.data() + kOffset[f], f == 0 ? 5 : 4);
    const auto landmarks = model.landmark_poses(f, angles);
    for (std::size_t k = 0; k < 4; ++k) points[1 + 4 * f + k] = landmarks[k].p;
  }
  return points;
}

inline HandAngles clamp_to_limits(HandAngles theta) {
  const auto& limits = kivo_caliber::builtin_joint_limits();
  for (std::size_t j = 0; j < theta.size(); ++j) {
    theta[j] = std::clamp(theta[j], limits.ranges[j].lower, limits.ranges[j].upper);
  }
  return theta;
}

// A relaxed open hand: fingers nearly straight and slightly spread.
inline HandAngles open_hand() {
  HandAngles t{};
  t[0] = 0.0, t[1] = 5 * kDeg, t[2] = 20 * kDeg, t[3] = 5 * kDeg, t[4] = 5 * kDeg;
  const std::array<double, 4> spread{-8 * kDeg, 0.0, 6 * kDeg, 12 * kDeg};
  for (std::size_t f = 0; f < 4; ++f) {
    t[5 + 4 * f] = 5 * kDeg, t[6 + 4 * f] = spread[f], t[7 + 4 * f] = 5 * kDeg, t[8 + 4 * f] = 3 * kDeg;
  }
  return clamp_to_limits(t);
}

// A closed fist with the thumb folded over it.
inline HandAngles fist() {
  HandAngles t{};
  t[0] = 20 * kDeg, t[1] = 35 * kDeg, t[2] = -20 * kDeg, t[3] = 50 * kDeg, t[4] = 40 * kDeg;
  for (std::size_t f = 0; f < 4; ++f) {
    t[5 + 4 * f] = 80 * kDeg, t[6 + 4 * f] = 0.0, t[7 + 4 * f] = 85 * kDeg, t[8 + 4 * f] = 60 * kDeg;
  }
  return clamp_to_limits(t);
}

// The thumb tip brought to the tip of `finger` (1 index .. 4 little finger),
// that finger half bent, the others open: the thumb's five angles minimise
// the tip distance (coordinate search within the joint limits).
inline HandAngles pinch(const kivo_caliber::UrdfHandModel& model, std::size_t finger) {
  HandAngles t = open_hand();
  const std::size_t base = 5 + 4 * (finger - 1);
  t[base] = 40 * kDeg, t[base + 1] = 0.0, t[base + 2] = 45 * kDeg, t[base + 3] = 25 * kDeg;
  t[0] = 15 * kDeg, t[1] = 30 * kDeg, t[2] = 0.0, t[3] = 20 * kDeg, t[4] = 20 * kDeg;
  auto gap = [&](const HandAngles& a) {
    const Keypoints p = hand_keypoints(model, a);
    return (p[4] - p[4 * finger + 4]).norm();
  };
  const auto& limits = kivo_caliber::builtin_joint_limits();
  double best = gap(t);
  for (double step = 8 * kDeg; step > 0.05 * kDeg; step /= 2) {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t j = 0; j < 5; ++j) {
        for (double sign : {1.0, -1.0}) {
          HandAngles trial = t;
          trial[j] = std::clamp(trial[j] + sign * step, limits.ranges[j].lower, limits.ranges[j].upper);
          const double g = gap(trial);
          if (g < best) best = g, t = trial, moved = true;
        }
      }
    }
  }
  return t;
}

// One path: `frames` frames from `from` to `to` with a smooth (cosine) ease,
// keypoints in a tracker frame (the hand turned and 0.4 m away), and the
// same frames with tracker noise of `noise_m` (root mean square length of a
// point's disturbance).
struct HumanPath {
  std::string name;
  std::vector<KeypointValues> clean;
  std::vector<KeypointValues> noisy;
};

inline HumanPath human_path(const kivo_caliber::UrdfHandModel& model, std::string name, const HandAngles& from,
                            const HandAngles& to, int frames, double noise_m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_m / std::sqrt(3.0));
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
  const Eigen::Vector3d place(0.05, -0.1, 0.4);
  HumanPath path{std::move(name), {}, {}};
  for (int i = 0; i < frames; ++i) {
    const double s = 0.5 - 0.5 * std::cos(std::numbers::pi * i / (frames - 1));
    HandAngles theta;
    for (std::size_t j = 0; j < theta.size(); ++j) theta[j] = from[j] + s * (to[j] - from[j]);
    Keypoints points = hand_keypoints(model, theta);
    for (auto& p : points) p = turn * p + place;
    path.clean.push_back(flatten(points));
    for (auto& p : points) p += Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
    path.noisy.push_back(flatten(points));
  }
  return path;
}

// Open, fist and two pinches of one side, 60 frames each with 1 mm noise.
inline std::vector<HumanPath> human_paths(bool right_hand) {
  const kivo_caliber::UrdfHandModel model = glove_hand_model(right_hand);
  HandAngles wiggle = open_hand();
  for (std::size_t f = 0; f < 4; ++f) wiggle[5 + 4 * f] += 15 * kDeg, wiggle[7 + 4 * f] += 15 * kDeg;
  const std::uint64_t side = right_hand ? 0 : 100;
  return {
      human_path(model, "open", open_hand(), wiggle, 60, 1e-3, side + 1),
      human_path(model, "fist", open_hand(), fist(), 60, 1e-3, side + 2),
      human_path(model, "index pinch", open_hand(), pinch(model, 1), 60, 1e-3, side + 3),
      human_path(model, "middle pinch", open_hand(), pinch(model, 2), 60, 1e-3, side + 4),
  };
}

// The largest distance any keypoint moves between two frames.
inline double largest_move(const KeypointValues& a, const KeypointValues& b) {
  double m = 0.0;
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    const Eigen::Vector3d d(a[3 * k] - b[3 * k], a[3 * k + 1] - b[3 * k + 1], a[3 * k + 2] - b[3 * k + 2]);
    m = std::max(m, d.norm());
  }
  return m;
}

inline double largest_change(const JointOutput& a, const JointOutput& b) {
  double m = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) m = std::max(m, std::abs(double(a[j]) - double(b[j])));
  return m;
}

// The continuity of one optimiser over one path, from a fresh start:
// `sensitivity` is the largest output change (rad) when every input value
// moves by up to `nudge_m`; `step` the largest frame-to-frame output change
// among the frames where no clean keypoint moves `slow_m` or more.
struct Continuity {
  double sensitivity = 0.0;
  double step = 0.0;
  int slow_frames = 0;
};

inline std::vector<JointOutput> run_path(TopoOptimizer& opt, const std::vector<KeypointValues>& frames) {
  opt.reset();
  std::vector<JointOutput> out;
  for (const auto& f : frames) {
    auto q = opt.retarget(f);
    if (!q) {
      std::fprintf(stderr, "test fixture failed: %s\n", q.error().to_string().c_str());
      std::abort();
    }
    out.push_back(*q);
  }
  return out;
}

inline Continuity continuity(TopoOptimizer& opt, const HumanPath& path, double nudge_m = 1e-6, double slow_m = 2e-3) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> nudge(-nudge_m, nudge_m);
  std::vector<KeypointValues> nudged = path.noisy;
  for (auto& f : nudged) {
    for (double& v : f) v += nudge(rng);
  }
  const auto base = run_path(opt, path.noisy);
  const auto moved = run_path(opt, nudged);
  Continuity c;
  for (std::size_t i = 0; i < base.size(); ++i) {
    c.sensitivity = std::max(c.sensitivity, largest_change(base[i], moved[i]));
    if (i > 0 && largest_move(path.clean[i], path.clean[i - 1]) < slow_m) {
      c.step = std::max(c.step, largest_change(base[i], base[i - 1]));
      ++c.slow_frames;
    }
  }
  return c;
}

// How well a joint vector reproduces a frame: the second stage's cost without
// the smoothness term (that term only says where the previous frame was).
inline double pose_cost(const TopoCore& core, const FrameTarget& target, const JointVector& q) {
  return stage2_objective(core, q, q, target).cost;
}

using StageFn = CostGradient (*)(const TopoCore&, const JointVector&, const JointVector&, const FrameTarget&);

// One stage's objective with the smoothness term taken at q itself (so zero).
class PoseObjective final : public SqpObjective {
 public:
  PoseObjective(StageFn stage, const TopoCore& core, const FrameTarget& target)
      : stage_(stage), core_(core), target_(target) {}
  double evaluate(std::span<const double> x, std::span<double> gradient) override {
    const JointVector q = Eigen::Map<const JointVector>(x.data());
    const CostGradient cg = stage_(core_, q, q, target_);
    if (gradient.size() == kJointCount)
      std::copy(cg.gradient.data(), cg.gradient.data() + kJointCount, gradient.data());
    return cg.cost;
  }

 private:
  StageFn stage_;
  const TopoCore& core_;
  const FrameTarget& target_;
};

// A fresh full solve of one frame: both stages from the middle of the joint
// ranges, each run to convergence, without the smoothness term. Returns the
// cost it reaches (pose_cost).
inline double converged_pose_cost(const TopoCore& core, const FrameTarget& target) {
  JointVector x, lower, upper;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const auto e = static_cast<Eigen::Index>(j);
    std::tie(lower[e], upper[e]) = core.joint_bounds[j];
    x[e] = (lower[e] + upper[e]) / 2.0;
  }
  for (StageFn stage : {StageFn(&stage1_objective), StageFn(&stage2_objective)}) {
    PoseObjective objective(stage, core, target);
    minimise_bounded(kivo_caliber::system_nlopt(), objective, std::span<double>(x.data(), kJointCount),
                     std::span<const double>(lower.data(), kJointCount),
                     std::span<const double>(upper.data(), kJointCount), SqpSettings{0, 1e-12});
  }
  return pose_cost(core, target, x);
}

inline JointVector widen(const JointOutput& q) {
  JointVector x;
  for (std::size_t j = 0; j < kJointCount; ++j) x[static_cast<Eigen::Index>(j)] = q[j];
  return x;
}

// Whether the output follows the hand, in cost (in a flat direction of the
// cost every point is as good as any other, so joint distances say little):
// `first_gap` is the cost of a session's first output above that of a fresh
// full solve of the same frame; `held_gap` the same for the output after the
// path's last frame has been held for `hold` more frames.
struct Tracking {
  double first_gap = 0.0;
  double held_gap = 0.0;
};

inline Tracking tracking(TopoOptimizer& opt, const HumanPath& path, int hold = 10) {
  auto gap = [&](const KeypointValues& frame, const JointOutput& q) {
    auto target = build_frame_target(opt.core(), preprocess_keypoints(opt.preprocessing(), frame));
    if (!target) {
      std::fprintf(stderr, "test fixture failed: %s\n", target.error().to_string().c_str());
      std::abort();
    }
    return pose_cost(opt.core(), *target, widen(q)) - converged_pose_cost(opt.core(), *target);
  };
  const std::vector<KeypointValues> held(static_cast<std::size_t>(hold), path.noisy.back());
  std::vector<KeypointValues> frames = path.noisy;
  frames.insert(frames.end(), held.begin(), held.end());
  const std::vector<JointOutput> out = run_path(opt, frames);
  return Tracking{gap(frames.front(), out.front()), gap(frames.back(), out.back())};
}

}  // namespace kivo_retargeting::testing
