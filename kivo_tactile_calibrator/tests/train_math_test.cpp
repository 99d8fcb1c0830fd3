// The trainer's numeric pieces: the generator, the rows and their
// normalisation, the split, the learning rate, the initial network, the
// gradients against central differences, AdamW and the per-taxel statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kivo_tactile_calibrator/contact_stats.hpp"
#include "kivo_tactile_calibrator/contact_training.hpp"
#include "kivo_tactile_calibrator/mlp_fit.hpp"
#include "kivo_tactile_calibrator/train_data.hpp"
#include "kivo_tactile_calibrator/train_rng.hpp"
#include "synthetic_runs.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;

TEST(TrainRng, DrawsStayInRangeAndCoverIt) {
  TrainRng rng(0);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 7000; ++i) {
    const auto v = rng.uniform_to(6);
    ASSERT_LE(v, 6u);
    ++seen[v];
  }
  // Each of 7 values about 1000 times (binomial sd about 30).
  for (int c : seen) EXPECT_NEAR(c, 1000, 150);
  for (int i = 0; i < 1000; ++i) {
    const float u = rng.uniform01();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
  double sum = 0, sq = 0;
  for (int i = 0; i < 20000; ++i) {
    const double n = rng.normal();
    sum += n;
    sq += n * n;
  }
  EXPECT_NEAR(sum / 20000, 0.0, 0.03);
  EXPECT_NEAR(sq / 20000, 1.0, 0.04);
}

TEST(TrainRng, ShuffleIsASeededPermutation) {
  std::vector<std::uint32_t> a(50), b(50);
  std::iota(a.begin(), a.end(), 0u);
  std::iota(b.begin(), b.end(), 0u);
  TrainRng r1(0), r2(0);
  r1.shuffle(a);
  r2.shuffle(b);
  EXPECT_EQ(a, b);
  std::vector<std::uint32_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
  std::vector<std::uint32_t> identity(50);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_NE(a, identity);
}

TEST(TrainData, RowsHoldAnglesVelocitiesReadingsAndMask) {
  CalibrationBag b = make_bag(3, 0.5);
  b.t = {0.0, 0.5, 0.5000005};  // the last step under 1 us: over one second
  const CalibrationBag* bags[] = {&b};
  const TrainMatrices d = build_train_matrices(bags);
  ASSERT_EQ(d.rows, 3u);
  EXPECT_EQ(d.x[0], static_cast<float>(b.qpos[0]));
  EXPECT_EQ(d.x[20], 0.0f);  // first frame: no velocity
  EXPECT_FLOAT_EQ(d.x[40 + 20], static_cast<float>((b.qpos[20] - b.qpos[0]) / 0.5));
  EXPECT_FLOAT_EQ(d.x[80 + 21], static_cast<float>(b.qpos[41] - b.qpos[21]));
  EXPECT_EQ(d.y[3], 0.0f);  // NaN reading
  EXPECT_EQ(d.m[3], 0.0f);
  EXPECT_EQ(d.y[4], 0.5f);
  EXPECT_EQ(d.m[4], 1.0f);
}

TEST(TrainData, NormalisationFloorsTheSpread) {
  TrainMatrices d;
  d.rows = 4;
  d.x.assign(4 * kTrainInputs, 2.0f);  // constant columns: std 1e-8, raised to 0.001
  for (std::size_t r = 0; r < 4; ++r) d.x[r * kTrainInputs] = static_cast<float>(r);  // 0 1 2 3
  const Normalisation n = normalise_inputs(d);
  EXPECT_DOUBLE_EQ(n.mean[0], 1.5);
  EXPECT_NEAR(n.std[0], std::sqrt(1.25) + 1e-8, 1e-15);
  EXPECT_DOUBLE_EQ(n.mean[1], 2.0);
  EXPECT_DOUBLE_EQ(n.std[1], 0.001);
  EXPECT_FLOAT_EQ(d.x[0], -1.5f / static_cast<float>(std::sqrt(1.25)));
  EXPECT_EQ(d.x[1], 0.0f);
}

