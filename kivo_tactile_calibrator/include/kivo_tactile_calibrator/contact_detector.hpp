// The contact map of the 24 x 31 tactile array from the contact model's
// scores: a score above the taxel's scaled threshold, supported by enough
// neighbours in its 3 x 3 window, in two consecutive frames, is a contact
// (1); a negative score (a reading below zero) passes on as -1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_tactile_calibrator/contact_model.hpp"

namespace kivo_tactile_calibrator {

class TactileContactDetector {
 public:
  explicit TactileContactDetector(const ContactNpzParams& params);

  // A finite value clamped to [0.5, 3.0]; NaN or infinity sets 1.0.
  void set_sensitivity(float value);
  float sensitivity() const noexcept { return sensitivity_; }

  // New thresholds after a model reload; every contact needs two frames again.
  void update_params(const ContactNpzParams& params);

  // The map for a score frame of at least 744 values (a shorter frame gives
  // 744 outputs with the missing scores taken as 0).
  std::vector<float> step(std::span<const float> scores);

 private:
  static constexpr std::size_t kRows = 24;
  static constexpr std::size_t kCols = 31;
  static constexpr std::size_t kN = kRows * kCols;

  void take(const ContactNpzParams& params);

  std::array<float, kN> z_threshold_{};
  std::array<std::uint8_t, kN> raw_{};
  std::array<std::uint8_t, kN> filtered_{};
  std::array<std::uint8_t, kN> on_{};
  std::array<std::uint8_t, kN> streak_{};
  float thr_scale_user_ = 1.0f;
  float sensitivity_ = 1.0f;
};

}  // namespace kivo_tactile_calibrator
