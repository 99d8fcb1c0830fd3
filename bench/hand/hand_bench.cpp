// The first-generation hand's receive path: one PDO feedback frame decoded
// (frame header, then the read_id 1 positions or read_id 2 records), with the
// heap allocations per frame counted, beside a plain copy of the same 80
// bytes of positions as the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "allocation_counter.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/frame/hand_frame.hpp"

namespace {

using namespace kivo_hand;

std::vector<std::uint8_t> pdo_frame(std::uint8_t read_id) {
  const std::size_t data = read_id == 1 ? kJointCount * 4 : kJointCount * 12;
  std::vector<std::uint8_t> payload(2 + data + 6, 0);
  payload[1] = read_id;
  for (std::size_t i = 2; i < 2 + data; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  return std::move(HandFrame::encode(HandFrame::kTypePdo, payload)).value();
}

void decode(benchmark::State& state, std::uint8_t read_id) {
  const auto frame = pdo_frame(read_id);
  std::int64_t sum = 0;
  const std::size_t before = kivo_bench::allocations();
  for (auto _ : state) {
    const auto decoded = HandFrame::decode(frame);
    const auto feedback = parse_pdo_feedback(decoded->payload);
    sum += std::visit(
        [](const auto& f) -> std::int64_t {
          if constexpr (requires { f.counts; }) return f.counts[7];
          else return f.joints[7].position;
        },
        feedback->data);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(kivo_bench::allocations() - before) /
                                                          static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_PdoPositionsDecode(benchmark::State& state) { decode(state, kPdoReadPositions); }
BENCHMARK(BM_PdoPositionsDecode);

void BM_PdoPositionEffortFaultsDecode(benchmark::State& state) { decode(state, kPdoReadPositionEffortFaults); }
BENCHMARK(BM_PdoPositionEffortFaultsDecode);

// The floor: the 80 bytes of positions copied out as they are.
void BM_PositionsMemcpy(benchmark::State& state) {
  const auto frame = pdo_frame(kPdoReadPositions);
  std::array<std::int32_t, kJointCount> counts{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    std::memcpy(counts.data(), frame.data() + HandFrame::kHeaderSize + 2, sizeof counts);
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PositionsMemcpy);

}  // namespace
