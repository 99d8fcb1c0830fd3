/*
 * Turns one score per taxel into 1 for contact, 0 for none and -1 for a negative score. Each step
 * compares scores with scaled thresholds, drops hits with too few neighbours, and reports contact
 * only from the second successive step on. The streaks persist between calls, so steps must follow
 * the order of the frames.
 */
#include "kivo_tactile_calibrator/contact_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo_tactile_calibrator {

TactileContactDetector::TactileContactDetector(const ContactNpzParams& params) { take(params); }

void TactileContactDetector::take(const ContactNpzParams& params) {
  // Thresholds the parameters lack disable their taxels.
  z_threshold_.fill(std::numeric_limits<float>::infinity());
  std::copy_n(params.z_threshold.begin(), std::min(params.z_threshold.size(), kN), z_threshold_.begin());
  thr_scale_user_ = params.thr_scale_user;
}

void TactileContactDetector::set_sensitivity(float value) {
  sensitivity_ = std::isfinite(value) ? std::clamp(value, 0.5f, 3.0f) : 1.0f;
}

void TactileContactDetector::update_params(const ContactNpzParams& params) {
  take(params);
  // Contact under the new parameters has to build up over two steps again.
  streak_.fill(0);
}

std::vector<float> TactileContactDetector::step(std::span<const float> scores) {
  auto score = [&](std::size_t i) { return i < scores.size() ? scores[i] : 0.0f; };
  // Higher sensitivity lowers the bar: scale 1 at sensitivity 2 halves each threshold.
  const float k = thr_scale_user_ / std::max(sensitivity_, 0.001f);
  for (std::size_t i = 0; i < kN; ++i) {
    const float s = score(i);
    raw_[i] = s >= 0.0f && s > k * z_threshold_[i] ? 1 : 0;
  }
  filtered_.fill(0);
  for (std::size_t r = 0; r < kRows; ++r) {
    const std::size_t r0 = r == 0 ? 0 : r - 1, r1 = std::min(r + 1, kRows - 1);
    for (std::size_t c = 0; c < kCols; ++c) {
      if (raw_[r * kCols + c] == 0) continue;
      const std::size_t c0 = c == 0 ? 0 : c - 1, c1 = std::min(c + 1, kCols - 1);
      std::size_t count = 0;
      for (std::size_t rr = r0; rr <= r1; ++rr)
        for (std::size_t cc = c0; cc <= c1; ++cc) count += raw_[rr * kCols + cc];
      const std::size_t g = (r1 - r0 + 1) * (c1 - c0 + 1);
      // About 4/9 of the cells, counting the taxel itself: 4 of 9 inside, 3 of 6 on an edge, 2 of
      // 4 in a corner.
      const std::size_t need = std::max<std::size_t>((4 * g + 8) / 9, 1);
      if (count >= need) filtered_[r * kCols + c] = 1;
    }
  }
  std::vector<float> out(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    if (filtered_[i] != 0) {
      // Capped at 255, since wrapping to 0 would break a long contact.
      streak_[i] = static_cast<std::uint8_t>(std::min(streak_[i] + 1, 255));
      on_[i] = streak_[i] >= 2 ? 1 : 0;
    } else {
      streak_[i] = 0;
      on_[i] = 0;
    }
    out[i] = score(i) < 0.0f ? -1.0f : (on_[i] != 0 ? 1.0f : 0.0f);
  }
  return out;
}

}  // namespace kivo_tactile_calibrator
