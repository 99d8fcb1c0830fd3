// EmfSolver::solve of one five-channel frame (gain path, TX feedback
// present), beside the five 3 × 3 singular value decompositions alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "kivo_sdk/algorithms/emf_solver.hpp"

namespace {

namespace s = kivo_core::schemas;

// Five receivers at 5 to 9 cm, each with its own orientation: H = U · Σ · Vᵀ
// with Σ ∝ (2, 1, 1), written as amplitudes and 0-or-π phases.
s::EmfRawData five_channel_frame(std::vector<Eigen::Matrix3f>& fields) {
  s::EmfRawData raw;
  raw.header = {1, 1000, "emf"};
  for (int k = 0; k < 5; ++k) {
    const Eigen::Matrix3f u = Eigen::AngleAxisf(0.3f * k + 0.1f, Eigen::Vector3f(1, 2, 3).normalized()).matrix();
    const Eigen::Matrix3f v = Eigen::AngleAxisf(0.2f * k + 0.4f, Eigen::Vector3f(3, -1, 2).normalized()).matrix();
    // Distances are taken in millimetres, 50 to 90, and the field falls with their cube. √6 is the
    // norm of (2, 1, 1), so the matrix as a whole has norm r⁻³: for k = 0 that is 50⁻³ = 8e-6, and
    // c is about 3.3e-6.
    const float c = std::pow(1000.0f * (0.05f + 0.01f * k), -3.0f) / std::sqrt(6.0f);
    const Eigen::Matrix3f h = u * Eigen::Vector3f(2 * c, c, c).asDiagonal() * v.transpose();
    fields.push_back(h);
    // Row by row: i = 5 is row 1, column 2. Nine amplitudes and then nine phases make 18 values
    // per channel, and a negative element becomes its absolute value with phase π.
    for (int i = 0; i < 9; ++i) raw.data.push_back(std::abs(h(i / 3, i % 3)));
    for (int i = 0; i < 9; ++i) raw.data.push_back(h(i / 3, i % 3) < 0 ? 3.1415927f : 0.0f);
  }
  // The TX feedback follows the 5 × 18 = 90 channel values, three amplitudes of 1 and three phases
  // of 0, for 96 in all.
  raw.data.insert(raw.data.end(), {1, 1, 1, 0, 0, 0});
  return raw;
}

s::EmfCalibrationData unit_calibration() {
  s::EmfCalibrationData c;
  for (int k = 0; k < 5; ++k) c.channels.push_back({static_cast<std::uint8_t>(k), {1, 1, 1}, {1, 1, 1}, {}});
  return c;
}

void BM_EmfSolveFiveChannels(benchmark::State& state) {
  std::vector<Eigen::Matrix3f> fields;
  const s::EmfRawData raw = five_channel_frame(fields);
  kivo_sdk::algorithms::EmfSolver solver(unit_calibration());
  for (auto _ : state) {
    auto out = solver.solve(raw, "l_hand_emf_tx");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EmfSolveFiveChannels);

void BM_EmfFiveSvdsAlone(benchmark::State& state) {
  std::vector<Eigen::Matrix3f> fields;
  // Called only to fill `fields`, so that the decompositions run on the same matrices the solver's
  // frame is made from.
  five_channel_frame(fields);
  for (auto _ : state) {
    for (const auto& h : fields) {
      // The constructor does the whole decomposition, with both U and V.
      Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
      benchmark::DoNotOptimize(svd.singularValues());
    }
  }
}
BENCHMARK(BM_EmfFiveSvdsAlone);

}  // namespace
