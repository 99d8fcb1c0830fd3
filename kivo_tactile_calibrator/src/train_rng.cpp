/*
 * A seeded generator, so one seed repeats the same integer sequence. splitmix64 fills the four
 * state words, next_u64 steps them as xoshiro256**, and the other draws are built on next_u64, so
 * the order of calls decides what each one gets.
 */
#include "kivo_tactile_calibrator/train_rng.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace kivo_tactile_calibrator {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

TrainRng::TrainRng(std::uint64_t seed) {
  // Each call advances the local seed, so the words differ and can't all be zero, a state that
  // would never change.
  for (std::uint64_t& s : s_) s = splitmix64(seed);
}

std::uint64_t TrainRng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// The bound is inclusive. The largest one is handled apart because bound + 1 would wrap to 0.
std::uint64_t TrainRng::uniform_to(std::uint64_t bound) {
  if (bound == UINT64_MAX) return next_u64();
  const std::uint64_t range = bound + 1;
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * range;
  auto low = static_cast<std::uint64_t>(m);
  if (low < range) {
    // This is 2^64 mod range; redrawing below it removes the bias. For range 10 it is 6, so low
    // values 0 to 5 are redrawn.
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

// The top 24 bits fit a float exactly, so the result stays below 1.
float TrainRng::uniform01() { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24f; }

float TrainRng::uniform(float lo, float hi) { return lo + (hi - lo) * uniform01(); }

float TrainRng::normal() {
  // Normals are made in pairs, so every second call draws nothing from the stream.
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // u1 in (0, 1] keeps the logarithm finite.
  const double u1 = (static_cast<double>(next_u64() >> 11) + 1.0) * 0x1.0p-53;
  const double u2 = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  spare_ = static_cast<float>(r * std::sin(a));
  has_spare_ = true;
  return static_cast<float>(r * std::cos(a));
}

void TrainRng::shuffle(std::span<std::uint32_t> values) {
  // The bound i is inclusive, so a value may stay in place; lists of zero or one value draw
  // nothing.
  for (std::size_t i = values.size(); i-- > 1;) std::swap(values[i], values[uniform_to(i)]);
}

}  // namespace kivo_tactile_calibrator
