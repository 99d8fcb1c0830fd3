// IMU-mount identification of one finger step: a 60 s recording at 200 Hz
// (the finger protocol, then the finger held still) with its EMF stream at
// 100 Hz, and the progress summary the executor runs on it twice a second.
#include <benchmark/benchmark.h>

#include "kivo_sdk/algorithms/kf_calib/identify.hpp"
#include "kivo_testing/sdk/imu_mount_recording.hpp"

namespace {

namespace gen = kivo_sdk::testing::imu_mount;
namespace kc = kivo_sdk::algorithms::kf_calib;

const gen::Recording& recording() {
  static const gen::Recording rec = [] {
    gen::FingerProtocol p = gen::FingerProtocol::standard();
    p.rest(60.0 - p.duration());
    gen::FingerSetup setup;
    setup.r_dh = gen::Mat3(Eigen::AngleAxisd(0.8, gen::Vec3(0.2, -0.6, 0.4).normalized()));
    setup.r_rx = gen::Mat3(Eigen::AngleAxisd(1.9, gen::Vec3(-0.3, 0.1, 0.9).normalized()));
    return gen::record_finger(p, setup);
  }();
  return rec;
}

void BM_IdentifyFinger60s(benchmark::State& state) {
  const gen::Recording& rec = recording();
  kc::IdentificationJob job;
  job.target = kc::MountTarget::Index;
  job.imu = rec.imu;
  job.emf = rec.emf;
  for (auto _ : state) {
    auto r = kc::identify_imu_mount(job);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["imu_samples"] = static_cast<double>(rec.imu.size());
}
BENCHMARK(BM_IdentifyFinger60s)->Unit(benchmark::kMillisecond);

void BM_SummarizeFinger60s(benchmark::State& state) {
  const gen::Recording& rec = recording();
  for (auto _ : state) benchmark::DoNotOptimize(kc::summarize_imu_recording(rec.imu));
}
BENCHMARK(BM_SummarizeFinger60s)->Unit(benchmark::kMillisecond);

}  // namespace
