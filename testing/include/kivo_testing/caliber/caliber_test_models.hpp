// Models shared by the calibration solver's tests.
#pragma once

#include <random>
#include <stdexcept>

#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/skeleton.hpp"

namespace kivo_caliber::testing {

// Built-in skeleton document A or B as a model.
inline HandModel document_model(bool b) {
  auto m = parse_skeleton_json(builtin_skeleton_json(b));
  if (!m) throw std::runtime_error(m.error().text());
  return *m;
}

// Document B moved by up to `spread` in every parameter and meta_pos y, with
// a transmitter pose well away from zero: no parameter is 0 or at a special
// angle.
inline HandModel random_model(std::mt19937_64& rng, double spread = 0.3) {
  std::uniform_real_distribution<double> u(-spread, spread);
  HandModel m = document_model(true);
  m.emf_tx_pos = Eigen::Vector3d(40 + 100 * u(rng), -60 + 100 * u(rng), 25 + 100 * u(rng));
  m.emf_tx_rpy = Eigen::Vector3d(0.4 + u(rng), -0.3 + u(rng), 1.1 + u(rng));
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerParams& p = m.finger(f);
    p.meta_pos += Eigen::Vector3d(10 * u(rng), 10 * u(rng), 10 * u(rng));
    p.bones.proximal += 10 * u(rng);
    p.bones.middle += 10 * u(rng);
    p.bones.distal += 10 * u(rng);
    p.emf_rx_pos += Eigen::Vector3d(u(rng), u(rng), u(rng));
    p.emf_rx_rpy += Eigen::Vector3d(u(rng), u(rng), u(rng));
  }
  return m;
}

// 21 joint angles in -1.2..1.2 rad.
inline std::vector<double> random_angles(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.2, 1.2);
  std::vector<double> theta(21);
  for (double& a : theta) a = u(rng);
  return theta;
}

}  // namespace kivo_caliber::testing
