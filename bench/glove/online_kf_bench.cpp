// OnlineJointKf::step_imu on a moving finger with palm data (the seam
// estimator running), timed step by step for p50/p99; beside it the 9 × 9
// symmetric eigen-decomposition each step's sigma points rest on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "kivo_sdk/algorithms/online_kf.hpp"

namespace {

namespace alg = kivo_sdk::algorithms;
using Vec3 = alg::kf::Vec3;

struct Sample {
  Vec3 accel, gyro, palm_accel, palm_gyro;
};

// A finger flexing at 2 Hz about the distal frame's pitch axis under a level
// palm, with 0.01 rad/s gyro noise.
std::vector<Sample> flexing_finger(int steps, double dt) {
  // The fixed seed gives the same noise, and so the same samples, in every run.
  std::mt19937 rng(49);
  std::normal_distribution<double> n(0.0, 0.01);
  std::vector<Sample> out;
  out.reserve(static_cast<std::size_t>(steps));
  // An accelerometer at rest reads the reaction to gravity, which points up.
  const Vec3 up(0, 0, alg::kKfGravity);
  for (int i = 0; i < steps; ++i) {
    const double t = i * dt;
    // The flexion angle swings between 0.2 and 1.4 rad; at t = 0.125 s the sine is 1 and the angle
    // 1.4.
    const auto att = [](double tt) { return alg::distal_rotation(0.05, 0.8 + 0.6 * std::sin(4 * M_PI * tt)); };
    // The rotation from t to t + dt, seen in the finger's own frame; its axis times angle over dt
    // is the rate a gyro on the finger would read.
    const Eigen::AngleAxisd step(att(t).transpose() * att(t + dt));
    Sample s;
    s.gyro = step.axis() * step.angle() / dt + Vec3(n(rng), n(rng), n(rng));
    // Gravity alone, turned into the finger's frame; the acceleration of the motion itself is not
    // modelled.
    s.accel = att(t).transpose() * up;
    s.palm_gyro = Vec3(n(rng), n(rng), n(rng));
    s.palm_accel = up;
    out.push_back(s);
  }
  return out;
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value. With 200 values, p
// = 0.5 picks index 100; the clamp keeps p = 1 on the last one.
double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_OnlineKfStepImu(benchmark::State& state) {
  const auto samples = flexing_finger(5000, alg::OnlineJointKf::kDefaultDt);
  alg::OnlineJointKf kf;
  std::vector<double> us;
  us.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const Sample& s = samples[i++ % samples.size()];
    const auto t0 = std::chrono::steady_clock::now();
    kf.feed_palm(s.palm_accel, s.palm_gyro);
    kf.step_imu(s.accel, s.gyro);
    const auto t1 = std::chrono::steady_clock::now();
    // Stops recording at the reserved capacity, at least 1,048,576 timings, so the vector never
    // reallocates inside the loop. The push itself falls outside t0 to t1.
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(kf.x());
  state.counters["p50_us"] = percentile_us(us, 0.50);
  state.counters["p99_us"] = percentile_us(us, 0.99);
}
BENCHMARK(BM_OnlineKfStepImu);

void BM_SelfAdjointEigen9x9(benchmark::State& state) {
  Eigen::Matrix<double, 9, 9> a = Eigen::Matrix<double, 9, 9>::Random();
  // A product with its own transpose is symmetric with no negative eigenvalues; adding the
  // identity lifts them all to at least 1, as for a well-formed covariance.
  a = a * a.transpose() + Eigen::Matrix<double, 9, 9>::Identity();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> es;
  for (auto _ : state) {
    es.compute(a);
    benchmark::DoNotOptimize(es.eigenvalues());
  }
}
BENCHMARK(BM_SelfAdjointEigen9x9);

}  // namespace
