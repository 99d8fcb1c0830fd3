// One training epoch of the contact model at T = 12,000 rows (10,800
// training rows in batches of 512, then the validation loss over 1,200 rows)
// on one core, beside the floor of any implementation over Eigen: the same
// epoch's float GEMMs alone (four forward and seven backward products per
// batch, the validation pass's four), without the element-wise work, the
// gathers or the optimiser. Counters: FLOP/s of the products and the
// process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <Eigen/Core>
#include <numeric>
#include <vector>

#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/mlp_fit.hpp"
#include "kivo_tactile_calibrator/train_rng.hpp"

namespace {

using namespace kivo_tactile_calibrator;

constexpr std::size_t kRows = 12'000;
constexpr std::size_t kTrainRows = 10'800;

// Multiply-adds of the products of one epoch, counted twice (FLOPs).
double epoch_flops() {
  const double per_row = 40.0 * 256 + 256.0 * 256 + 2.0 * 744 * 256;
  // Forward, then backward: input gradients (but for the first layer) and
  // weight gradients.
  const double train = kTrainRows * per_row * (1 + 2) - kTrainRows * 40.0 * 256;
  return 2.0 * (train + (kRows - kTrainRows) * per_row);
}

struct Data {
  std::vector<float> x, y, m;
  Data() : x(kRows * kStateDim), y(kRows * kModelTaxels), m(kRows * kModelTaxels, 1.0f) {
    TrainRng rng(5);
    for (float& v : x) v = rng.normal();
    for (float& v : y) v = rng.uniform(0.0f, 1.0f);
  }
};

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_TrainEpoch(benchmark::State& state) {
  static const Data data;
  TrainRng rng(0), noise(1);
  ContactMlp net = init_contact_mlp(noise);
  AdamW opt(net);
  std::vector<std::uint32_t> order(kTrainRows), val(kRows - kTrainRows);
  std::iota(order.begin(), order.end(), 0u);
  std::iota(val.begin(), val.end(), static_cast<std::uint32_t>(kTrainRows));
  const EpochData rows{data.x.data(), data.y.data(), data.m.data()};
  EpochBuffers buffers;
  for (auto _ : state) {
    rng.shuffle(order);
    benchmark::DoNotOptimize(train_epoch(net, opt, rows, order, 1e-3, noise, buffers));
    benchmark::DoNotOptimize(evaluate_loss(net, rows, val, buffers));
  }
  state.counters["FLOPS"] = benchmark::Counter(epoch_flops(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_TrainEpoch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_EpochGemmFloor(benchmark::State& state) {
  using M = Eigen::MatrixXf;
  const Eigen::Index b = 512, h = 256, in = 40, out = 744;
  const M w1 = M::Random(h, in), w2 = M::Random(h, h), wm = M::Random(out, h), ws = M::Random(out, h);
  const M x = M::Random(in, b);
  M h1(h, b), h2(h, b), mu(out, b), s(out, b), g1(h, in), g2(h, h), gm(out, h), gs(out, h), d2(h, b), d1(h, b);
  auto pass = [&](Eigen::Index n, bool backward) {
    h1.leftCols(n).noalias() = w1 * x.leftCols(n);
    h2.leftCols(n).noalias() = w2 * h1.leftCols(n);
    mu.leftCols(n).noalias() = wm * h2.leftCols(n);
    s.leftCols(n).noalias() = ws * h2.leftCols(n);
    if (!backward) return;
    gm.noalias() = mu.leftCols(n) * h2.leftCols(n).transpose();
    gs.noalias() = s.leftCols(n) * h2.leftCols(n).transpose();
    d2.leftCols(n).noalias() = wm.transpose() * mu.leftCols(n);
    d2.leftCols(n).noalias() += ws.transpose() * s.leftCols(n);
    g2.noalias() = d2.leftCols(n) * h1.leftCols(n).transpose();
    d1.leftCols(n).noalias() = w2.transpose() * d2.leftCols(n);
    g1.noalias() = d1.leftCols(n) * x.leftCols(n).transpose();
  };
  for (auto _ : state) {
    for (std::size_t start = 0; start < kTrainRows; start += 512)
      pass(static_cast<Eigen::Index>(std::min<std::size_t>(512, kTrainRows - start)), true);
    for (std::size_t start = kTrainRows; start < kRows; start += 512)
      pass(static_cast<Eigen::Index>(std::min<std::size_t>(512, kRows - start)), false);
    benchmark::DoNotOptimize(g1.data());
  }
  state.counters["FLOPS"] = benchmark::Counter(epoch_flops(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EpochGemmFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
