// The training run's pseudo-random numbers, the same on every standard
// library: xoshiro256** seeded through SplitMix64, an unbiased integer draw
// (Lemire's multiply-and-reject), uniform and normal floats. One generator
// orders the rows (split and batches); another draws initial weights,
// dropout masks and input noise.
#pragma once

#include <cstdint>
#include <span>

namespace kivo_tactile_calibrator {

class TrainRng {
 public:
  explicit TrainRng(std::uint64_t seed);

  std::uint64_t next_u64();
  // Uniform in 0..bound (inclusive), without bias.
  std::uint64_t uniform_to(std::uint64_t bound);
  // Uniform in [0, 1) with 24 random bits.
  float uniform01();
  // Uniform in [lo, hi).
  float uniform(float lo, float hi);
  // Standard normal (Box-Muller; the second value is kept for the next call).
  float normal();

  // Fisher-Yates from the last index down: index i swaps with a uniform
  // index in 0..i.
  void shuffle(std::span<std::uint32_t> values);

 private:
  std::uint64_t s_[4];
  bool has_spare_ = false;
  float spare_ = 0.0f;
};

}  // namespace kivo_tactile_calibrator
