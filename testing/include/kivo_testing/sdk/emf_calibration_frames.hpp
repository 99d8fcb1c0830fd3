// EMF frames for the calibration tests: a hand holding one of the
// calibration poses (inside or outside its constraints, with a chosen
// position noise, five or four fingers), and moves between poses.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <string_view>
#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::executors::calibrate::testing {

using kivo_core::schemas::EmfPose;
using kivo_core::schemas::EmfPoseArray;

// The unit quaternion (x, y, z, w) of a rotation by `deg` about x.
inline kivo_core::schemas::Quaternion<float> roll_quaternion(double deg) {
  const double h = deg * M_PI / 360.0;
  return {static_cast<float>(std::sin(h)), 0.0f, 0.0f, static_cast<float>(std::cos(h))};
}

inline EmfPoseArray frame_of(const std::vector<std::array<float, 3>>& positions,
                             kivo_core::schemas::Quaternion<float> orientation = {0, 0, 0, 1}) {
  EmfPoseArray f;
  for (const auto& p : positions) f.poses.push_back(EmfPose{{p, orientation}, 1.0f});
  return f;
}

struct PoseFrameOptions {
  bool right = false;           // the hand; mirrors the roll of the bent fingers
  bool inside = true;           // meets the pose's constraints
  double sigma = 0.0;           // position noise per coordinate (m)
  std::size_t fingers = 5;      // 4 drops the pinky
  std::mt19937* rng = nullptr;  // needed when sigma > 0
};

// One frame of the hand holding the named calibration pose.
inline EmfPoseArray pose_frame(std::string_view pose, const PoseFrameOptions& o = {}) {
  // Fingertips spread 0.1 m from the thumb; a pinch brings one to 0.03 m (or
  // 0.09 m outside the pose).
  std::vector<std::array<float, 3>> p{
      {0, 0, 0}, {0.1f, 0.02f, 0}, {0.1f, 0.04f, 0}, {0.1f, 0.06f, 0}, {0.1f, 0.08f, 0}};
  constexpr std::array<std::string_view, 5> kPinch{"", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky"};
  for (std::size_t f = 1; f < 5; ++f) {
    if (pose == kPinch[f]) p[f] = {o.inside ? 0.03f : 0.09f, 0, 0};
  }
  double roll = 0;  // flat_open and the pinches
  if (pose == "four_finger_bend_90") roll = o.inside ? (o.right ? 90.0 : -90.0) : 0.0;
  if (pose == "flat_open" && !o.inside) roll = 90.0;
  if (o.sigma > 0 && o.rng) {
    std::normal_distribution<double> g(0.0, o.sigma);
    for (auto& q : p) {
      for (auto& c : q) c = static_cast<float>(c + g(*o.rng));
    }
  }
  p.resize(o.fingers);
  EmfPoseArray f = frame_of(p);
  for (std::size_t i = 1; i < f.poses.size(); ++i) f.poses[i].pose.orientation = roll_quaternion(roll);
  return f;
}

// A frame of a moving hand: `base` with every x shifted by ±`amplitude`
// (m), the sign alternating with `k`.
inline EmfPoseArray moving_frame(EmfPoseArray base, std::size_t k, float amplitude = 0.02f) {
  const float d = k % 2 ? amplitude : -amplitude;
  for (auto& pose : base.poses) pose.pose.position[0] += d;
  return base;
}

}  // namespace kivo_sdk::executors::calibrate::testing
