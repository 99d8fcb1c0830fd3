/*
 * Turns the hand keypoints into coordinates centred on the wrist and aligned with the palm, so
 * that position and orientation of the hand in space drop out. The palm plane comes from the
 * wrist, index base and middle base alone, and the rotation found from them is then applied to
 * every point. A frame that cannot be decomposed comes back as NaN points instead of an error.
 */
#include "kivo_retargeting/canonical_frame.hpp"

#include <limits>

#include <Eigen/SVD>

namespace kivo_retargeting {
namespace {

constexpr std::size_t kWrist = 0;
constexpr std::size_t kIndexBase = 5;
constexpr std::size_t kMiddleBase = 9;

Keypoints all_nan() {
  Keypoints out;
  out.fill(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));
  return out;
}

}  // namespace

Keypoints canonical_hand_frame(const Keypoints& keypoints, HandSide side) {
  Keypoints p;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = keypoints[i] - keypoints[kWrist];

  const Eigen::Vector3d x_raw = p[kWrist] - p[kMiddleBase];
  const Eigen::Vector3d centre = (p[kWrist] + p[kIndexBase] + p[kMiddleBase]) / 3.0;
  Eigen::Matrix3d a;
  a.row(0) = (p[kWrist] - centre).transpose();
  a.row(1) = (p[kIndexBase] - centre).transpose();
  a.row(2) = (p[kMiddleBase] - centre).transpose();
  // The decomposition iterates until it converges; a non-finite entry never
  // would. Such a frame ends as NaN points, which the keypoint check rejects.
  bool finite = a.allFinite();
  for (const auto& q : p) finite = finite && q.allFinite();
  if (!finite) return all_nan();

  // The centred rows sum to zero, so the rank is at most 2 and the direction of the smallest
  // singular value is the palm normal.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullV);
  // A decomposition that gave up has no singular values to read.
  if (svd.info() != Eigen::Success) return all_nan();
  const Eigen::Vector3d& sigma = svd.singularValues();
  Eigen::Index smallest = 0;
  for (Eigen::Index i = 1; i < 3; ++i) {
    if (sigma[i] < sigma[smallest]) smallest = i;
  }
  Eigen::Vector3d n = svd.matrixV().col(smallest);

  Eigen::Vector3d x = x_raw - n * x_raw.dot(n);
  // If the wrist and middle base coincide, this is 0/0 and the NaN spreads to every output point.
  x /= x.norm();
  Eigen::Vector3d y = x.cross(n);
  // The sign of a singular vector is arbitrary. Pointing y to the index side settles it, and
  // flipping n and y together keeps y = x cross n.
  if (y.dot(p[kIndexBase] - p[kMiddleBase]) < 0.0) {
    n = -n;
    y = -y;
  }

  const double g = side == HandSide::Right ? 1.0 : -1.0;
  Eigen::Matrix3d m;
  m.col(0) = x;
  m.col(1) = n;
  m.col(2) = y;
  Eigen::Matrix3d c;
  // The rows of r become -g*n, g*y and -x. A middle base 0.1 from the wrist lands at (0, 0, 0.1)
  // for both hands, while the index side is +y for a right hand and -y for a left one.
  c << 0.0, 0.0, -1.0, -g, 0.0, 0.0, 0.0, g, 0.0;
  const Eigen::Matrix3d r = (m * c).transpose();

  Keypoints out;
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = r * p[i];
  return out;
}

}  // namespace kivo_retargeting
