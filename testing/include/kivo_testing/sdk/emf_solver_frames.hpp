// Raw EMF frames from known receiver poses, by inverting the solver's model:
// H = U · Σ · Vᵀ with Σ ∝ (2, 1, 1), the first right singular vector along the
// position and U from the orientation; then the amplitudes are |H| undone
// through the channel's calibration and the phases are 0 or π (plus the
// fixed and TX phases) for the signs.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::emf_test {

struct EmfCoilPose {
  Eigen::Vector3f position;  // metres, solver frame
  Eigen::Matrix3f rotation;  // the solver's R
};

// The correction a spatial slot would hold, as the calibration stores it.
struct EmfSpatialMatrices {
  Eigen::Matrix3f rx;
  Eigen::Matrix3f tx;
  Eigen::Matrix3f fixed_phase;
};

inline std::array<float, 9> emf_row_major(const Eigen::Matrix3f& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

inline Eigen::Matrix3f emf_matrix(const std::array<float, 9>& v) {
  Eigen::Matrix3f m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

// The field matrix H whose solution is `pose`; `perturb` (relative to the
// norm) is added to it, for confidences below 1.
inline Eigen::Matrix3f emf_field_matrix(const EmfCoilPose& pose,
                                        const Eigen::Matrix3f& perturb = Eigen::Matrix3f::Zero()) {
  const Eigen::Vector3f d = pose.position.normalized();
  // A right-handed basis with d first.
  const Eigen::Vector3f helper = std::abs(d.x()) < 0.9f ? Eigen::Vector3f::UnitX() : Eigen::Vector3f::UnitY();
  const Eigen::Vector3f e1 = d.cross(helper).normalized();
  const Eigen::Vector3f e2 = d.cross(e1);
  Eigen::Matrix3f v;
  v << d, e1, e2;
  const Eigen::Matrix3f flip = Eigen::Vector3f(1.0f, -1.0f, -1.0f).asDiagonal();
  // R = V · D · Uᵀ, so U = Rᵀ · V · D.
  const Eigen::Matrix3f u = pose.rotation.transpose() * v * flip;
  const float s = std::pow(1000.0f * pose.position.norm(), -3.0f);
  const float c = s / std::sqrt(6.0f);
  const Eigen::Matrix3f h = u * Eigen::Vector3f(2.0f * c, c, c).asDiagonal() * v.transpose();
  return h + perturb * s;
}

// One raw frame for `poses` (one per calibration channel); `spatial[k]`, when
// set, is the correction channel k is solved through. The spatial path needs
// det(rx) · det(tx) < 0 (the solver reflects M to a negative determinant).
inline kivo_core::schemas::EmfRawData emf_raw_frame(const kivo_core::schemas::EmfCalibrationData& calib,
                                                    const std::vector<std::optional<EmfSpatialMatrices>>& spatial,
                                                    const std::vector<Eigen::Matrix3f>& fields,
                                                    const Eigen::Vector3f& tx_amp, const Eigen::Vector3f& tx_phase) {
  kivo_core::schemas::EmfRawData raw;
  const std::size_t n = calib.channels.size();
  raw.data.assign(18 * n + 6, 0.0f);
  const auto& tx_coef = calib.channels.front().tx_coef;
  for (std::size_t k = 0; k < n; ++k) {
    Eigen::Matrix3f m;  // the signed, normalised amplitudes the solver must form
    Eigen::Matrix3f fixed;
    if (k < spatial.size() && spatial[k]) {
      m = spatial[k]->rx.inverse() * fields[k] * spatial[k]->tx.transpose().inverse();
      fixed = spatial[k]->fixed_phase;
    } else {
      const auto& rx = calib.channels[k].rx_coef;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = fields[k](i, j) / (rx[i] * tx_coef[j]);
      fixed = emf_matrix(calib.channels[k].fixed_phase);
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        raw.data[18 * k + 3 * i + j] = std::abs(m(i, j)) * tx_amp[j];
        raw.data[18 * k + 9 + 3 * i + j] = fixed(i, j) + tx_phase[j] + (m(i, j) < 0.0f ? 3.1415927f : 0.0f);
      }
    }
  }
  for (int j = 0; j < 3; ++j) {
    raw.data[18 * n + j] = tx_amp[j];
    raw.data[18 * n + 3 + j] = tx_phase[j];
  }
  return raw;
}

// n channels with the given coefficients and zero fixed phases.
inline kivo_core::schemas::EmfCalibrationData emf_calibration(std::size_t n, std::array<float, 3> rx = {1, 1, 1},
                                                              std::array<float, 3> tx = {1, 1, 1}) {
  kivo_core::schemas::EmfCalibrationData c;
  for (std::size_t k = 0; k < n; ++k) {
    kivo_core::schemas::EmfChannelCalibration ch{};
    ch.channel_id = static_cast<std::uint8_t>(k);
    ch.rx_coef = rx;
    ch.tx_coef = tx;
    ch.fixed_phase = {};
    c.channels.push_back(ch);
  }
  return c;
}

}  // namespace kivo_sdk::emf_test
