// The fusion stage of hand_joint_angles for five fingers, one EMF frame per
// iteration (EMF frames arrive about every 8 ms): the fingers' filters are
// stepped with four IMU samples between frames (not timed), and the EMF
// confidence alternates one second trusted with one second lost, so that
// the lost half runs the filter-following paths and the thumb's
// Gauss-Newton solve. Each frame's time is measured on its own; the counters
// give its median and 99th percentile in microseconds. Beside it the thumb
// solve alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/handlers/hand_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/params/param_definitions.hpp"

namespace {

namespace schemas = kivo_core::schemas;
namespace ff = kivo_sdk::algorithms::finger_fusion;
namespace handlers = kivo_sdk::devices::kivo_glove::handlers;
namespace model = kivo_sdk::devices::kivo_glove::model;
using kivo_sdk::Handedness;
using kivo_sdk::algorithms::hand_solver::HandSolution;

schemas::EmfPoseArray emf_frame(std::uint32_t seq, float confidence) {
  schemas::EmfPoseArray a;
  a.header.seq = seq;
  // 8000 µs per frame agrees with the 0.008 s step of the benchmark loop. The ull suffix makes the
  // product 64 bits wide; in 32 bits it would wrap after frame 536870.
  a.header.timestamp_us = 8000ull * seq;
  a.header.frame_id = "r_hand_emf_tx";
  for (int f = 0; f < 5; ++f) {
    schemas::EmfPose p;
    p.pose.position = {0.02f * static_cast<float>(f), 0.01f, -0.05f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = confidence;
    a.poses.push_back(p);
  }
  return a;
}

HandSolution solution_for(const schemas::EmfPoseArray& e, double phase) {
  HandSolution s;
  s.header = e.header;
  s.joints[0].pose = schemas::Pose::identity();
  for (std::size_t k = 0; k < 5; ++k) {
    // Only the thumb (k == 0) gets a fifth angle; for the other fingers it is 0. The angles swing
    // between 0.1 and 0.3.
    for (std::size_t i = 0; i < 5; ++i)
      s.fingers[k].angles[i] = (k == 0 || i < 4) ? 0.2 + 0.1 * std::sin(phase + static_cast<double>(i)) : 0.0;
    s.fingers[k].confidence = 0.8;
    const std::array<float, 4> z{0.0f, -0.045f, -0.075f, -0.097f};
    // Joint 0 is set on its own above, and finger k takes the four joints from 1 + 4k to 4 + 4k:
    // the middle finger (k = 2) has 9 to 12, and its tip is a copy of joint 12.
    for (std::size_t i = 0; i < 4; ++i) {
      s.joints[1 + 4 * k + i].name = kivo_sdk::algorithms::hand_solver::kSkeletonJointNames[1 + 4 * k + i];
      s.joints[1 + 4 * k + i].pose.position = {0.02f * static_cast<float>(k), 0.01f, z[i]};
      s.joints[1 + 4 * k + i].pose.orientation = {0, 0, 0, 1};
    }
    s.tips[k] = s.joints[4 + 4 * k].pose;
  }
  return s;
}

void BM_FusionStageFiveFingers(benchmark::State& state) {
  const std::string sn = "BENCH-FUSION";
  auto store = kivo_sdk::params::SdkParamStore::unbound(sn, kivo_sdk::params::kGloveDeviceClass);
  handlers::hand_fusion::HandFusion fusion(store, Handedness::Right);
  std::vector<std::shared_ptr<model::KfSharedState>> filters;
  for (const char* f : {"thumb", "index", "middle", "ring", "pinky"})
    filters.push_back(model::KfSharedState::get_or_create(*store, Handedness::Right, f));
  std::vector<double> us;
  // Room for 65536 samples, more than the 20000 iterations registered below, so the vector doesn't
  // reallocate during the run.
  us.reserve(1 << 16);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    const double t = 0.008 * seq;
    for (int step = 0; step < 4; ++step) {
      // The tilt follows 0.3·sin(2t), and the rate of 0.6·cos(2t) passed to step_imu is its
      // derivative, so the gravity direction and the angular rate describe the same motion.
      const double a = 0.3 * std::sin(2 * t + 0.002 * step);
      for (const auto& f : filters) {
        // Held for one finger's samples at a time and released at the end of each pass, so no
        // filter is still locked here when fusion.run() starts.
        std::lock_guard lock(f->mu);
        f->filter.feed_palm({0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0});
        f->filter.step_imu({0.0, 9.80665 * std::sin(a), 9.80665 * std::cos(a)}, {0.6 * std::cos(2 * t), 0.0, 0.0});
      }
    }
    // 125 frames of 8 ms are one second. seq starts at 1, so frames 1 to 124 are trusted, 125 to
    // 249 lost, and so on.
    const bool trusted = (seq / 125) % 2 == 0;
    const schemas::EmfPoseArray e = emf_frame(seq, trusted ? 0.95f : 0.3f);
    const HandSolution s = solution_for(e, t);
    const schemas::HandJointAngles angles;
    // Only the run() call lies between the two clock reads; SetIterationTime together with
    // UseManualTime below makes that the reported time.
    const auto t0 = std::chrono::steady_clock::now();
    fusion.run(handlers::hand_joint_angles::FusionFrame{e, s, angles});
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  // The percentiles are read by position, so the samples have to be in order: of 20000, the median
  // is at index 10000 and the 99th percentile at 19800.
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
  // Both calls drop what is held under this serial number, so that a repeat of the benchmark,
  // which uses the same one, doesn't start from the state of the last run.
  handlers::synthesized_outputs().remove(sn);
  model::KfSharedState::remove_serial(sn);
}
// 20000 frames of 8 ms stand for 160 s of motion, about 80 s each of trusted and lost EMF.
BENCHMARK(BM_FusionStageFiveFingers)->UseManualTime()->Iterations(20000);

void BM_ThumbSolve(benchmark::State& state) {
  const ff::FingerGeometry g{ff::Vec3(0.02, -0.01, 0.0), {0.045, 0.032, 0.027}};
  const ff::Angles anchor{0.1, 0.3, -0.1, 0.4, 0.3};
  const ff::Angles f_anchor{0.5, 0.1, 0.6, 0.3, 0};
  ff::Angles f = f_anchor;
  // Moves one angle away from f_anchor, so that the solver is given two different sets.
  f[2] += 0.2;
  // Computed by forward kinematics from angles other than the anchor's, so the target is within
  // the finger's reach but the solve doesn't start on it.
  const ff::Vec3 target = ff::finger_fk(true, g, ff::Angles{0.35, 0.5, 0.05, 0.6, 0.4}).positions[3];
  for (auto _ : state) {
    auto r = ff::solve_thumb(g, true, anchor, f, f_anchor, target);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ThumbSolve);

}  // namespace
