// One "joint_diagnostics" frame of the second-generation hand as its task
// makes it: decode a realtime-stream frame of 20 joints, build the
// diagnostics frame with the communication figures of a cached snapshot,
// encode it and run the fault log over its entries. Beside it the codec work
// alone (decode the input, encode an output of the same size) as the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_frames.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/fault_log.hpp"

namespace {

namespace schemas = kivo_core::schemas;
using namespace kivo_sdk::devices;

std::vector<std::uint8_t> stream_frame(std::uint16_t joint4_code) {
  schemas::RealtimeStreamFrame f{};
  f.header.seq = 1234;
  f.header.timestamp_us = 987654321;
  f.header.frame_id = "hand2";
  f.num_joints = 20;
  for (std::uint8_t j = 0; j < 20; ++j) {
    schemas::RealtimeStreamEntry e{};
    e.nid = static_cast<std::uint8_t>(j + j / 4 + 1);
    e.status_word = 0x27;
    e.pos_rad_jnt_fb = 0.01f * j;
    e.vel_rad_s_jnt_fb = 0.1f;
    e.effort = 0.05f * j;
    e.current = 0.2f;
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 35.0f;
    e.error_code_current = j == 4 ? joint4_code : 0;
    f.joints.push_back(e);
  }
  return kivo_core::codec::encode_postcard(f);
}

kivo_hand_2::state::CommDiagSnapshot snapshot() {
  kivo_hand_2::state::CommDiagSnapshot s;
  s.diagnostics.emplace();
  s.last_good_get = std::chrono::steady_clock::now();
  s.stream_totals.received = 100000;
  s.window_loss = 12;
  return s;
}

// `changing`: joint 4 alternates between a fault and none, so that every
// frame logs a change (a line formatted with its catalogue texts).
void run(benchmark::State& state, bool changing) {
  const auto steady = std::make_shared<const std::vector<std::uint8_t>>(stream_frame(0));
  const auto faulty = std::make_shared<const std::vector<std::uint8_t>>(stream_frame(0x1003));
  const auto comm = std::make_shared<kivo_hand_2::state::CommDiagState>();
  comm->write_snapshot(snapshot());
  kivo_hand_2::state::JointFaultMemory memory;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto& input = (changing && (n++ & 1)) ? *faulty : *steady;
    auto frame = kivo_core::codec::decode_postcard<schemas::RealtimeStreamFrame>(input);
    const auto out = kivo_hand_2::handlers::joint_diagnostics_frame(frame.value(), comm->read_snapshot(),
                                                                    std::chrono::steady_clock::now());
    auto bytes = kivo_core::codec::encode_postcard(out);
    benchmark::DoNotOptimize(bytes.data());
    for (const auto& e : memory.observe(out.joints)) {
      auto line = kivo_hand_2::state::fault_line("HND2000000000001", e);
      benchmark::DoNotOptimize(line.text.data());
    }
  }
}

void BM_JointDiagnosticsFrame(benchmark::State& state) { run(state, false); }
void BM_JointDiagnosticsFrameFaultChange(benchmark::State& state) { run(state, true); }

void BM_CodecFloor(benchmark::State& state) {
  const auto input = stream_frame(0);
  const auto out = kivo_hand_2::handlers::joint_diagnostics_frame(
      kivo_core::codec::decode_postcard<schemas::RealtimeStreamFrame>(input).value(), snapshot(),
      std::chrono::steady_clock::now());
  for (auto _ : state) {
    auto frame = kivo_core::codec::decode_postcard<schemas::RealtimeStreamFrame>(input);
    benchmark::DoNotOptimize(frame);
    auto bytes = kivo_core::codec::encode_postcard(out);
    benchmark::DoNotOptimize(bytes.data());
  }
}

BENCHMARK(BM_JointDiagnosticsFrame);
BENCHMARK(BM_JointDiagnosticsFrameFaultChange);
BENCHMARK(BM_CodecFloor);

}  // namespace
