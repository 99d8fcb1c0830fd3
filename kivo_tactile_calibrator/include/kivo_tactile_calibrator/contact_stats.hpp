// What inference needs of a trained network beside its weights, per taxel:
// the detection threshold (in units of the predicted scatter), whether the
// taxel is usable, and its bias. Computed over every row of the training
// matrices with the inference pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/train_data.hpp"

namespace kivo_tactile_calibrator {

inline constexpr float kThresholdQuantile = 0.99f;

// The 0.99 quantile of the values with linear interpolation:
// pos = (n - 1) 0.99 in f32, between v[floor(pos)] and the next. The values
// are sorted here, a NaN after every number. 0 for no values.
float quantile99(std::vector<float>& values);

// Each taxel's threshold: max(q, 1.5) + 0.5 for q the 0.99 quantile of
// z = max(y - mu, 0) / max(sigma, 1e-6) over its rows (row-major mu, sigma).
std::vector<float> z_thresholds(const TrainMatrices& data, std::span<const float> mu, std::span<const float> sigma);

// 1 for a taxel with a reading in every row whose readings spread by at
// least 0.01, else 0.
std::vector<std::uint8_t> valid_taxels(const TrainMatrices& data);

// The mean of clamp(y - m, -2, 2), m = clamp(mu, -2, 2) (0 when mu is not
// finite), over a valid taxel's rows whose y is finite and not below 0; 0
// for a taxel without such rows.
std::vector<float> bias_offsets(const TrainMatrices& data, std::span<const float> mu,
                                std::span<const std::uint8_t> valid);

}  // namespace kivo_tactile_calibrator
