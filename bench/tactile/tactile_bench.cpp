// Calibration bags of 10,000 frames (31 MB) encoded and decoded (the decode
// validates every value), beside a plain copy of the same bytes into a new
// buffer: the floor of any encoder that hands out a fresh vector. The contact
// model per tactile frame: the residual and score (four float matrix-vector
// products, 456,704 multiply-adds) beside one bare Eigen GEMV of the two
// heads' size, one detector step, and the load of a published directory.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>

#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <filesystem>
#include <random>

#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_formats/tensorfile/safetensors.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/contact_detector.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_tactile_calibrator/residual.hpp"

namespace {

using namespace kivo_tactile_calibrator;

constexpr std::uint32_t kFrames = 10'000;

// Built on the first call and shared by the bag benchmarks. The values come from formulas instead
// of a random source, so each run encodes the same bag.
const CalibrationBag& bag() {
  static const CalibrationBag b = [] {
    CalibrationBag out;
    out.pose = "claw_curl";
    out.hand_side = "left";
    out.recorded_at = "2026-05-14T08:15:30Z";
    out.frames = kFrames;
    out.t.resize(kFrames);
    // Joints and taxels are flat arrays with one block per frame, so their lengths must stay
    // frames times the block size.
    out.qpos.resize(kFrames * kJoints);
    out.pressure.resize(kFrames * kTaxels);
    // Frames are 10 ms apart, so the times rise strictly from 0 to 99.99 s.
    for (std::uint32_t i = 0; i < kFrames; ++i) out.t[i] = i * 0.01;
    for (std::size_t i = 0; i < out.qpos.size(); ++i) out.qpos[i] = std::sin(static_cast<double>(i) * 1e-3);
    // The remainder runs from 0 to 996, which gives finite, non-negative pressures from 0 to 9.96.
    for (std::size_t i = 0; i < out.pressure.size(); ++i) out.pressure[i] = static_cast<float>(i % 997) * 0.01f;
    return out;
  }();
  return b;
}

// The input of the decode and copy benchmarks. Its size is also the byte count of all three bag
// benchmarks, which makes their throughputs comparable.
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
    // The vector zero-fills its storage before memcpy overwrites it, so this reference includes an
    // allocation, a fill and a copy.
    std::vector<std::uint8_t> copy(src.size());
    std::memcpy(copy.data(), src.data(), src.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyIntoNewBuffer)->Unit(benchmark::kMillisecond);

// A published model of random weights in a directory of the system's
// temporary folder (removed at exit).
struct BenchModel {
  std::filesystem::path dir;
  // Writes the weights as safetensors and the parameters as an npz, both in memory, then publishes
  // the two together into dir. The benchmarks can thus load the model through the ordinary
  // directory loader.
  BenchModel() {
    namespace ts = kivo_formats::tensorfile;
    // The process id keeps two benchmark processes running at once from sharing a directory, which
    // the destructor of either would delete.
    dir = std::filesystem::temp_directory_path() / ("kivo_tactile_bench_" + std::to_string(::getpid()));
    std::mt19937 gen(1234);
    std::normal_distribution<float> n(0.0f, 0.05f);
    // Weight shapes are outputs by inputs, and each layer's inputs must match the outputs before
    // it: 40 to 256 to 256, then two heads of 744. The multiply-adds are 256 * 40 + 256 * 256 + 2
    // * 744 * 256 = 456,704.
    const std::pair<const char*, std::vector<std::uint64_t>> shapes[] = {{"fc1.weight", {256, 40}},
                                                                         {"fc1.bias", {256}},
                                                                         {"fc2.weight", {256, 256}},
                                                                         {"fc2.bias", {256}},
                                                                         {"mu_head.weight", {744, 256}},
                                                                         {"mu_head.bias", {744}},
                                                                         {"log_sigma_head.weight", {744, 256}},
                                                                         {"log_sigma_head.bias", {744}}};
    std::vector<std::vector<float>> values;
    std::vector<ts::StTensorToWrite> tensors;
    for (const auto& [name, shape] : shapes) {
      std::size_t count = 1;
      for (auto d : shape) count *= d;
      values.emplace_back(count);
      for (float& v : values.back()) v = n(gen);
    }
    // A second loop, because the tensors hold spans into values and not copies: all buffers are in
    // place before the first span is taken, and values must live until the file is written. A 744
    // by 256 head has 190,464 floats, or 761,856 bytes.
    for (std::size_t i = 0; i < values.size(); ++i)
      tensors.push_back({shapes[i].first, ts::StDtype::F32, shapes[i].second,
                         std::span(reinterpret_cast<const std::uint8_t*>(values[i].data()), values[i].size() * 4)});
    const auto weights = ts::write_safetensors(tensors).value();
    auto w = ts::NpzWriter::in_memory();
    const std::vector<float> z(744, 1.0f), bias(744, 0.0f);
    const std::vector<std::uint8_t> mask(744, 1);
    // One entry for each of the 40 inputs of fc1. A mean of 0 with a deviation of 1 is the neutral
    // pair for standardising.
    const std::vector<double> mean(40, 0.0), sd(40, 1.0);
    const std::uint64_t taxels[] = {744}, state[] = {40};
    (void)write_npz(w, "z_threshold", taxels, std::span<const float>(z));
    (void)w.write_array("valid_mask", ts::NpyDtype::U8, taxels, mask);
    (void)write_npz(w, "state_mean", state, std::span<const double>(mean));
    (void)write_npz(w, "state_std", state, std::span<const double>(sd));
    (void)write_npz(w, "bias_offset", taxels, std::span<const float>(bias));
    (void)w.finish();
    // Taken after finish, since an npz is a zip archive and its directory comes at the end.
    const auto npz = w.take_bytes();
    (void)publish_contact_model(dir, weights, npz, Provenance{});
  }
  // Uses the error_code overload so that a failed removal is ignored; a filesystem exception
  // leaving a destructor would end the program.
  ~BenchModel() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The static is built on first use and destroyed at exit, so the directory outlasts every
// benchmark that loads from it.
const BenchModel& bench_model() {
  static const BenchModel m;
  return m;
}

void BM_ResidualAndDetectorPerFrame(benchmark::State& state) {
  auto model = load_contact_model_dir(bench_model().dir);
  // Loading can fail in two ways: an error, or a good result that holds no model. Both must be
  // ruled out before the double dereference below.
  if (!model.ok() || !model->has_value()) {
    state.SkipWithError("model load failed");
    return;
  }
  TactileResidualState residual(**model);
  TactileContactDetector detector((*model)->params);
  std::vector<float> p(744);
  std::vector<double> q(20);
  std::uint64_t t_us = 0;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i % 13) * 0.1f;
  for (auto _ : state) {
    // Time advances by 10,000 µs per iteration, as for frames at 100 Hz, and never repeats.
    t_us += 10'000;
    q[0] = static_cast<double>(t_us % 1000) * 1e-3;
    auto out = compute_tactile_residual(residual, p, std::span<const double>(q), t_us);
    auto map = detector.step(out->score);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_ResidualAndDetectorPerFrame)->Unit(benchmark::kMicrosecond);

void BM_DetectorStep(benchmark::State& state) {
  ContactNpzParams params = ContactNpzParams::fail_closed();
  params.z_threshold.assign(744, 1.0f);
  TactileContactDetector detector(params);
  std::vector<float> s(744);
  // The scores cycle through 0, 1.2, 2.4, 0.6 and 1.8, so taxels above and below the threshold of
  // 1.0 are mixed all along the frame.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i * 7) % 5) * 0.6f;
  for (auto _ : state) {
    auto map = detector.step(s);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_DetectorStep)->Unit(benchmark::kMicrosecond);

// The reference: the four products as bare Eigen float GEMVs.
void BM_EigenGemvReference(benchmark::State& state) {
  using M = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The same four shapes as the weights of the bench model, filled before timing starts. Biases
  // and everything between the layers are left out, so only the products are measured.
  const M w1 = M::Random(256, 40), w2 = M::Random(256, 256), wm = M::Random(744, 256), ws = M::Random(744, 256);
  const Eigen::VectorXf x = Eigen::VectorXf::Random(40);
  Eigen::VectorXf h1(256), h2(256), mu(744), s(744);
  for (auto _ : state) {
    // noalias lets Eigen write straight into the presized vector without a temporary. It is valid
    // because no product here reads the vector it writes.
    h1.noalias() = w1 * x;
    h2.noalias() = w2 * h1;
    mu.noalias() = wm * h2;
    s.noalias() = ws * h2;
    benchmark::DoNotOptimize(mu.data());
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_EigenGemvReference)->Unit(benchmark::kMicrosecond);

void BM_LoadPublishedDirectory(benchmark::State& state) {
  // Fetched before the loop so that creating and publishing the model is not timed.
  const auto& dir = bench_model().dir;
  for (auto _ : state) {
    auto model = load_contact_model_dir(dir);
    if (!model.ok()) state.SkipWithError("model load failed");
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_LoadPublishedDirectory)->Unit(benchmark::kMillisecond);

}  // namespace
