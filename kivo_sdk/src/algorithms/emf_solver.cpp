/*
 * Turns each channel's nine amplitudes and nine phases into a position, an orientation and a
 * confidence. The constructor builds one gain matrix per channel; apply_spatial_calibration()
 * replaces it, for the channels it accepts, with two correction matrices and other phase offsets.
 * solve() hands each complete block to solve_channel(), which signs the amplitudes by phase and
 * decomposes the corrected matrix, then settles the signs left open against the channel's last
 * result. That history is all that solve() changes, so frames must come in order.
 */
#include "kivo_sdk/algorithms/emf_solver.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms {

namespace s = kivo_core::schemas;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kZeroMatrixNorm = 1e-20f;
constexpr float kNearZero = 1e-10f;

// Nine row-major values as a matrix.
Eigen::Matrix3f row_major(const float* v) {
  Eigen::Matrix3f m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

bool all_finite(const std::array<float, 9>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// fmod keeps the dividend's sign, so a negative remainder is first lifted by one turn: -3 becomes
// about 3.28, which lies between 1.57 and 4.71 and gives -1. A NaN fails both comparisons and
// gives +1, so the caller must test the phase itself.
float emf_phase_sign(float corrected_phase) noexcept {
  float r = std::fmod(corrected_phase, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  return (r > kHalfPi && r < kThreeHalfPi) ? -1.0f : 1.0f;
}

// The result is ordered x, y, z, w, and r must be a proper rotation. Each branch divides by four
// times a component that is not small: a half turn about x, diag(1, -1, -1), has w = 0, but the x
// branch gets s = 4 and x = 1.
Eigen::Vector4f emf_rotation_to_quaternion(const Eigen::Matrix3f& r) noexcept {
  const float t = r(0, 0) + r(1, 1) + r(2, 2);
  if (t > 0.0f) {
    const float s = 2.0f * std::sqrt(t + 1.0f);
    return {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, s / 4.0f};
  }
  if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + r(0, 0) - r(1, 1) - r(2, 2));
    return {s / 4.0f, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
  }
  if (r(1, 1) > r(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + r(1, 1) - r(0, 0) - r(2, 2));
    return {(r(0, 1) + r(1, 0)) / s, s / 4.0f, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
  }
  const float s = 2.0f * std::sqrt(1.0f + r(2, 2) - r(0, 0) - r(1, 1));
  return {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, s / 4.0f, (r(1, 0) - r(0, 1)) / s};
}

// Compares the singular values, largest first, with the 2:1:1 ratio of a dipole field. Dividing by
// a quarter of their sum removes the scale: 4, 2, 2 gives confidence 1, while 1, 1, 1 deviates by
// about 0.82 and gives 0.18.
float emf_confidence(const Eigen::Vector3f& sigma) noexcept {
  const float mu = (sigma[0] + sigma[1] + sigma[2]) / 4.0f;
  if (!(mu > kNearZero)) return 0.0f;
  const Eigen::Vector3f e(sigma[0] / mu - 2.0f, sigma[1] / mu - 1.0f, sigma[2] / mu - 1.0f);
  return std::max(0.0f, 1.0f - e.norm());
}

EmfSolver::EmfSolver(const s::EmfCalibrationData& calibration)
    : channels_(calibration.channels),
      previous_positions_(channels_.size()),
      previous_orientations_(channels_.size()),
      spatial_(channels_.size()) {
  if (channels_.empty()) {
    KIVO_WARN(kEmfSolverTarget, "EMF calibration has no channels; solver will output empty poses");
    return;
  }
  // Every channel takes the transmitter coefficients of the first.
  const auto& tx = channels_.front().tx_coef;
  gains_.reserve(channels_.size());
  for (std::size_t k = 0; k < channels_.size(); ++k) {
    const auto& rx = channels_[k].rx_coef;
    Eigen::Matrix3f g;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) g(i, j) = rx[i] * tx[j];
    // Such a matrix is stored all the same, so that gains_ keeps the index of channels_.
    if (g.norm() < kZeroMatrixNorm) {
      KIVO_WARN(kEmfSolverTarget,
                "EMF channel {} has near-zero SGM matrix, pose solving for this channel will produce invalid results",
                k);
    }
    gains_.push_back(g);
  }
}

// An accepted entry keeps its slot, also against later calls; a rejected one leaves it free for a
// later entry with the same rx_id. Returns how many were accepted.
std::size_t EmfSolver::apply_spatial_calibration(const s::EmfSpatialCalibrationData& spatial) {
  std::size_t applied = 0;
  for (const auto& entry : spatial.channels) {
    const std::size_t rx = entry.rx_id;
    const auto& rt = entry.runtime;
    if (rx >= channels_.size()) {
      KIVO_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} out of range (channels={}); skipped", rx,
                channels_.size());
      continue;
    }
    if (spatial_[rx]) {
      KIVO_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} duplicated; keeping the first", rx);
      continue;
    }
    // This comes before the norm test, where a NaN would compare false and pass.
    if (!all_finite(rt.rx_full_correction_matrix) || !all_finite(rt.tx_full_correction_matrix) ||
        !all_finite(rt.fixed_phase)) {
      KIVO_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} has non-finite values; skipped", rx);
      continue;
    }
    const Eigen::Matrix3f rx_m = row_major(rt.rx_full_correction_matrix.data());
    const Eigen::Matrix3f tx_m = row_major(rt.tx_full_correction_matrix.data());
    if (rx_m.norm() < kZeroMatrixNorm || tx_m.norm() < kZeroMatrixNorm) {
      KIVO_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} has a zero correction matrix; skipped", rx);
      continue;
    }
    spatial_[rx] = Spatial{rx_m, tx_m.transpose(), row_major(rt.fixed_phase.data())};
    ++applied;
  }
  return applied;
}

