// One frame of the hand_joint_angles task around the IK: decode the EMF pose
// array, the hand solver's checks and assembly, the snapshot, the joint-angle
// cache, encode. The IK is a constant double, measured alone beside it; the
// calibration solver's IK on the built-in model gives the whole cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"
#include "kivo_sdk/params/param_definitions.hpp"

namespace {

using kivo_core::codec::decode_postcard;
using kivo_core::codec::encode_postcard;
using kivo_core::schemas::EmfPoseArray;
namespace hs = kivo_sdk::algorithms::hand_solver;
namespace hja = kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles;

// Answers every frame with the same mid-range angles.
class ConstantIk final : public hs::IkBackend {
 public:
  kivo::Result<kivo::Unit, std::string> attach_parallel_pool() override { return kivo::Unit{}; }
  // Angles and quality are constants, but each pose's position is copied into the four frames of
  // the same index, so frames[2][0] to frames[2][3] all hold poses[2].position.
  hs::IkFrameResult solve(std::span<const hs::IkEmfPose, 5> poses) override {
    hs::IkFrameResult r;
    r.joint_angles.fill(0.1);
    r.quality.fill(0.8);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t l = 0; l < 4; ++l) r.frames[f][l].position = poses[f].position;
    }
    return r;
  }
};

// The factory stays in force until set_ik_factory is called again, so the caller has to clear it
// after building its task.
void use_constant_ik() {
  hs::set_ik_factory([](std::string_view) -> kivo::Result<std::unique_ptr<hs::IkBackend>, std::string> {
    // Converted to the base pointer first, so that the Result is built from exactly its value
    // type.
    return std::unique_ptr<hs::IkBackend>(std::make_unique<ConstantIk>());
  });
}

// Only the header depends on seq: seq 3 gives timestamp 3000, while the five poses stay the same,
// with x running from 0.05 to 0.09.
std::vector<std::uint8_t> frame_bytes(std::uint32_t seq) {
  EmfPoseArray a;
  a.header = {seq, 1000ull * seq, "r_hand_emf_tx"};
  for (int f = 0; f < 5; ++f) {
    kivo_core::schemas::EmfPose p;
    p.pose.position = {0.05f + 0.01f * static_cast<float>(f), 0.08f, -0.02f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = 0.9f;
    a.poses.push_back(p);
  }
  return encode_postcard(a);
}

// The inputs are encoded before the loop, so their cost is not timed. The index wraps, so
// iteration 256 decodes frame 0 again and the sequence number drops from 255 to 0.
void run_frames(benchmark::State& state, hja::JointAnglesTask& task) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 256; ++i) frames.push_back(frame_bytes(i));
  std::size_t i = 0;
  for (auto _ : state) {
    auto in = decode_postcard<EmfPoseArray>(frames[i++ % frames.size()]);
    auto angles = task.on_frame(in.value());
    auto out = encode_postcard(*angles);
    benchmark::DoNotOptimize(out);
  }
}

void BM_HandJointAnglesIkDoubleAlone(benchmark::State& state) {
  ConstantIk ik;
  std::array<hs::IkEmfPose, 5> poses{};
  for (auto _ : state) {
    // ConstantIk is final and its type is known here, so the compiler may inline this call; the
    // factory hands the task an IkBackend pointer instead.
    auto r = ik.solve(poses);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HandJointAnglesIkDoubleAlone);

void BM_HandJointAnglesFrameIkDouble(benchmark::State& state) {
  use_constant_ik();
  auto task = hja::JointAnglesTask::build(
      kivo_sdk::params::SdkParamStore::unbound("BENCH-HJA-1", kivo_sdk::params::kGloveDeviceClass),
      kivo_sdk::Handedness::Right);
  // Cleared before the result is checked, so that the early return below does not leave the double
  // installed for the next case either.
  hs::set_ik_factory({});
  if (!task.ok()) {
    state.SkipWithError("hand solver");
    return;
  }
  run_frames(state, task.value());
  task.value().finish();
}
BENCHMARK(BM_HandJointAnglesFrameIkDouble);

// Installs no factory and so relies on the case above having cleared its own. Both cases share
// run_frames, so the difference between their times is mainly the cost of the IK.
void BM_HandJointAnglesFrameCaliberIk(benchmark::State& state) {
  auto task = hja::JointAnglesTask::build(
      kivo_sdk::params::SdkParamStore::unbound("BENCH-HJA-2", kivo_sdk::params::kGloveDeviceClass),
      kivo_sdk::Handedness::Right);
  if (!task.ok()) {
    state.SkipWithError("hand solver");
    return;
  }
  run_frames(state, task.value());
  task.value().finish();
}
BENCHMARK(BM_HandJointAnglesFrameCaliberIk);

}  // namespace
