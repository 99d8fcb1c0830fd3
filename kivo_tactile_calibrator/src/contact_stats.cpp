/*
 * Turns the network's predictions over the training rows into per-taxel numbers: a z-score
 * threshold, a valid flag and a bias. The matrices are row-major, so taxel k of row r sits at r *
 * kTaxels + k, and mu and sigma must use that same layout. The valid flags have to exist before
 * the bias is computed, because invalid taxels are left out of it and keep 0.
 */
#include "kivo_tactile_calibrator/contact_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo_tactile_calibrator {

// Sorts the caller's vector in place, so its original order is lost.
float quantile99(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  // A strict weak order: NaN after every number (plain < is not one with NaN).
  std::sort(v.begin(), v.end(), [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  // Interpolates between two neighbouring sorted values. With five values and a quantile of 0.99,
  // pos is 3.96 and the result is 0.04 * v[3] + 0.96 * v[4].
  const float pos = static_cast<float>(v.size() - 1) * kThresholdQuantile;
  const float lo_f = std::floor(pos);
  const auto lo = static_cast<std::size_t>(lo_f);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  const float frac = pos - lo_f;
  return (1.0f - frac) * v[lo] + frac * v[hi];
}

std::vector<float> z_thresholds(const TrainMatrices& data, std::span<const float> mu, std::span<const float> sigma) {
  const std::size_t rows = data.rows;
  // z held whole, one column per taxel, so each taxel's values are copied once.
  std::vector<float> z(rows * kTaxels);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kTaxels; ++k) {
      const std::size_t i = r * kTaxels + k;
      const float d = data.y[i] - mu[i];
      // A negative residual counts as 0 but NaN stays NaN; the floor under sigma prevents division
      // by zero.
      z[k * rows + r] = (d > 0.0f ? d : (std::isnan(d) ? d : 0.0f)) / std::max(sigma[i], 1e-6f);
    }
  std::vector<float> out(kTaxels);
  std::vector<float> column;
  for (std::size_t k = 0; k < kTaxels; ++k) {
    column.assign(z.begin() + static_cast<long>(k * rows), z.begin() + static_cast<long>((k + 1) * rows));
    // A quantile of 1.2 is raised to 1.5 and gives 2.0, while 3.0 gives 3.5.
    out[k] = std::max(quantile99(column), 1.5f) + 0.5f;
  }
  return out;
}

std::vector<std::uint8_t> valid_taxels(const TrainMatrices& data) {
  std::vector<std::uint8_t> valid(kTaxels, 1);
  for (std::size_t k = 0; k < kTaxels; ++k) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (std::size_t r = 0; r < data.rows; ++r) {
      const std::size_t i = r * kTaxels + k;
      if (data.m[i] < 0.5f) {
        valid[k] = 0;
        break;
      }
      const float y = data.y[i];
      lo = std::min(lo, y);
      hi = std::max(hi, y);
    }
    // Written as a negation so that a NaN range, or the -inf left by zero rows, also marks the
    // taxel invalid.
    if (valid[k] != 0 && !(hi - lo >= 0.01f)) valid[k] = 0;
  }
  return valid;
}

std::vector<float> bias_offsets(const TrainMatrices& data, std::span<const float> mu,
                                std::span<const std::uint8_t> valid) {
  std::vector<double> sum(kTaxels, 0.0);
  std::vector<std::size_t> count(kTaxels, 0);
  for (std::size_t r = 0; r < data.rows; ++r)
    for (std::size_t k = 0; k < kTaxels; ++k) {
      const std::size_t i = r * kTaxels + k;
      const float y = data.y[i];
      if (valid[k] == 0 || !std::isfinite(y) || y < 0.0f) continue;
      const float m = std::isfinite(mu[i]) ? std::clamp(mu[i], -2.0f, 2.0f) : 0.0f;
      // Clamping bounds what one outlier row adds: y = 5 with mu = 1 adds 2, not 4.
      sum[k] += std::clamp(y - m, -2.0f, 2.0f);
      ++count[k];
    }
  std::vector<float> out(kTaxels, 0.0f);
  for (std::size_t k = 0; k < kTaxels; ++k)
    if (count[k] != 0) out[k] = static_cast<float>(sum[k] / static_cast<double>(count[k]));
  return out;
}

}  // namespace kivo_tactile_calibrator
