/*
 * Estimates orientation as a unit quaternion x, y, z, w from gyroscope and accelerometer samples.
 * The first finite sample sets the tilt from gravity; each later one integrates the angular
 * velocity and, when the acceleration is close to gravity in size, turns the estimate slightly
 * towards the measured vertical. Gravity says nothing about heading, so that part rests on the
 * gyroscope alone. Samples should arrive in time order, as each step uses the time of the one
 * before.
 */
#include "kivo_sdk/algorithms/imu_fusion.hpp"

#include <algorithm>
#include <cmath>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms {

Quatd hamilton(const Quatd& a, const Quatd& b) noexcept {
  const auto [x1, y1, z1, w1] = a;
  const auto [x2, y2, z2, w2] = b;
  return {w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
          w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2};
}

Quatd normalise(const Quatd& q) {
  const double m = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as a negation so that a NaN norm also ends in the identity.
  if (!(m >= 1e-10)) {
    KIVO_WARN(kImuFusionTarget, "ImuComplementaryFilter: quaternion near zero, returning identity");
    return {0, 0, 0, 1};
  }
  return {q[0] / m, q[1] / m, q[2] / m, q[3] / m};
}

namespace {

double clamp_alpha(double alpha) {
  if (alpha >= 0.0 && alpha <= 1.0) return alpha;
  KIVO_WARN(kImuFusionTarget, "ImuComplementaryFilter: alpha={} out of range (0,1), clamped", alpha);
  // NaN compares false everywhere, so it ends as 1.0: no correction.
  return std::max(0.0, std::min(1.0, alpha));
}

}  // namespace

ImuComplementaryFilter::ImuComplementaryFilter(double alpha) : alpha_(clamp_alpha(alpha)) {}

Quatd ImuComplementaryFilter::update(const kivo_core::schemas::ImuData& sample) {
  const std::uint64_t t = sample.header.timestamp_us;
  const auto& acc = sample.linear_acceleration;
  const auto& w = sample.angular_velocity;
  // A sample with a NaN or infinite component would poison the estimate for
  // good: it is skipped whole, its timestamp included.
  for (const double v : {w.x, w.y, w.z, acc.x, acc.y, acc.z}) {
    if (!std::isfinite(v)) return q_;
  }
  const double n = std::sqrt(acc.x * acc.x + acc.y * acc.y + acc.z * acc.z);
  if (!initialised_) {
    if (!(n >= 1e-10)) {
      KIVO_WARN(kImuFusionTarget, "ImuComplementaryFilter: zero acceleration, returning identity");
      q_ = {0, 0, 0, 1};
    } else {
      // Heading is taken as zero. A level sensor reading (0, 0, 9.8) gives zero roll and pitch,
      // hence the identity.
      const double ax = acc.x / n, ay = acc.y / n, az = acc.z / n;
      const double roll = std::atan2(ay, az);
      const double pitch = std::atan2(-ax, std::sqrt(ay * ay + az * az));
      const double sr = std::sin(roll / 2), cr = std::cos(roll / 2);
      const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
      q_ = {sr * cp, cr * sp, -sr * sp, cr * cp};
    }
    last_us_ = t;
    initialised_ = true;
    return q_;
  }
  // The times are unsigned, so an older timestamp would wrap to a huge step; it counts as zero
  // instead. last_us_ moves on even when the step is skipped, so after a long gap the next sample
  // integrates normally.
  const std::uint64_t dt = t >= last_us_ ? t - last_us_ : 0;
  last_us_ = t;
  if (dt == 0 || dt > kMaxStepUs) return q_;

  const double s = static_cast<double>(dt) / 1'000'000.0;
  // The rate is measured in the sensor frame, so it multiplies on the right; half of this product
  // is the derivative of q_.
  const Quatd p = hamilton(q_, {w.x, w.y, w.z, 0});
  const Quatd q1 =
      normalise({q_[0] + 0.5 * s * p[0], q_[1] + 0.5 * s * p[1], q_[2] + 0.5 * s * p[2], q_[3] + 0.5 * s * p[3]});
  if (n >= kMinGravity && n <= kMaxGravity) {
    const Quatd conj{-q1[0], -q1[1], -q1[2], q1[3]};
    // World up as the predicted orientation sees it in the sensor frame.
    const Quatd v = hamilton(hamilton(conj, {0, 0, 1, 0}), q1);
    const double ax = acc.x / n, ay = acc.y / n, az = acc.z / n;
    // The cross product of measured and predicted up is the axis of the tilt error, with the sine
    // of its angle as length; it vanishes when both agree.
    const double ex = ay * v[2] - az * v[1], ey = az * v[0] - ax * v[2], ez = ax * v[1] - ay * v[0];
    // The 0.5 is the half angle of a quaternion. With alpha = 0.98, k is 0.01 and a sample removes
    // about 2% of a small tilt error.
    const double k = 0.5 * (1.0 - alpha_);
    const Quatd c = normalise({k * ex, k * ey, k * ez, 1.0});
    q_ = normalise(hamilton(q1, c));
  } else {
    q_ = q1;
  }
  return q_;
}

}  // namespace kivo_sdk::algorithms
