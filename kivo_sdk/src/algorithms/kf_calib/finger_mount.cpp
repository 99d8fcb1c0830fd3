/*
 * Finds a finger IMU's mounting rotation from a recording of a flexion motion followed by a
 * sideways sweep. segment_motion_phases supplies bias-free rates, rests and phases; the first
 * phase yields the flexion axis, the second the abduction axis after stray flexion is rotated out.
 * Integrated angles fix the sign of each axis, so the order of the motions and their first
 * directions matter. Gravity from the leading rest then confirms or flips the frame before the
 * result is written in its final axis order.
 */
#include "kivo_sdk/algorithms/kf_calib/finger_mount.hpp"

#include <fmt/format.h>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/algorithms/kf_calib/motion_phases.hpp"

namespace kivo_sdk::algorithms::kf_calib {

namespace {

constexpr double kFlexExcursion = 0.20943951023931956;  // 12°
constexpr double kAbdExcursion = 0.10471975511965978;   // 6°
constexpr double kMaxStrayDeg = 15.0;
constexpr std::size_t kMinAbdVectors = 50;
constexpr double kLeadingRestSeconds = 1.0;
constexpr double kWeakGravity = 0.5;

IdentificationError failed(std::string message) {
  return IdentificationError(IdentificationError::Message{std::move(message)});
}

std::string rest_list(std::span<const ImuSample> imu, const std::vector<RestSegment>& rests) {
  std::string out = "[";
  for (std::size_t i = 0; i < rests.size(); ++i) {
    const RestSegment& r = rests[i];
    out += fmt::format("{}\"{:.1f}-{:.1f}s\"", i ? ", " : "", imu[r.start].t, imu[r.end - 1].t);
  }
  return out + "]";
}

// Index of the first |x| above `limit`, else of the largest |x|.
std::size_t first_excursion(const std::vector<double>& x, double limit) {
  // Stays 0 for an empty x, so a caller must rule that out before indexing with the result.
  std::size_t largest = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > limit) return i;
    if (std::abs(x[i]) > std::abs(x[largest])) largest = i;
  }
  return largest;
}

}  // namespace