// The next solve() picks whichever of p and -p is nearer to the remembered position, so negating
// that moves the output to the opposite side.
void EmfSolver::negate_previous_position(std::size_t channel) noexcept {
  if (channel < previous_positions_.size() && previous_positions_[channel]) {
    *previous_positions_[channel] = -*previous_positions_[channel];
  }
}

// The caller must have checked that data holds the whole block of channel k. An empty result
// leaves the channel's history untouched.
std::optional<EmfSolver::Solved> EmfSolver::solve_channel(std::size_t k, const std::vector<float>& data,
                                                          const Eigen::Vector3f& tx_amp,
                                                          const Eigen::Vector3f& tx_phase) const {
  const float* block = data.data() + kBlockLen * k;
  const Eigen::Matrix3f a = row_major(block);
  const Eigen::Matrix3f phi = row_major(block + 9);
  const bool spatial = spatial_[k].has_value();
  const Eigen::Matrix3f f = spatial ? spatial_[k]->fixed_phase : row_major(channels_[k].fixed_phase.data());
  // All three columns are scaled or none, since scaling some would distort the matrix. The zeros
  // solve() passes without feedback select none.
  const bool normalise = tx_amp[0] > kNearZero && tx_amp[1] > kNearZero && tx_amp[2] > kNearZero;

  Eigen::Matrix3f m;
  bool phases_finite = true;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float psi = phi(i, j) - tx_phase[j] - f(i, j);
      phases_finite = phases_finite && std::isfinite(psi);
      const float amp = normalise ? a(i, j) / tx_amp[j] : a(i, j);
      m(i, j) = amp * emf_phase_sign(psi);
    }
  }

  Eigen::Matrix3f h;
  if (spatial) {
    // Negating one row flips the determinant's sign, so the corrections act on a matrix whose
    // determinant is not positive.
    if (m.determinant() > 0.0f) m.row(2) = -m.row(2);
    h = spatial_[k]->rx * m * spatial_[k]->tx_transposed;
  } else {
    h = m.cwiseProduct(gains_[k]);
  }

  const float norm = h.norm();
  // A NaN or an infinity (from the frame or the calibration) would pass the
  // near-zero test and reach the SVD; such a channel is not solved.
  if (!phases_finite || !h.allFinite() || !std::isfinite(norm)) {
    KIVO_WARN(kEmfSolverTarget,
              "EMF channel {} corrected amplitude matrix is not finite (norm={}), likely due to invalid device or "
              "calibration data",
              k, norm);
    return std::nullopt;
  }
  if (norm < kNearZero) {
    KIVO_WARN(kEmfSolverTarget,
              "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due to missing/invalid "
              "calibration data",
              k, norm);
    // Unlike the empty result above, this counts as solved: solve() stores the zero position and
    // identity orientation as the channel's history.
    return Solved{Eigen::Vector3f::Zero(), Eigen::Vector4f(0, 0, 0, 1), 0.0f};
  }

  // Two-sided Jacobi on a finite 3 × 3 matrix: a bounded number of sweeps.
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3f& u = svd.matrixU();
  const Eigen::Matrix3f& v = svd.matrixV();
  const Eigen::Vector3f sigma = svd.singularValues();

  // A dipole field falls with the cube of the distance, so the inverse cube root of the norm gives
  // the range: 1e-6 gives 100, and 0.1 after the division. The singular vector's sign is
  // arbitrary; solve() chooses it.
  const Eigen::Vector3f position = v.col(0) * std::pow(norm, -1.0f / 3.0f) / 1000.0f;
  const Eigen::Matrix3f flip = Eigen::Vector3f(1.0f, -1.0f, -1.0f).asDiagonal();
  // Singular values carry no sign; flip restores those of the dipole's 2, -1, -1. A sign shared by
  // a column of u and its partner in v cancels here, so solve() can negate the position without
  // touching the orientation.
  Eigen::Matrix3f r = (u * flip * v.transpose()).transpose();
  // The quaternion conversion needs determinant +1; negating one column removes a reflection.
  if (r.determinant() < 0.0f) r.col(2) = -r.col(2);
  return Solved{position, emf_rotation_to_quaternion(r), emf_confidence(sigma)};
}