TEST(TrainData, SplitSizes) {
  const struct { std::size_t rows, train, val; } cases[] = {{100, 90, 10}, {104, 94, 10}, {105, 94, 11}, {3, 2, 1}};
  for (const auto& c : cases) {
    TrainRng rng(kSplitSeed);
    const TrainSplit s = split_rows(c.rows, rng);
    EXPECT_EQ(s.train.size(), c.train) << c.rows;
    EXPECT_EQ(s.val.size(), c.val) << c.rows;
    std::vector<std::uint32_t> all = s.val;
    all.insert(all.end(), s.train.begin(), s.train.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
  }
}

TEST(TrainData, FiltersKeepMatchingBags) {
  CalibrationBag b = make_bag(1);  // claw_curl, left
  const std::optional<std::string> none;
  EXPECT_TRUE(bag_kept(b, none, none));
  EXPECT_TRUE(bag_kept(b, "left", "claw_curl"));
  EXPECT_FALSE(bag_kept(b, "right", none));
  EXPECT_FALSE(bag_kept(b, none, "flat_press"));
}

TEST(TrainSchedule, CosineLearningRate) {
  EXPECT_NEAR(epoch_learning_rate(0, 60), 0.001, 1e-12);
  EXPECT_NEAR(epoch_learning_rate(1, 60), 0.0009993216, 1e-10);
  EXPECT_NEAR(epoch_learning_rate(2, 60), 0.0009972883, 1e-10);
  EXPECT_NEAR(epoch_learning_rate(0, 1), 0.001, 1e-12);
}

TEST(MlpFit, FreshNetworkStartsAtSigmaPointTwo) {
  TrainRng rng(kNoiseSeed);
  const ContactMlp net = init_contact_mlp(rng);
  EXPECT_NEAR(initial_log_sigma_bias(), -2.252168f, 1e-6f);
  for (float b : net.ls_b) ASSERT_EQ(b, initial_log_sigma_bias());
  const float bound1 = 1.0f / std::sqrt(40.0f), bound2 = 1.0f / 16.0f;
  for (float w : net.fc1_w) ASSERT_LE(std::fabs(w), bound1);
  for (float w : net.mu_w) ASSERT_LE(std::fabs(w), bound2);
  double sq = 0;
  for (float w : net.ls_w) sq += static_cast<double>(w) * w;
  EXPECT_NEAR(std::sqrt(sq / static_cast<double>(net.ls_w.size())), 0.01, 0.0005);
  // With the head's weights zero the scatter is exactly 0.2.
  ContactMlp flat = net;
  std::fill(flat.ls_w.begin(), flat.ls_w.end(), 0.0f);
  std::vector<float> x(kStateDim, 0.3f), mu, sigma;
  mlp_predict(flat, x.data(), 1, mu, sigma);
  for (float s : sigma) ASSERT_NEAR(s, 0.2f, 1e-6f);
}

// A small batch from a synthetic run, with readings missing in some cells.
struct SmallBatch {
  std::size_t rows = 6;
  std::vector<float> x, y, m;
  SmallBatch() {
    SyntheticRun run;
    run.frames = static_cast<std::uint32_t>(rows);
    const auto bags = run.make();
    const CalibrationBag* p[] = {&bags[0]};
    TrainMatrices d = build_train_matrices(p);
    normalise_inputs(d);
    x = d.x;
    y = d.y;
    m = d.m;
    // Few cells with a reading, so that each one's share of the gradient
    // stands well above the forward pass's f32 rounding.
    for (std::size_t i = 0; i < m.size(); ++i)
      if (i % 97 != 0) m[i] = 0.0f;
  }
};

TEST(MlpFit, GradientsMatchCentralDifferences) {
  const SmallBatch b;
  TrainRng rng(3);
  ContactMlp net = init_contact_mlp(rng);
  // Spread the scatter so that both terms of the loss matter.
  for (float& w : net.ls_w) w = rng.uniform(-0.2f, 0.2f);
  MlpPass pass;
  mlp_forward(net, b.x.data(), b.rows, nullptr, pass);
  ContactMlp grads = net;
  mlp_backward(net, b.x.data(), b.y.data(), b.m.data(), b.rows, pass, grads);
  // The loss summed in f64 from the f32 pass, the same formula.
  auto loss_at = [&](const ContactMlp& p) {
    MlpPass q;
    mlp_forward(p, b.x.data(), b.rows, nullptr, q);
    double sum = 0, weight = 0;
    for (std::size_t i = 0; i < q.mu.size(); ++i) {
      weight += b.m[i];
      sum += b.m[i] * (std::fabs(double{b.y[i]} - q.mu[i]) / q.sigma[i] + std::log(double{q.sigma[i]}));
    }
    return sum / (weight + 1e-8);
  };
  EXPECT_NEAR(loss_at(net), laplace_loss(pass, b.y.data(), b.m.data(), b.rows), 1e-5);
  // The 20 parameters: in each tensor the entries of largest gradient
  // (three in the first four tensors, two in the heads) whose steps leave
  // every ReLU on its side (the loss is smooth there).
  auto pattern = [&](const ContactMlp& p) {
    MlpPass q;
    mlp_forward(p, b.x.data(), b.rows, nullptr, q);
    std::vector<float> d = q.d1;
    d.insert(d.end(), q.d2.begin(), q.d2.end());
    return d;
  };
  const std::vector<float> base = pattern(net);
  const auto g = mlp_tensors(std::as_const(grads));
  int checked = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    std::vector<std::size_t> idx(g[k]->size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::sort(idx.begin(), idx.end(),
              [&](std::size_t a, std::size_t c) { return std::fabs((*g[k])[a]) > std::fabs((*g[k])[c]); });
    std::size_t taken = 0;
    const std::size_t take = k < 4 ? 3 : 2;
    for (std::size_t t = 0; t < idx.size() && taken < take; ++t) {
      const std::size_t i = idx[t];
      const float h = 1e-3f;
      ContactMlp plus = net, minus = net;
      (*mlp_tensors(plus)[k])[i] += h;
      (*mlp_tensors(minus)[k])[i] -= h;
      if (pattern(plus) != base || pattern(minus) != base) continue;
      const double step = static_cast<double>((*mlp_tensors(plus)[k])[i]) - (*mlp_tensors(minus)[k])[i];
      const double fd = (loss_at(plus) - loss_at(minus)) / step;
      const double an = (*g[k])[i];
      EXPECT_NEAR(fd, an, 1e-3 * std::fabs(an)) << kMlpTensorNames[k] << "[" << i << "]";
      ++taken;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 20);
}

TEST(MlpFit, AdamWFirstStepMovesByTheLearningRate) {
  ContactMlp p = ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor);
  p.fc1_b[0] = 1.0f;
  ContactMlp g = p;
  for (auto* t : mlp_tensors(g)) std::fill(t->begin(), t->end(), 0.0f);
  g.fc1_b[0] = 0.5f;
  g.fc1_b[1] = -2.0f;
  AdamW opt(p);
  opt.step(p, g, 0.001);
  // Bias-corrected first step: -lr sign(g), after the decay 1 - lr wd.
  EXPECT_NEAR(p.fc1_b[0], 1.0f * (1.0f - 1e-7f) - 0.001f, 1e-7f);
  EXPECT_NEAR(p.fc1_b[1], 0.001f, 1e-7f);
  EXPECT_EQ(p.fc1_b[2], 0.0f);
  opt.step(p, g, 0.001);
  EXPECT_NEAR(p.fc1_b[1], 0.002f, 1e-7f);
  EXPECT_EQ(opt.steps(), 2u);
}

TEST(ContactStats, QuantileInterpolatesAtPosition) {
  std::vector<float> v(100);
  for (std::size_t i = 0; i < 100; ++i) v[i] = static_cast<float>((i * 37) % 100);  // 0..99 shuffled
  const float pos = 99.0f * 0.99f;                                                  // 98.01
  const float frac = pos - 98.0f;
  EXPECT_FLOAT_EQ(quantile99(v), (1.0f - frac) * 98.0f + frac * 99.0f);
  std::vector<float> one{4.0f};
  EXPECT_EQ(quantile99(one), 4.0f);
  std::vector<float> with_nan{std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f};
  EXPECT_TRUE(std::isnan(quantile99(with_nan)));  // sorted last, inside the interpolation
  EXPECT_EQ(with_nan[0], 1.0f);
}

// A data set of `rows` rows where every taxel reads `value`.
TrainMatrices flat_data(std::size_t rows, float value) {
  TrainMatrices d;
  d.rows = rows;
  d.x.assign(rows * kTrainInputs, 0.0f);
  d.y.assign(rows * kTaxels, value);
  d.m.assign(rows * kTaxels, 1.0f);
  return d;
}

TEST(ContactStats, ThresholdsValidityAndBias) {
  TrainMatrices d = flat_data(100, 0.0f);
  std::vector<float> mu(100 * kTaxels, 0.0f), sigma(100 * kTaxels, 0.5f);
  for (std::size_t r = 0; r < 100; ++r) {
    // Taxel 0: residuals 0..99 over sigma 0.5 (z = 2 r); taxel 1: NaN in one
    // row; taxel 2: 0..0.99 spread; taxel 3 stays constant; taxel 4: y above
    // a large mu (clamped); taxel 5: non-finite mu.
    d.y[r * kTaxels + 0] = static_cast<float>(r);
    d.y[r * kTaxels + 1] = static_cast<float>(r) * 0.1f;
    d.y[r * kTaxels + 2] = static_cast<float>(r) * 0.01f;
    d.y[r * kTaxels + 4] = 1.0f + static_cast<float>(r % 2);
    mu[r * kTaxels + 4] = 5.0f;
    d.y[r * kTaxels + 5] = 0.25f + static_cast<float>(r % 2) * 0.5f;
    mu[r * kTaxels + 5] = std::numeric_limits<float>::infinity();
  }
  d.m[7 * kTaxels + 1] = 0.0f;
  d.y[7 * kTaxels + 1] = 0.0f;
  const auto z = z_thresholds(d, mu, sigma);
  const float frac = 99.0f * 0.99f - 98.0f;
  EXPECT_FLOAT_EQ(z[0], (1.0f - frac) * 196.0f + frac * 198.0f + 0.5f);
  EXPECT_EQ(z[3], 2.0f);  // residuals never above 0
  EXPECT_EQ(z[4], 2.0f);  // y below mu
  const auto valid = valid_taxels(d);
  EXPECT_EQ(valid[0], 1);
  EXPECT_EQ(valid[1], 0);  // one reading missing
  EXPECT_EQ(valid[2], 1);
  EXPECT_EQ(valid[3], 0);  // constant
  EXPECT_EQ(valid[4], 1);
  const auto bias = bias_offsets(d, mu, valid);
  EXPECT_EQ(bias[1], 0.0f);
  EXPECT_EQ(bias[3], 0.0f);
  EXPECT_FLOAT_EQ(bias[2], 0.495f);
  EXPECT_FLOAT_EQ(bias[0], (0.0f + 1.0f + 98.0f * 2.0f) / 100.0f);  // r - 0 clamped to 2
  EXPECT_FLOAT_EQ(bias[4], -0.5f);                                  // (1 - 2) and (2 - 2) with mu clamped to 2
  EXPECT_FLOAT_EQ(bias[5], 0.5f);                                   // mu not finite: taken as 0
}

}  // namespace
}  // namespace kivo_tactile_calibrator
