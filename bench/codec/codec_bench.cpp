// Compact binary decode and encode of the hot stream records, and the JSON
// text writer on a full tactile frame.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"

namespace {

using namespace kivo_core::schemas;
using kivo_core::codec::decode_postcard;
using kivo_core::codec::encode_json_append;
using kivo_core::codec::encode_postcard;

// The generator is seeded with a constant, so each call returns the same 744 pressures and the
// decode, encode and JSON benchmarks of this frame work on equal data.
TactileFrame tactile_frame() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pressure(0.0f, 40.0f);
  TactileFrame f{{123456, 1700000000123456ull, "tactile"}, {}};
  f.data.resize(744);
  for (auto& v : f.data) v = pressure(rng);
  return f;
}

ImuData imu_data() {
  ImuData d;
  d.header = {98765, 1700000000123456ull, "imu_index"};
  d.orientation = {0.01, -0.7, 0.02, 0.71};
  d.angular_velocity = {0.1, -0.25, 3.5};
  d.linear_acceleration = {0.3, 9.79, -0.12};
  // Indices 0, 4 and 8 pass the i % 4 test, which is the diagonal of a 3 × 3 matrix laid out in
  // nine elements; the other six stay 0.
  for (int i = 0; i < 9; ++i) {
    d.orientation_covariance[i] = i % 4 == 0 ? 1e-4 : 0.0;
    d.angular_velocity_covariance[i] = i % 4 == 0 ? 2e-5 : 0.0;
    d.linear_acceleration_covariance[i] = i % 4 == 0 ? 3e-3 : 0.0;
  }
  return d;
}

RealtimeStreamFrame realtime_frame() {
  RealtimeStreamFrame f{{4242, 1700000000123456ull, "hand"}, 20, {}};
  for (std::uint8_t j = 0; j < 20; ++j) {
    // The first field runs from 1 to 20 while j starts at 0, and only the fourth joint (j == 3)
    // gets a nonzero last field. The casts are needed because both expressions are int, which
    // braces would refuse to narrow.
    f.joints.push_back({static_cast<std::uint8_t>(j + 1), 0x8001u, 0.5f * j, -0.1f, 0.02f, 1.25f, 24.1f, 41.5f,
                        static_cast<std::uint16_t>(j == 3 ? 0x2104 : 0)});
  }
  return f;
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
  // Encoded once before the loop, so that the timing covers the decode and the destruction of its
  // result but not the encode.
  const auto bytes = encode_postcard(value);
  for (auto _ : state) {
    auto r = decode_postcard<T>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

template <class T>
void encode_bench(benchmark::State& state, const T& value) {
  // Carries the encoded size out of the loop, where `bytes` is destroyed in each iteration; the
  // value never changes, so the last size stands for all of them.
  std::size_t n = 0;
  for (auto _ : state) {
    auto bytes = encode_postcard(value);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_TactileFrame_PostcardDecode(benchmark::State& s) { decode_bench(s, tactile_frame()); }
void BM_TactileFrame_PostcardEncode(benchmark::State& s) { encode_bench(s, tactile_frame()); }
void BM_ImuData_PostcardDecode(benchmark::State& s) { decode_bench(s, imu_data()); }
void BM_ImuData_PostcardEncode(benchmark::State& s) { encode_bench(s, imu_data()); }
void BM_RealtimeStreamFrame_PostcardDecode(benchmark::State& s) { decode_bench(s, realtime_frame()); }
void BM_RealtimeStreamFrame_PostcardEncode(benchmark::State& s) { encode_bench(s, realtime_frame()); }

// The recorder's path: one JSON text per message into a reused buffer.
void BM_TactileFrame_JsonWrite(benchmark::State& state) {
  const TactileFrame f = tactile_frame();
  std::string out;
  for (auto _ : state) {
    // encode_json_append adds to the string, so without clear() the text would grow with each
    // iteration. clear() keeps the capacity, and what remains after the loop is one message, whose
    // size the byte count uses.
    out.clear();
    encode_json_append(f, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// The same frame three ways in each iteration, the order rotating: our JSON
// text, nlohmann::json built from the frame and dumped, and std::to_chars of
// the floats alone (no layout, no separators). `ratio` is ours / nlohmann,
// `to_chars_ratio` the floats alone / nlohmann; the times are per frame.
void BM_TactileFrame_JsonWriteVsNlohmann(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const TactileFrame f = tactile_frame();
  std::string ours;
  std::string theirs;
  // 32 characters per float is more than the shortest form of a float takes (about 15 at most), so
  // to_chars can't run out of room and its error code isn't looked at.
  std::vector<char> floats(f.data.size() * 32);
  // The order is fixed by the us() calls below: index 0 is our writer, 1 is nlohmann, 2 is the
  // bare floats.
  const std::array<std::function<void()>, 3> cases = {
      [&] {
        ours.clear();
        encode_json_append(f, ours);
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        // Building the tree is timed along with the dump. nlohmann holds numbers as double, so a
        // float is printed with the digits of its double value (0.1f as 0.10000000149011612), more
        // than to_chars writes for the float itself.
        nlohmann::json j = {
            {"header",
             {{"seq", f.header.seq}, {"timestamp_us", f.header.timestamp_us}, {"frame_id", f.header.frame_id}}},
            {"data", f.data}};
        theirs = j.dump();
        benchmark::DoNotOptimize(theirs.data());
      },
      [&] {
        char* o = floats.data();
        char* const end = o + floats.size();
        for (const float v : f.data) o = std::to_chars(o, end, v).ptr;
        benchmark::DoNotOptimize(o);
        // DoNotOptimize above covers only the end pointer; this makes the compiler treat the
        // characters in the buffer as read.
        benchmark::ClobberMemory();
      },
  };
  std::array<Clock::duration, 3> spent{};
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // With `first` going 0, 1, 2 the orders are 0-1-2, 1-2-0 and 2-0-1, so over three iterations
      // each case runs once in each position and none gains from what ran before it.
      const std::size_t c = (first + k) % cases.size();
      const auto t0 = Clock::now();
      cases[c]();
      spent[c] += Clock::now() - t0;
    }
    first = (first + 1) % cases.size();
  }
  // The benchmark's own time column covers all three cases together, so the time per case has to
  // come from these sums, divided by the number of frames.
  auto us = [&](std::size_t c) {
    return std::chrono::duration<double, std::micro>(spent[c]).count() / static_cast<double>(state.iterations());
  };
  state.counters["ours_us"] = us(0);
  state.counters["nlohmann_us"] = us(1);
  state.counters["to_chars_us"] = us(2);
  // Below 1 means that our writer took less time than nlohmann.
  state.counters["ratio"] = us(0) / us(1);
  state.counters["to_chars_ratio"] = us(2) / us(1);
  state.SetLabel(std::to_string(ours.size()) + " B ours, " + std::to_string(theirs.size()) + " B nlohmann");
}

BENCHMARK(BM_TactileFrame_PostcardDecode);
BENCHMARK(BM_TactileFrame_PostcardEncode);
BENCHMARK(BM_ImuData_PostcardDecode);
BENCHMARK(BM_ImuData_PostcardEncode);
BENCHMARK(BM_RealtimeStreamFrame_PostcardDecode);
BENCHMARK(BM_RealtimeStreamFrame_PostcardEncode);
BENCHMARK(BM_TactileFrame_JsonWrite);
BENCHMARK(BM_TactileFrame_JsonWriteVsNlohmann);

}  // namespace
