/*
 * Supplies the numerical steps for calibration: order statistics, smoothing, rotation conversions,
 * a weighted rotation fit between paired directions and the estimate of a common axis.
 * robust_kabsch ties several together: cross_covariance feeds kabsch_rotation, residual_angle
 * measures each pair against the fit, and percentile sets the cut for the next round. Fitted
 * rotations take the b vectors onto the a vectors. The functions hold no state and leave their
 * inputs unchanged.
 */
#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace kivo_sdk::algorithms::kf_calib {

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Empty input gives NaN. The values are copied because nth_element reorders them.
double median(std::span<const double> values) {
  if (values.empty()) return kNan;
  std::vector<double> v(values.begin(), values.end());
  const std::size_t n = v.size(), mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  // After nth_element nothing before mid exceeds v[mid], so the largest of that part is the lower
  // middle value: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

double percentile(std::span<const double> values, double p) {
  if (values.empty()) return kNan;
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // numpy: q = p / 100, virtual index (n - 1) q, and a lerp that works from
  // the nearer end.
  const double k = static_cast<double>(n - 1) * (p / 100.0);
  // These two exits also keep the index in range: p of 100 or more, or NaN, gives the largest
  // value, and p of 0 or less the smallest.
  if (!(k < static_cast<double>(n - 1))) return v[n - 1];
  if (!(k > 0)) return v[0];
  const double lo = std::floor(k);
  const auto i = static_cast<std::size_t>(lo);
  // For {10, 20, 30, 40} and p = 75, k is 2.25, so gamma is 0.25 and the result is 30 + 10 * 0.25
  // = 32.5.
  const double gamma = k - lo;
  const double a = v[i], b = v[std::min(i + 1, n - 1)];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

std::vector<double> moving_average(std::span<const double> values, std::size_t window) {
  const std::size_t n = values.size(), w = std::max<std::size_t>(window, 1);
  // Prefix sums make each window cost one subtraction, whatever its width.
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  std::vector<double> out(n);
  const auto size = static_cast<std::ptrdiff_t>(n), width = static_cast<std::ptrdiff_t>(w);
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(i - width / 2, 0, size);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(i - width / 2 + width, 0, size);
    // The divisor stays w where the window is cut off, as if zeros lay beyond the ends: {3, 3, 3}
    // with window 3 gives {2, 3, 2}.
    out[static_cast<std::size_t>(i)] =
        (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) / static_cast<double>(w);
  }
  return out;
}

Vec3 rotation_log(const Mat3& r) noexcept {
  // Rounding can push the cosine slightly past 1, where acos would return NaN.
  const double theta = std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0));
  const Vec3 v(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  // theta / (2 sin theta) tends to 0.5 at zero, where the quotient itself would be 0 / 0.
  const double factor = theta < 1e-9 ? 0.5 : theta / (2.0 * std::sin(theta));
  return v * factor;
}

// Rodrigues' formula, with k as the cross product matrix of the axis. The axis may have any
// non-zero length.
Mat3 axis_angle_rotation(const Vec3& axis, double angle) noexcept {
  const Vec3 u = axis.normalized();
  Mat3 k;
  k << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
  return Mat3::Identity() + std::sin(angle) * k + (1.0 - std::cos(angle)) * (k * k);
}

// The rows are the new axes, so the matrix expresses a vector in coordinates along a, b and a x b.
// It is a rotation only if a and b are perpendicular unit vectors.
Mat3 frame_from_axes(const Vec3& a, const Vec3& b) noexcept {
  Mat3 m;
  m.row(0) = a.transpose();
  m.row(1) = b.transpose();
  m.row(2) = a.cross(b).transpose();
  return m;
}

KabschFit kabsch_rotation(const Mat3& h) {
  const Eigen::JacobiSVD<Mat3> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Mat3& u = svd.matrixU();
  const Mat3& v = svd.matrixV();
  // The plain product of the singular vectors can be a reflection. Flipping the last direction,
  // which has the smallest singular value, gives the best proper rotation instead.
  const double d = (u * v.transpose()).determinant() < 0 ? -1.0 : 1.0;
  KabschFit fit;
  fit.rotation = u * Eigen::Vector3d(1, 1, d).asDiagonal() * v.transpose();
  fit.singular_values = svd.singularValues();
  return fit;
}