s::EmfPoseArray EmfSolver::solve(const s::EmfRawData& frame, std::string_view frame_name) {
  s::EmfPoseArray out;
  out.header = frame.header;
  out.header.frame_id = std::string(frame_name);
  const std::size_t n = channels_.size();
  const std::size_t m = frame.data.size();
  if (n == 0) return out;

  Eigen::Vector3f tx_amp = Eigen::Vector3f::Zero();
  Eigen::Vector3f tx_phase = Eigen::Vector3f::Zero();
  // The feedback lies behind the blocks of all channels, so a frame too short for it may still
  // hold complete blocks; these are solved with zero feedback.
  if (m < kBlockLen * n + kFeedbackLen) {
    KIVO_DEBUG(kEmfSolverTarget, "EMF raw data missing TX feedback (len={}, expected>={}), using defaults", m,
               kBlockLen * n + kFeedbackLen);
  } else {
    const float* fb = frame.data.data() + kBlockLen * n;
    tx_amp = {fb[0], fb[1], fb[2]};
    tx_phase = {fb[3], fb[4], fb[5]};
  }

  out.poses.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<Solved> solved;
    if (m < kBlockLen * k + kBlockLen) {
      KIVO_WARN(kEmfSolverTarget, "EMF channel {} data incomplete (offset={}, need={}, have={}), using default pose", k,
                kBlockLen * k, kBlockLen, m > kBlockLen * k ? m - kBlockLen * k : 0);
    } else {
      solved = solve_channel(k, frame.data, tx_amp, tx_phase);
    }

    s::EmfPose pose;
    if (!solved) {
      pose.pose = s::Pose{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
      pose.confidence = 0.0f;
      out.poses.push_back(pose);
      continue;
    }
    Eigen::Vector3f p = solved->position;
    // With a last position of (-0.09, 0, 0), a p of (0.1, 0, 0) is 0.19 away and its negative
    // 0.01, so the negative is taken.
    if (const auto& prev = previous_positions_[k]; prev && (p - *prev).norm() > (-p - *prev).norm()) p = -p;
    previous_positions_[k] = p;
    Eigen::Vector4f q = solved->orientation;
    // q and -q are the same rotation; a non-negative dot product keeps the components from jumping
    // between frames.
    if (const auto& prev = previous_orientations_[k]; prev && q.dot(*prev) < 0.0f) q = -q;
    previous_orientations_[k] = q;
    pose.pose = s::Pose{{p[0], p[1], p[2]}, {q[0], q[1], q[2], q[3]}};
    pose.confidence = solved->confidence;
    out.poses.push_back(pose);
  }
  return out;
}

}  // namespace kivo_sdk::algorithms
