// Stillness of the hand: a sliding window of the finger positions of the
// last N frames, stable when the largest population variance of any
// coordinate of any point over the window is at most a threshold. Log target
// "kivo_sdk::execute::executors::calibrate::stability".
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::executors::calibrate {

inline constexpr std::string_view kStabilityLogTarget = log_target::kCalibrateStabilityTarget;

using Positions = std::vector<std::array<float, 3>>;

// The position of every pose of the frame, in frame order.
Positions emf_positions(const kivo_core::schemas::EmfPoseArray& frame);

class StabilityWindow {
 public:
  // "No variance known yet".
  static constexpr double kUnknown = std::numeric_limits<double>::max();

  StabilityWindow(std::size_t size, double threshold) : size_(size), threshold_(threshold) {}

  // Adds the frame's positions (the oldest frame leaves a full window) and
  // tells whether the window is now stable. Fewer than N frames, or frames
  // of differing point counts, are not stable and leave the variance unknown.
  bool push(Positions positions);
  // Empties the window; the variance becomes unknown.
  void clear();

  double last_variance() const noexcept { return last_variance_; }
  double threshold() const noexcept { return threshold_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t frames() const noexcept { return frames_.size(); }

 private:
  std::size_t size_;
  double threshold_;
  double last_variance_ = kUnknown;
  std::deque<Positions> frames_;
};

}  // namespace kivo_sdk::executors::calibrate
