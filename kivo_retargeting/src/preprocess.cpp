/*
 * Turns 63 flat coordinates into the hand points that the solver follows. preprocess_keypoints
 * brings them into the canonical hand frame, then applies the configured rotation, the offsets and
 * the pinch pull, in that order. Pinch comes last so that its distances are measured after the
 * offsets have moved the points.
 */
#include "kivo_retargeting/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace kivo_retargeting {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr std::size_t kThumbTip = 4;
constexpr std::array<std::size_t, 4> kFingertips{8, 12, 16, 20};

// Both branches pass exp a value of at most zero, so it cannot overflow. For u = -1000 the first
// form would need exp(1000), while the second gives 0.
double sigmoid(double u) {
  if (u >= 0.0) return 1.0 / (1.0 + std::exp(-u));
  const double e = std::exp(u);
  return e / (1.0 + e);
}

bool usable(const PinchAttractor& pinch) {
  const double t = pinch.threshold_m;
  const double s = pinch.sigmoid_scale_m;
  return pinch.enabled && std::isfinite(t) && std::isfinite(s) && t > 0.0 && s > 0.0;
}

}  // namespace

// Written as a negated equality so that NaN counts as nonzero too.
bool any_nonzero(const Vec3d& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return !(x == 0.0); });
}

PreprocessSettings preprocess_settings(const ResolvedConfig& config, HandSide side) {
  PreprocessSettings s;
  s.side = side;
  s.rotation_deg = config.rotation_deg;
  s.wrist_offset_m = config.wrist_offset_m;
  s.thumb_offset_m = config.thumb_offset_m;
  s.has_offsets = any_nonzero(config.wrist_offset_m) || any_nonzero(config.thumb_offset_m);
  s.pinch = config.pinch;
  return s;
}

// Turns about x first, then y, then z, all about fixed axes.
Eigen::Matrix3d rotation_from_degrees(const Vec3d& deg) {
  const double rx = deg[0] * kDegToRad;
  const double ry = deg[1] * kDegToRad;
  const double rz = deg[2] * kDegToRad;
  return (Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

double pinch_weight(double d, double t, double s) {
  const double norm = sigmoid(t / s) - 0.5;
  if (!std::isfinite(d) || d >= t || norm <= std::numeric_limits<double>::epsilon()) return 0.0;
  return std::clamp((sigmoid((t - d) / s) - 0.5) / norm, 0.0, 1.0);
}

// Draws the thumb tip and nearby fingertips towards a shared point. Unusable settings or a single
// non-finite point leave the whole hand untouched.
void apply_pinch(Keypoints& points, const PinchAttractor& pinch) {
  if (!usable(pinch)) return;
  for (const auto& p : points) {
    if (!p.allFinite()) return;
  }
  const Eigen::Vector3d thumb = points[kThumbTip];
  std::array<double, 4> w{};
  double total = 0.0;
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < kFingertips.size(); ++i) {
    const Eigen::Vector3d& tip = points[kFingertips[i]];
    w[i] = pinch_weight((tip - thumb).norm(), pinch.threshold_m, pinch.sigmoid_scale_m);
    total += w[i];
    weighted += w[i] * tip;
  }
  if (total == 0.0) return;
  // Halfway between the thumb and the weighted mean of the fingertips, all taken before anything
  // moves.
  const Eigen::Vector3d pinch_point = (thumb + weighted / total) / 2.0;
  // Combines the weights so that the thumb's share stays within 0 to 1. Two weights of 0.5 leave
  // apart at 0.25, so the thumb goes 0.75 of the way; a single weight of 1 takes it all the way.
  double apart = 1.0;
  for (double wi : w) apart *= 1.0 - wi;
  points[kThumbTip] = thumb + (1.0 - apart) * (pinch_point - thumb);
  for (std::size_t i = 0; i < kFingertips.size(); ++i) {
    if (w[i] == 0.0) continue;
    Eigen::Vector3d& tip = points[kFingertips[i]];
    tip += w[i] * (pinch_point - tip);
  }
}

Keypoints preprocess_keypoints(const PreprocessSettings& settings, const std::array<double, 63>& values) {
  Keypoints points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = Eigen::Vector3d(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
  }
  points = canonical_hand_frame(points, settings.side);
  if (any_nonzero(settings.rotation_deg)) {
    const Eigen::Matrix3d r = rotation_from_degrees(settings.rotation_deg);
    for (auto& p : points) p = r * p;
  }
  if (settings.has_offsets) {
    const Eigen::Vector3d wrist_offset(settings.wrist_offset_m[0], settings.wrist_offset_m[1],
                                       settings.wrist_offset_m[2]);
    const Eigen::Vector3d thumb_offset(settings.thumb_offset_m[0], settings.thumb_offset_m[1],
                                       settings.thumb_offset_m[2]);
    // Point 0 stays where it is, points 1 to 4 take the thumb offset and the rest take the wrist
    // offset.
    for (std::size_t i = 1; i <= 4; ++i) points[i] += thumb_offset;
    for (std::size_t i = 5; i < points.size(); ++i) points[i] += wrist_offset;
  }
  apply_pinch(points, settings.pinch);
  return points;
}

}  // namespace kivo_retargeting
