// Calibrated hand URDF texts for the IK tests: a model written through the
// URDF writer, and small edits of such a text.
#pragma once

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"

namespace kivo_caliber::testing {

// The model's calibrated URDF, transmitter-base form.
inline std::string tx_base_urdf(const HandModel& m) {
  auto text = generate_calibrated_urdf(m);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

// `text` with its only occurrence of `from` replaced by `to`.
inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("fixture text not found exactly once: " + std::string(from));
  }
  return text.replace(at, from.size(), to);
}

// Angles inside the middle part of every range: `margin` of each range's
// width is left out at both ends.
inline std::vector<double> in_limit_angles(std::mt19937_64& rng, const JointLimits& limits, double margin) {
  std::vector<double> theta(21);
  for (std::size_t i = 0; i < 21; ++i) {
    const JointRange r = limits.ranges[i];
    const double w = (r.upper - r.lower) * margin;
    theta[i] = std::uniform_real_distribution<double>(r.lower + w, r.upper - w)(rng);
  }
  return theta;
}

// Frame i of a smooth 120 Hz path: every joint swings over 60% of its range
// at 0.5 Hz, each with its own phase.
inline std::vector<double> swinging_angles(const JointLimits& limits, int i) {
  std::vector<double> theta(21);
  for (std::size_t j = 0; j < 21; ++j) {
    const JointRange r = limits.ranges[j];
    theta[j] = (r.lower + r.upper) / 2 +
               0.3 * (r.upper - r.lower) * std::sin(2 * std::numbers::pi * 0.5 * i / 120.0 + 0.7 * double(j));
  }
  return theta;
}

}  // namespace kivo_caliber::testing