kivo::Result<FingerMountResult, IdentificationError> identify_finger_mount(std::span<const ImuSample> imu,
                                                                           double grav_up_sign, double rho) {
  using kivo::err;
  if (imu.size() < 2) return err(IdentificationError(IdentificationError::EmptyInputStream{"imu"}));
  const std::size_t n = imu.size();
  const MotionSegmentation seg = segment_motion_phases(imu);
  const double dt = seg.dt;

  std::vector<MotionPhase> phases = seg.phases;
  if (phases.size() < 2) {
    return err(failed(fmt::format(
        "only {} motion phase(s) detected (need 2: flexion then abduction); check that the rest between phases is "
        ">= {:.1f}s and the motion is large enough; rest segments: {}",
        phases.size(), kMinRestSeconds, rest_list(imu, seg.rests))));
  }
  if (phases.size() > 2) {
    KIVO_WARN(kKfCalibTarget, "imu_mount calib: {} motion phases detected, keeping the 2 with the largest sweep",
              phases.size());
    // Sweeps of 120, 30 and 90 degrees keep the first and third. The second sort restores time
    // order, which decides which phase is taken as flexion.
    std::stable_sort(phases.begin(), phases.end(),
                     [](const MotionPhase& a, const MotionPhase& b) { return a.sweep_deg > b.sweep_deg; });
    phases.resize(2);
    std::sort(phases.begin(), phases.end(),
              [](const MotionPhase& a, const MotionPhase& b) { return a.start < b.start; });
  }
  const MotionPhase flex = phases[0], abd = phases[1];

  FingerMountResult out;
  out.swept_flex_deg = flex.sweep_deg;
  out.swept_abd_deg = abd.sweep_deg;

  // Flexion axis from the fast samples of the first phase.
  std::vector<Vec3> dirs;
  std::vector<double> weights;
  for (std::size_t i = flex.start; i < flex.end; ++i) {
    // The speed floor leaves out slow samples, whose direction is mostly noise. Weighting by speed
    // favours the fast part of the motion.
    if (seg.speed[i] > kMotionSpeed) {
      dirs.push_back(seg.gyro[i] / seg.speed[i]);
      weights.push_back(seg.speed[i]);
    }
  }
  const RotationAxis flex_fit = estimate_rotation_axis(dirs, weights);
  Vec3 n_f = flex_fit.axis;
  out.coherence_flex = flex_fit.coherence;
  out.cone_flex_p90_deg = flex_fit.cone_p90_deg;

  // Flexion angle over the whole recording; the first excursion is negative.
  std::vector<double> theta(n);
  double running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    running += seg.gyro[i].dot(n_f);
    theta[i] = dt * running;
  }
  // Only an excursion beyond 12 degrees decides the sign: +3 followed by -14 counts as negative
  // and leaves the axis alone. If none gets that far, the largest one decides.
  if (theta[first_excursion(theta, kFlexExcursion)] > 0) {
    n_f = -n_f;
    // The angles must flip with the axis. Negating both leaves the correcting rotation below
    // unchanged; negating only one would reverse it.
    for (double& x : theta) x = -x;
  }

  // Stray flexion during the sideways sweep, against the rest before it.
  double theta_b = theta[abd.start];
  const RestSegment* baseline = nullptr;
  for (const RestSegment& r : seg.rests)
    if (r.start + 1 >= flex.end && r.end <= abd.start + 1) baseline = &r;
  if (baseline) {
    const std::size_t from = (baseline->start + baseline->end) / 2;
    double sum = 0;
    for (std::size_t i = from; i < baseline->end; ++i) sum += theta[i];
    theta_b = sum / static_cast<double>(std::max<std::size_t>(baseline->end - from, 1));
  }
  auto stray = [&](std::size_t i) { return theta[i] - theta_b; };

  std::vector<std::size_t> usable;
  std::vector<double> usable_speed;
  for (std::size_t i = abd.start; i < abd.end; ++i) {
    if (!(seg.speed[i] > kMotionSpeed)) continue;
    if (std::abs(stray(i)) * kRadToDeg > kMaxStrayDeg) {
      ++out.abd_dropped;
      continue;
    }
    usable.push_back(i);
    usable_speed.push_back(seg.speed[i]);
  }
  // A quarter of the median speed, so a median of 4 rad/s drops samples at or below 1 rad/s. It
  // removes something only when it exceeds kMotionSpeed, which usable samples have already passed.
  const double tau = usable_speed.empty() ? 1e-6 : std::max(0.25 * median(usable_speed), 1e-6);
  dirs.clear();
  weights.clear();
  for (const std::size_t i : usable) {
    if (!(seg.speed[i] > tau)) continue;
    // Flexion during the sweep turns the abduction axis as the sensor sees it. Rotating each
    // direction about n_f by rho times the stray angle refers all samples to the reference pose;
    // with rho = 1 and 10 degrees of stray, the direction turns by 10 degrees.
    dirs.push_back(axis_angle_rotation(n_f, rho * stray(i)) * (seg.gyro[i] / seg.speed[i]));
    weights.push_back(seg.speed[i]);
  }
  if (dirs.size() < kMinAbdVectors) {
    return err(IdentificationError(IdentificationError::TooFewValidPairs{
        dirs.size(), kMinAbdVectors,
        fmt::format("abduction axis: {} samples dropped for |S~| > {:.0f} deg; keep the finger straight while "
                    "sweeping sideways",
                    out.abd_dropped, kMaxStrayDeg)}));
  }

  const RotationAxis abd_fit = estimate_rotation_axis(dirs, weights);
  out.coherence_abd = abd_fit.coherence;
  out.cone_abd_p90_deg = abd_fit.cone_p90_deg;
  // The absolute value ignores the axis sign, keeping the separation within 0 to 90 degrees, and
  // the clamp stops rounding from pushing acos out of its domain.
  out.sep_deg = std::acos(std::min(std::abs(abd_fit.axis.dot(n_f)), 1.0)) * kRadToDeg;
  // Removing the component along n_f makes the two axes perpendicular. The remainder's length is
  // the sine of the separation, so it nears zero when both motions share an axis.
  Vec3 n_a = abd_fit.axis - abd_fit.axis.dot(n_f) * n_f;
  const double remainder = n_a.norm();
  if (!(remainder >= 1e-6) || !std::isfinite(remainder)) {
    return err(failed(fmt::format(
        "abduction axis is parallel to the flexion axis (sep {:.1f} deg); sweep the finger sideways, not up and down",
        out.sep_deg)));
  }
  n_a /= remainder;

  // The first sideways excursion is positive.
  std::vector<double> phi(abd.end - abd.start);
  running = 0;
  for (std::size_t i = abd.start; i < abd.end; ++i) {
    running += seg.gyro[i].dot(n_a);
    phi[i - abd.start] = dt * running;
  }
  // The fitted axis can point either way, so the first sideways excursion beyond 6 degrees sets
  // its sign.
  if (!phi.empty() && phi[first_excursion(phi, kAbdExcursion)] < 0) n_a = -n_a;

  // Gravity in the leading rest.
  const RestSegment lead = seg.rests.front();
  const std::size_t len = lead.end - lead.start;
  const double lead_s = static_cast<double>(len) * dt;
  if (lead_s < kLeadingRestSeconds) {
    KIVO_WARN(kKfCalibTarget,
              "imu_mount calib: leading rest only {:.1f}s (< 1s): gravity anchor unreliable; roll source and gravity "
              "self-check are not trustworthy",
              lead_s);
  }
  // Uses the middle 60% of the rest, away from motion at its ends: 500 samples from index 0 give
  // 100 to 400. A short rest is widened to five samples, capped at the recording's end.
  const std::size_t from = lead.start + (len * 2) / 10;
  const std::size_t to = std::min(n, std::max(lead.start + (len * 8) / 10, from + 5));
  Vec3 accel = Vec3::Zero();
  for (std::size_t i = from; i < to; ++i) accel += imu[i].accel;
  accel /= static_cast<double>(std::max<std::size_t>(to > from ? to - from : 0, 1));
  out.grav_norm = accel.norm();
  const Vec3 u_g = accel / std::max(out.grav_norm, 1e-9);
  Vec3 g_perp = u_g - u_g.dot(n_f) * n_f;
  g_perp /= std::max(g_perp.norm(), 1e-12);
  out.abd_grav_angle_deg = std::abs(std::atan2(n_a.cross(g_perp).dot(n_f), n_a.dot(g_perp))) * kRadToDeg;

  Mat3 axes = frame_from_axes(n_f, n_a);
  // The cosine between the abduction axis and measured gravity, with the caller's sign. Below -0.5
  // the frame is flipped, within ±0.5 (60 degrees or more from vertical) it is only reported as
  // weak, and above 0.5 it is accepted.
  out.grav_y = grav_up_sign * n_a.dot(u_g);
  if (out.grav_y < -kWeakGravity) {
    // Negating two rows is a half turn about the flexion axis, so the determinant stays +1;
    // negating one would turn the rotation into a reflection.
    axes = Eigen::Vector3d(1, -1, -1).asDiagonal() * axes;
    out.grav_y = -out.grav_y;
    out.grav_flip = true;
    KIVO_INFO(kKfCalibTarget,
              "imu_mount calib: gravity arbitration: first abduction direction disagrees with the protocol, flipping "
              "n/bone axes 180 deg about the flexion axis");
  } else if (std::abs(out.grav_y) <= kWeakGravity) {
    out.grav_weak = true;
    KIVO_WARN(kKfCalibTarget,
              "imu_mount calib: weak gravity projection on n (grav_y={:+.3f}), orientation cannot be arbitrated; n "
              "relies entirely on the first abduction being toward the thumb",
              out.grav_y);
  }
  Mat3 m;
  // Reverses the order of the rows and negates each one. The determinant is +1, so a rotation
  // stays a rotation.
  m << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  out.r_dh = m * axes;
  // Read from axes rather than n_f and n_a, because the gravity flip changes only axes.
  out.flex_axis = axes.row(0).transpose();
  out.abd_axis = axes.row(1).transpose();

  // Includes slow samples and those dropped from the fit, so the maximum can exceed kMaxStrayDeg.
  for (std::size_t i = abd.start; i < abd.end; ++i)
    out.stray_max_deg = std::max(out.stray_max_deg, std::abs(stray(i)) * kRadToDeg);
  out.gyro_bias_dps = seg.bias * kRadToDeg;
  return out;
}

}  // namespace kivo_sdk::algorithms::kf_calib
