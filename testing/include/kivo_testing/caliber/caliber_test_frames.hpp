// Recorded EMF frames of the synthetic hand (caliber_test_poses.hpp) as the
// calibration executor hands them over: per executor pose name a list of
// EmfPoseArray frames, with position noise, quaternions of random sign,
// poses the fit does not need, a left hand by mirroring, and broken frames.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber::testing {

// The executor's name of each synthetic pose, in synthetic_set() order.
inline std::string executor_pose_name(const std::string& solver_name) {
  if (solver_name == "palmFlat") return "flat_open";
  if (solver_name == "tableTop") return "four_finger_bend_90";
  return "pinch_" + solver_name.substr(std::string("pinchLoop_").size());
}

struct FrameOptions {
  std::size_t frames = 20;
  double noise_mm = 0;       // standard deviation of each position component
  bool flip_signs = false;   // each quaternion q or -q at random
  bool left_hand = false;    // the frames of the mirrored (left) hand
  bool extra_poses = false;  // adds "thumb_to_index_dip" and "fist"
  std::uint64_t seed = 1;
};

inline kivo_core::schemas::EmfPose emf_pose(const EmfObservation& o, bool left_hand) {
  EmfObservation m = left_hand ? mirror_observation(o) : o;
  const Eigen::Quaterniond q(m.rot);
  kivo_core::schemas::EmfPose p;
  const Eigen::Vector3d metres = m.pos / 1000.0;
  p.pose.position = {static_cast<float>(metres.x()), static_cast<float>(metres.y()), static_cast<float>(metres.z())};
  p.pose.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                        static_cast<float>(q.w())};
  p.confidence = 1.0f;
  return p;
}

// The frames of one pose's observations.
inline std::vector<kivo_core::schemas::EmfPoseArray> frames_of(const std::vector<EmfObservation>& obs,
                                                               const FrameOptions& opt, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0, 1);
  std::bernoulli_distribution flip(0.5);
  std::vector<kivo_core::schemas::EmfPoseArray> frames;
  for (std::size_t i = 0; i < opt.frames; ++i) {
    kivo_core::schemas::EmfPoseArray frame;
    frame.header.seq = static_cast<std::uint32_t>(i);
    for (const EmfObservation& o : obs) {
      EmfObservation moved = o;
      moved.pos += opt.noise_mm * Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
      kivo_core::schemas::EmfPose p = emf_pose(moved, opt.left_hand);
      if (opt.flip_signs && flip(rng)) {
        auto& q = p.pose.orientation;
        q = {-q.x, -q.y, -q.z, -q.w};
      }
      frame.poses.push_back(p);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The synthetic set's six poses as recorded frames.
inline CalibrationPoseMap synthetic_frames(const SyntheticSet& set, const FrameOptions& opt) {
  std::mt19937_64 rng(opt.seed);
  CalibrationPoseMap map;
  for (const SolverPose& pose : set.poses) map[executor_pose_name(pose.name)] = frames_of(pose.emf, opt, rng);
  if (opt.extra_poses) {
    map["thumb_to_index_dip"] = frames_of(set.poses[1].emf, opt, rng);
    map["fist"] = frames_of(set.poses[5].emf, opt, rng);
  }
  return map;
}

// One frame of `count` identity poses at the origin.
inline kivo_core::schemas::EmfPoseArray identity_frame(std::size_t count = 5) {
  kivo_core::schemas::EmfPoseArray frame;
  frame.poses.assign(count, kivo_core::schemas::EmfPose{kivo_core::schemas::Pose::identity(), 1.0f});
  return frame;
}

// Every required pose with one frame of five identity poses.
inline CalibrationPoseMap identity_frames() {
  CalibrationPoseMap map;
  for (const std::string& name : required_poses()) map[name] = {identity_frame()};
  return map;
}

}  // namespace kivo_caliber::testing
