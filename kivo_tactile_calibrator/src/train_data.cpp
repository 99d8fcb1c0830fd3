/*
 * Prepares recorded bags for training: one row per frame with joint angles, joint velocities,
 * pressures and a presence mask, all in flat row-major vectors. normalise_inputs then rescales the
 * inputs in place and returns the means and deviations it used, and split_rows deals row numbers
 * into validation and training sets.
 */
#include "kivo_tactile_calibrator/train_data.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kivo_tactile_calibrator {

// A filter that is not set accepts every bag; those that are set must all match.
bool bag_kept(const CalibrationBag& bag, const std::optional<std::string>& hand_side,
              const std::optional<std::string>& pose) {
  if (hand_side && *hand_side != bag.hand_side) return false;
  return !(pose && *pose != bag.pose);
}

TrainMatrices build_train_matrices(std::span<const CalibrationBag* const> bags) {
  TrainMatrices d;
  for (const CalibrationBag* b : bags) d.rows += b->frames;
  d.x.reserve(d.rows * kTrainInputs);
  d.y.reserve(d.rows * kTaxels);
  d.m.reserve(d.rows * kTaxels);
  for (const CalibrationBag* b : bags) {
    // Each bag must hold frames times kJoints angles, frames times kTaxels pressures and one time
    // per frame; nothing here checks it.
    for (std::size_t i = 0; i < b->frames; ++i) {
      const double* q = b->qpos.data() + i * kJoints;
      for (std::size_t j = 0; j < kJoints; ++j) d.x.push_back(static_cast<float>(q[j]));
      // The first frame of each bag has zero velocity, so no difference is taken across two
      // recordings.
      if (i == 0) {
        d.x.insert(d.x.end(), kJoints, 0.0f);
      } else {
        const double dt_raw = b->t[i] - b->t[i - 1];
        const double dt = dt_raw > 1e-6 ? dt_raw : 1.0;
        const double* previous = q - kJoints;
        for (std::size_t j = 0; j < kJoints; ++j) d.x.push_back(static_cast<float>((q[j] - previous[j]) / dt));
      }
      const float* p = b->pressure.data() + i * kTaxels;
      for (std::size_t k = 0; k < kTaxels; ++k) {
        // A NaN reading becomes target 0 with mask 0, which keeps it apart from a real zero with
        // mask 1.
        const bool present = !std::isnan(p[k]);
        d.y.push_back(present ? p[k] : 0.0f);
        d.m.push_back(present ? 1.0f : 0.0f);
      }
    }
  }
  return d;
}

// Needs at least one row, because both sums are divided by the row count.
Normalisation normalise_inputs(TrainMatrices& data) {
  Normalisation n;
  n.mean.assign(kTrainInputs, 0.0);
  n.std.assign(kTrainInputs, 0.0);
  const auto rows = static_cast<double>(data.rows);
  for (std::size_t r = 0; r < data.rows; ++r)
    for (std::size_t j = 0; j < kTrainInputs; ++j) n.mean[j] += data.x[r * kTrainInputs + j];
  for (double& v : n.mean) v /= rows;
  for (std::size_t r = 0; r < data.rows; ++r)
    for (std::size_t j = 0; j < kTrainInputs; ++j) {
      const double e = data.x[r * kTrainInputs + j] - n.mean[j];
      n.std[j] += e * e;
    }
  // A column that never changes gets 0.001, so the division below stays finite.
  for (double& v : n.std) v = std::max(std::sqrt(v / rows) + 1e-8, 0.001);
  for (std::size_t r = 0; r < data.rows; ++r)
    for (std::size_t j = 0; j < kTrainInputs; ++j) {
      float& x = data.x[r * kTrainInputs + j];
      x = (x - static_cast<float>(n.mean[j])) / static_cast<float>(n.std[j]);
    }
  return n;
}

TrainSplit split_rows(std::size_t rows, TrainRng& rng) {
  std::vector<std::uint32_t> order(rows);
  std::iota(order.begin(), order.end(), 0u);
  rng.shuffle(order);
  // A tenth of the rows, but at least one if there are any: 24 rows give 2, 4 rows give 1 and 0
  // rows give 0. A single row goes to validation and leaves training empty.
  const auto n_val = std::min<std::size_t>(rows, std::max<long>(1, std::lround(0.1 * static_cast<double>(rows))));
  TrainSplit s;
  s.val.assign(order.begin(), order.begin() + static_cast<long>(n_val));
  s.train.assign(order.begin() + static_cast<long>(n_val), order.end());
  return s;
}

}  // namespace kivo_tactile_calibrator
