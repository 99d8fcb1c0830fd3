// The messages the recording benchmarks write: 32 MiB of distinct ImuData or
// TactileFrame JSON, each with its own counters and readings as a device's
// would have, and the directory they write to (KIVO_BENCH_DIR, default the
// system's temporary one).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kivo_core/codec/json.hpp"

namespace kivo_bench_recording {

namespace fs = std::filesystem;
using namespace kivo_core::schemas;

inline constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;
inline constexpr std::size_t kBytesPerRun = 32 * 1024 * 1024;  // message bytes of a recording

inline fs::path bench_dir() {
  const char* env = std::getenv("KIVO_BENCH_DIR");
  fs::path dir = env != nullptr ? fs::path(env) : fs::temp_directory_path() / "kivo_recording_bench";
  fs::create_directories(dir);
  return dir;
}

// Messages of one type, kBytesPerRun of them, each with its own counters and
// readings as a device's would have.
inline std::vector<std::string> imu_messages() {
  std::vector<std::string> out;
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (std::size_t i = 0, bytes = 0; bytes < kBytesPerRun; ++i) {
    ImuData d;
    d.header = {static_cast<std::uint32_t>(i), 1700000000123456ull + i * 1000, "imu_index"};
    d.orientation = {0.01 + noise(rng), -0.7 + noise(rng), 0.02 + noise(rng), 0.71 + noise(rng)};
    d.angular_velocity = {noise(rng), noise(rng), 3.5 + noise(rng)};
    d.linear_acceleration = {noise(rng), 9.79 + noise(rng), noise(rng)};
    out.push_back(kivo_core::codec::encode_json(d));
    bytes += out.back().size();
  }
  return out;
}

inline std::vector<std::string> tactile_messages() {
  std::vector<std::string> out;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> pressure(0.0f, 40.0f);
  for (std::size_t i = 0, bytes = 0; bytes < kBytesPerRun; ++i) {
    TactileFrame f{{static_cast<std::uint32_t>(i), 1700000000123456ull + i * 10000, "tactile"}, {}};
    f.data.resize(744);
    for (auto& v : f.data) v = pressure(rng);
    out.push_back(kivo_core::codec::encode_json(f));
    bytes += out.back().size();
  }
  return out;
}

inline const std::vector<std::string>& messages(int kind) {
  static const std::vector<std::string> imu = imu_messages();
  static const std::vector<std::string> tactile = tactile_messages();
  return kind == 0 ? imu : tactile;
}

inline const char* kind_name(int kind) { return kind == 0 ? "ImuData" : "TactileFrame"; }

inline std::size_t bytes_of(const std::vector<std::string>& m) {
  std::size_t n = 0;
  for (const auto& s : m) n += s.size();
  return n;
}

inline void report(benchmark::State& state, std::size_t messages_per_run, std::size_t bytes_per_run) {
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages_per_run) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_run * state.iterations()));
}

}  // namespace kivo_bench_recording
