// The training matrices of a run: the rows of the kept bags' frames (joint
// angles and velocities, readings and their mask), the inputs' normalisation
// and the split into training and validation rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_tactile_calibrator/train_rng.hpp"

namespace kivo_tactile_calibrator {

inline constexpr std::size_t kTrainInputs = 2 * kJoints;  // 40

// Row-major: x rows x 40, y and m rows x 744.
struct TrainMatrices {
  std::size_t rows = 0;
  std::vector<float> x;  // 20 joint angles, then 20 joint velocities
  std::vector<float> y;  // readings, NaN as 0
  std::vector<float> m;  // 1 where the reading is a number, else 0
};

// True for a bag that the filters keep (a filter absent keeps everything).
bool bag_kept(const CalibrationBag& bag, const std::optional<std::string>& hand_side,
              const std::optional<std::string>& pose);

// The rows of the bags in order (the bags are valid). Velocities are zero
// for a bag's first frame, else the difference over dt (over 1 s when dt is
// not above 1 us), in f64, rounded to f32.
TrainMatrices build_train_matrices(std::span<const CalibrationBag* const> bags);

struct Normalisation {
  std::vector<double> mean, std;  // 40 each
};

// Per column over all rows, in f64: the mean and sqrt(variance) + 1e-8, at
// least 0.001; the columns of x are then standardised in f32.
Normalisation normalise_inputs(TrainMatrices& data);

struct TrainSplit {
  std::vector<std::uint32_t> train, val;  // row indices, in shuffled order
};

// The rows shuffled by `rng`; the first round(0.1 T) (at least 1) validate.
TrainSplit split_rows(std::size_t rows, TrainRng& rng);

}  // namespace kivo_tactile_calibrator
