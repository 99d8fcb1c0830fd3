// Synthetic tactile calibration runs for the trainer's tests: each taxel's
// reading a smooth function of one joint angle plus Laplace noise, with
// taxels chosen to miss one reading (NaN), to be dead (always 0) or to hold
// one constant value.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_tactile_calibrator/train_rng.hpp"

namespace kivo_tactile_calibrator::testing {

struct SyntheticRun {
  std::uint32_t bags = 1;
  std::uint32_t frames = 120;
  std::vector<std::size_t> nan_taxels;       // NaN in frame 5 of the first bag
  std::vector<std::size_t> dead_taxels;      // 0 in every frame
  std::vector<std::size_t> constant_taxels;  // 0.3 in every frame
  float noise = 0.02f;
  std::uint64_t seed = 7;

  std::vector<CalibrationBag> make() const {
    TrainRng rng(seed);
    std::vector<CalibrationBag> out;
    for (std::uint32_t b = 0; b < bags; ++b) {
      CalibrationBag bag;
      bag.pose = b % 2 == 0 ? "claw_curl" : "flat_press";
      bag.hand_side = "left";
      bag.recorded_at = "2026-05-14T08:15:30Z";
      bag.frames = frames;
      for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = 0.01 * i;
        bag.t.push_back(t);
        for (std::size_t j = 0; j < kJoints; ++j) bag.qpos.push_back(0.6 * std::sin(1.3 * t + 0.4 * j + b));
        for (std::size_t k = 0; k < kTaxels; ++k) {
          const double q = bag.qpos[i * kJoints + k % kJoints];
          // Laplace noise: the difference of two exponentials.
          const double u1 = 1.0 - rng.uniform01(), u2 = 1.0 - rng.uniform01();
          const double laplace = noise * (std::log(u1) - std::log(u2));
          bag.pressure.push_back(static_cast<float>(0.5 + 0.4 * std::sin(2.0 * q + 0.01 * k) + laplace));
        }
      }
      auto set_all = [&](const std::vector<std::size_t>& taxels, float v) {
        for (std::size_t k : taxels)
          for (std::uint32_t i = 0; i < frames; ++i) bag.pressure[i * kTaxels + k] = v;
      };
      set_all(dead_taxels, 0.0f);
      set_all(constant_taxels, 0.3f);
      if (b == 0 && frames > 5)
        for (std::size_t k : nan_taxels) bag.pressure[5 * kTaxels + k] = std::numeric_limits<float>::quiet_NaN();
      out.push_back(std::move(bag));
    }
    return out;
  }
};

}  // namespace kivo_tactile_calibrator::testing
