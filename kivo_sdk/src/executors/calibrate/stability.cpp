/*
 * Judges whether the hand is still from the variance of each coordinate over a sliding window of
 * frames. emf_positions reduces a frame to its positions, and push adds them and tests the window.
 */
#include "kivo_sdk/executors/calibrate/stability.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::executors::calibrate {

Positions emf_positions(const kivo_core::schemas::EmfPoseArray& frame) {
  Positions out;
  out.reserve(frame.poses.size());
  for (const auto& p : frame.poses) out.push_back(p.pose.position);
  return out;
}

bool StabilityWindow::push(Positions positions) {
  frames_.push_back(std::move(positions));
  while (frames_.size() > size_) frames_.pop_front();
  // Reset first, so the early returns below leave no stale variance behind.
  last_variance_ = kUnknown;
  // The empty test matters for a window size of 0, where the loop above removes every frame.
  if (frames_.size() < size_ || frames_.empty()) return false;

  const std::size_t points = frames_.front().size();
  bool consistent = true;
  // A frame with a different point count blocks stability until it has left the window.
  for (const auto& f : frames_) consistent = consistent && f.size() == points;
  if (!consistent) {
    std::vector<std::size_t> counts;
    for (const auto& f : frames_) counts.push_back(f.size());
    KIVO_WARN(kStabilityLogTarget, "[stability] Inconsistent frame sizes in window: expected {} points, got [{}]",
              points, fmt::join(counts, ", "));
    return false;
  }
  if (points == 0) return false;

  const double n = static_cast<double>(frames_.size());
  double worst = 0;
  bool any = false;
  for (std::size_t p = 0; p < points; ++p) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      double sum = 0;
      for (const auto& f : frames_) sum += f[p][axis];
      const double mean = sum / n;
      double sq = 0;
      for (const auto& f : frames_) {
        const double d = f[p][axis] - mean;
        sq += d * d;
      }
      // Population variance, in squared units: 0 and 0.002 give 0.000001. The threshold must be
      // squared too.
      const double var = sq / n;
      if (std::isnan(var)) continue;
      if (!any || var > worst) worst = var;
      any = true;
    }
  }
  // Every coordinate NaN: no variance counts, so the window is not stable.
  if (!any) return false;
  last_variance_ = worst;
  return worst <= threshold_;
}

void StabilityWindow::clear() {
  frames_.clear();
  last_variance_ = kUnknown;
}

}  // namespace kivo_sdk::executors::calibrate
