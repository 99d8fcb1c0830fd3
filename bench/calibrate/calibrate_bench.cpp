// The per-frame work of a hand-model calibration: one EMF frame through the
// stability window, the pose's constraints and the diagnostics of a progress
// record; beside it, the postcard decode of the same frame as it arrives.
#include <benchmark/benchmark.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/executors/calibrate/collector.hpp"
#include "kivo_sdk/executors/calibrate/poses.hpp"
#include "kivo_sdk/executors/calibrate/stability.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"

namespace {

using namespace kivo_sdk::executors::calibrate;
using kivo_sdk::execute::feedback::ExecuteFeedback;

EmfPoseArray frame_of_pose(const char* pose) {
  std::mt19937 rng(1);
  return testing::pose_frame(pose, {.sigma = 0.001, .rng = &rng});
}

// Window, constraints and diagnostics of flat_open (four fingers, three
// ranges each: the largest diagnostic record of the table).
void BM_FrameThroughWindowConstraintsDiagnostics(benchmark::State& state) {
  const auto frame = frame_of_pose("flat_open");
  const auto& constraints = find_calibration_pose("flat_open")->constraints;
  StabilityWindow window(kStabilityWindowFrames, kStabilityThreshold);
  for (std::size_t i = 0; i < kStabilityWindowFrames; ++i) window.push(emf_positions(frame));
  for (auto _ : state) {
    const bool stable = window.push(emf_positions(frame));
    const bool ok = evaluate_pose_constraints(constraints, frame, false);
    auto record = diagnostic_metrics(ExecuteFeedback("calibrate")
                                         .with_str("state", "waiting_stable")
                                         .with_bool("variance_ok", stable)
                                         .with_bool("constraints_ok", ok),
                                     constraints, frame, false);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_FrameThroughWindowConstraintsDiagnostics);

void BM_WindowPush(benchmark::State& state) {
  const auto frame = frame_of_pose("flat_open");
  StabilityWindow window(kStabilityWindowFrames, kStabilityThreshold);
  for (auto _ : state) benchmark::DoNotOptimize(window.push(emf_positions(frame)));
}
BENCHMARK(BM_WindowPush);

void BM_Constraints(benchmark::State& state) {
  const auto frame = frame_of_pose("flat_open");
  const auto& constraints = find_calibration_pose("flat_open")->constraints;
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_pose_constraints(constraints, frame, false));
}
BENCHMARK(BM_Constraints);

void BM_Diagnostics(benchmark::State& state) {
  const auto frame = frame_of_pose("flat_open");
  const auto& constraints = find_calibration_pose("flat_open")->constraints;
  for (auto _ : state)
    benchmark::DoNotOptimize(diagnostic_metrics(ExecuteFeedback("calibrate"), constraints, frame, false));
}
BENCHMARK(BM_Diagnostics);

// Reference: decoding the frame off the wire.
void BM_FramePostcardDecode(benchmark::State& state) {
  const auto bytes = kivo_core::codec::encode_postcard(frame_of_pose("flat_open"));
  for (auto _ : state) {
    auto decoded = kivo_core::codec::decode_postcard<EmfPoseArray>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_FramePostcardDecode);

}  // namespace