Mat3 cross_covariance(const VectorPairs& pairs, std::span<const std::size_t> subset) {
  Mat3 h = Mat3::Zero();
  for (const std::size_t i : subset) h.noalias() += pairs.w[i] * pairs.a[i] * pairs.b[i].transpose();
  return h;
}

Mat3 cross_covariance(const VectorPairs& pairs) {
  Mat3 h = Mat3::Zero();
  for (std::size_t i = 0; i < pairs.size(); ++i) h.noalias() += pairs.w[i] * pairs.a[i] * pairs.b[i].transpose();
  return h;
}

// Both vectors must have unit length for the dot product to be a cosine.
double residual_angle(const VectorPairs& pairs, std::size_t i, const Mat3& r) noexcept {
  return std::acos(std::clamp(pairs.a[i].dot(r * pairs.b[i]), -1.0, 1.0));
}

// Each of three rounds keeps the pairs whose residual is at or below the 75th percentile and fits
// again. With 100 distinct residuals per round's fit, 75, then 56, then 42 pairs remain.
RobustKabschFit robust_kabsch(const VectorPairs& pairs) {
  RobustKabschFit out;
  out.kept.resize(pairs.size());
  std::iota(out.kept.begin(), out.kept.end(), std::size_t{0});
  out.fit = kabsch_rotation(cross_covariance(pairs, out.kept));
  std::vector<double> residuals;
  for (int round = 0; round < 3; ++round) {
    residuals.clear();
    for (const std::size_t i : out.kept) residuals.push_back(residual_angle(pairs, i, out.fit.rotation));
    const double limit = percentile(residuals, 75.0);
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < out.kept.size(); ++j)
      if (residuals[j] <= limit) kept.push_back(out.kept[j]);
    out.kept = std::move(kept);
    out.fit = kabsch_rotation(cross_covariance(pairs, out.kept));
  }
  return out;
}

RotationAxis estimate_rotation_axis(std::span<const Vec3> directions, std::span<const double> weights) {
  const std::size_t n = std::min(directions.size(), weights.size());
  double total = 0;
  Mat3 m = Mat3::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    total += weights[i];
    // The outer product is the same for a direction and its opposite, so mixed signs do not cancel
    // here.
    m.noalias() += weights[i] * directions[i] * directions[i].transpose();
  }
  const double denom = std::max(total, 1e-12);
  m /= denom;
  const Eigen::SelfAdjointEigenSolver<Mat3> eig(m);
  Vec3 axis = eig.eigenvectors().col(2);  // eigenvalues increase
  // The second pass turns each direction to the side of the eigenvector before summing; those
  // exactly perpendicular to it drop out. The sign of the eigenvector is arbitrary, and so is the
  // sign of the resulting axis.
  Vec3 s = Vec3::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = axis.dot(directions[i]);
    const double sign = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    s += weights[i] * sign * directions[i];
  }
  RotationAxis out;
  out.axis = s / std::max(s.norm(), 1e-12);
  // For unit directions and positive weights, parallel or opposite vectors give 1, and spread
  // lowers the value.
  out.coherence = s.norm() / denom;
  // The cone below needs at least one entry for back().
  if (n == 0) return out;
  std::vector<std::pair<double, double>> cone(n);
  for (std::size_t i = 0; i < n; ++i)
    cone[i] = {std::acos(std::min(1.0, std::abs(out.axis.dot(directions[i])))) * kRadToDeg, weights[i]};
  std::sort(cone.begin(), cone.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  double accumulated = 0;
  out.cone_p90_deg = cone.back().first;
  for (const auto& [angle, weight] : cone) {
    accumulated += weight;
    // Picks the angle within which 90% of the weight lies: for ten directions of weight 1, the
    // ninth smallest. The widest angle set above remains if the sum never gets there.
    if (accumulated >= 0.9 * total) {
      out.cone_p90_deg = angle;
      break;
    }
  }
  return out;
}

}  // namespace kivo_sdk::algorithms::kf_calib
