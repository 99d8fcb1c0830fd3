// Calibration bags of 10,000 frames (31 MB) encoded and decoded (the decode
// validates every value), beside a plain copy of the same bytes into a new
// buffer: the floor of any encoder that hands out a fresh vector.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace {

using namespace kivo_tactile_calibrator;

constexpr std::uint32_t kFrames = 10'000;

const CalibrationBag& bag() {
  static const CalibrationBag b = [] {
    CalibrationBag out;
    out.pose = "claw_curl";
    out.hand_side = "left";
    out.recorded_at = "2026-05-14T08:15:30Z";
    out.frames = kFrames;
    out.t.resize(kFrames);
    out.qpos.resize(kFrames * kJoints);
    out.pressure.resize(kFrames * kTaxels);
    for (std::uint32_t i = 0; i < kFrames; ++i) out.t[i] = i * 0.01;
    for (std::size_t i = 0; i < out.qpos.size(); ++i) out.qpos[i] = std::sin(static_cast<double>(i) * 1e-3);
    for (std::size_t i = 0; i < out.pressure.size(); ++i) out.pressure[i] = static_cast<float>(i % 997) * 0.01f;
    return out;
  }();
  return b;
}

const std::vector<std::uint8_t>& encoded() {
  static const std::vector<std::uint8_t> bytes = encode_calibration_bag(bag());
  return bytes;
}

void BM_BagEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = encode_calibration_bag(bag());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_BagEncode)->Unit(benchmark::kMillisecond);

void BM_BagDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = decode_calibration_bag(encoded());
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_BagDecode)->Unit(benchmark::kMillisecond);

// The reference: the same bytes copied into a new vector.
void BM_CopyIntoNewBuffer(benchmark::State& state) {
  const auto& src = encoded();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(src.size());
    std::memcpy(copy.data(), src.data(), src.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyIntoNewBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
