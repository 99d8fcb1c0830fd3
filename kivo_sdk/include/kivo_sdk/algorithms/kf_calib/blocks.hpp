// Small numeric building blocks of the IMU-mount identification: order
// statistics (numpy's median and linear percentile), a running mean, SO(3)
// log and Rodrigues, the Kabsch fit with its trimmed variant and the
// principal-axis fit of rotation directions. All f64.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace kivo_sdk::algorithms::kf_calib {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

inline constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// Middle of the sorted values (mean of the two middle ones for an even
// count); NaN when empty.
double median(std::span<const double> values);
// p in [0, 100]: linear interpolation between the sorted values around
// k = (n - 1) p / 100, rounded as numpy's "linear" method; NaN when empty.
double percentile(std::span<const double> values, double p);
// Centred running mean over windows [i - w/2, i - w/2 + w) clipped to the
// data, always divided by w (w >= 1; the ends lean toward 0).
std::vector<double> moving_average(std::span<const double> values, std::size_t window);

// Rotation vector of a rotation matrix.
Vec3 rotation_log(const Mat3& r) noexcept;
// Rodrigues rotation about the normalised axis.
Mat3 axis_angle_rotation(const Vec3& axis, double angle) noexcept;
// Rows a, b and a × b.
Mat3 frame_from_axes(const Vec3& a, const Vec3& b) noexcept;

struct KabschFit {
  Mat3 rotation = Mat3::Identity();
  Vec3 singular_values = Vec3::Zero();  // decreasing
};
// The rotation R that brings R b closest to a for H = Σ w a bᵀ (reflection
// corrected by the sign of det(U Vᵀ)).
KabschFit kabsch_rotation(const Mat3& h);

// Weighted direction pairs: R b_i should come close to a_i.
struct VectorPairs {
  std::vector<Vec3> a, b;
  std::vector<double> w;
  std::size_t size() const noexcept { return w.size(); }
  void push(const Vec3& ai, const Vec3& bi, double wi) {
    a.push_back(ai);
    b.push_back(bi);
    w.push_back(wi);
  }
};
Mat3 cross_covariance(const VectorPairs& pairs, std::span<const std::size_t> subset);
Mat3 cross_covariance(const VectorPairs& pairs);
// acos(a_i · R b_i), clamped into the domain of acos.
double residual_angle(const VectorPairs& pairs, std::size_t i, const Mat3& r) noexcept;

struct RobustKabschFit {
  KabschFit fit;
  std::vector<std::size_t> kept;  // indices into the pairs, increasing
};
// Fits, then three times keeps the pairs whose residual is at most the 75th
// percentile of the kept set's residuals and fits again.
RobustKabschFit robust_kabsch(const VectorPairs& pairs);

struct RotationAxis {
  Vec3 axis = Vec3::Zero();
  double coherence = 0;
  double cone_p90_deg = 90;
};
// The principal direction of weighted unit vectors of either sign (the
// vectors folded onto it and averaged; its sign is the eigen solver's, for
// the caller to fix), how coherently they point along it and the angle
// around it that holds 90 % of the weight.
RotationAxis estimate_rotation_axis(std::span<const Vec3> directions, std::span<const double> weights);

}  // namespace kivo_sdk::algorithms::kf_calib
