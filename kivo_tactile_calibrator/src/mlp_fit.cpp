/*
 * Implements a network with two hidden layers and two output heads, one for the mean and one for
 * the spread, trained with a masked Laplace loss. The forward pass stores activations and
 * derivatives in a pass object, which the backward pass reads to fill a gradient network of the
 * same shape; the optimiser then updates the parameters from it. Samples are contiguous rows in
 * the input arrays and are viewed as columns by Eigen, so no transposing copy is needed. A
 * backward call must therefore follow a forward call on the same inputs and parameters.
 */
#include "kivo_tactile_calibrator/mlp_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Core>

namespace kivo_tactile_calibrator {

namespace {

using Eigen::Index;
using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstW = Eigen::Map<const RowMat>;
using MutW = Eigen::Map<RowMat>;
using ConstCols = Eigen::Map<const Eigen::MatrixXf>;
using ConstVec = Eigen::Map<const Eigen::VectorXf>;
using MutVec = Eigen::Map<Eigen::VectorXf>;
using MutCols = Eigen::Map<Eigen::MatrixXf>;

// Resizes the storage before mapping it. The returned view dangles once the vector reallocates, so
// map again after any later resize.
MutCols cols_of(std::vector<float>& v, std::size_t r, std::size_t c) {
  v.resize(r * c);
  return MutCols(v.data(), static_cast<Index>(r), static_cast<Index>(c));
}
ConstCols cols_of(const std::vector<float>& v, std::size_t r, std::size_t c) {
  return ConstCols(v.data(), static_cast<Index>(r), static_cast<Index>(c));
}

// Weights are stored row-major, one row per output, unlike the column-major activations.
ConstW weight(const std::vector<float>& w, std::size_t out, std::size_t in) {
  return ConstW(w.data(), static_cast<Index>(out), static_cast<Index>(in));
}
ConstVec vec(const std::vector<float>& b) { return ConstVec(b.data(), static_cast<Index>(b.size())); }

// The layer's pre-activation into `a`, then relu (and dropout) in place,
// with the derivative into `d`.
void hidden(const std::vector<float>& w, const std::vector<float>& b, const ConstCols& in, TrainRng* dropout,
            std::vector<float>& a_store, std::vector<float>& d_store) {
  const auto cols = static_cast<std::size_t>(in.cols());
  MutCols a = cols_of(a_store, b.size(), cols);
  a.noalias() = weight(w, b.size(), static_cast<std::size_t>(in.rows())) * in;
  a.colwise() += vec(b);
  d_store.resize(a_store.size());
  // Kept units are scaled up so the expected activation matches a pass without dropout. A dropout
  // rate of 0.2 would give a factor of 1.25.
  constexpr float kKeep = 1.0f / (1.0f - kDropout);
  float* av = a_store.data();
  float* dv = d_store.data();
  const auto n = static_cast<Index>(a_store.size());
  for (Index i = 0; i < n; ++i) {
    float g = av[i] > 0.0f ? 1.0f : 0.0f;
    // Draws once per unit even when relu has already zeroed it, so the number of draws depends on
    // the sizes and not on the values.
    if (dropout != nullptr) g = dropout->uniform01() < kDropout ? 0.0f : g * kKeep;
    dv[i] = g;
    // The explicit zero avoids inf * 0, which would be NaN.
    av[i] = g == 0.0f ? 0.0f : av[i] * g;
  }
}

}  // namespace

// Same order as mlp_tensors; the safetensors writer pairs the two by index.
const std::array<const char*, 8> kMlpTensorNames = {"fc1.weight",
                                                    "fc1.bias",
                                                    "fc2.weight",
                                                    "fc2.bias",
                                                    "mu_head.weight",
                                                    "mu_head.bias",
                                                    "log_sigma_head.weight",
                                                    "log_sigma_head.bias"};

std::array<std::vector<float>*, 8> mlp_tensors(ContactMlp& m) {
  return {&m.fc1_w, &m.fc1_b, &m.fc2_w, &m.fc2_b, &m.mu_w, &m.mu_b, &m.ls_w, &m.ls_b};
}
std::array<const std::vector<float>*, 8> mlp_tensors(const ContactMlp& m) {
  return {&m.fc1_w, &m.fc1_b, &m.fc2_w, &m.fc2_b, &m.mu_w, &m.mu_b, &m.ls_w, &m.ls_b};
}

float initial_log_sigma_bias() {
  const float target = std::max(kInitialSigma - kSigmaFloor, 0.001f);
  // The inverse of softplus, so that softplus(bias) + floor starts at the wanted sigma. A target
  // of 1 gives log(e - 1), about 0.541. The lower bound on target keeps the logarithm away from
  // log(0).
  return std::log(std::exp(target) - 1.0f);
}

ContactMlp init_contact_mlp(TrainRng& rng) {
  ContactMlp m = ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor);
  auto fill = [&](std::vector<float>& v, std::size_t fan_in) {
    // A fan-in of 64 gives values between -0.125 and 0.125.
    const float bound = 1.0f / std::sqrt(static_cast<float>(fan_in));
    for (float& x : v) x = rng.uniform(-bound, bound);
  };
  fill(m.fc1_w, kStateDim);
  fill(m.fc1_b, kStateDim);
  fill(m.fc2_w, kHidden);
  fill(m.fc2_b, kHidden);
  fill(m.mu_w, kHidden);
  fill(m.mu_b, kHidden);
  fill(m.ls_w, kHidden);
  fill(m.ls_b, kHidden);
  // Replaces the uniform values drawn above. Those draws still advance the generator, so removing
  // them would change the numbers that follow.
  std::fill(m.ls_b.begin(), m.ls_b.end(), initial_log_sigma_bias());
  // Small weights make the initial sigma nearly independent of the input, leaving the bias to set
  // it.
  for (float& x : m.ls_w) x = 0.01f * rng.normal();
  return m;
}

// A null dropout gives the deterministic pass used for validation and prediction. The buffers in
// pass are resized as needed, so one object can serve batches of different sizes.
void mlp_forward(const ContactMlp& p, const float* x, std::size_t rows, TrainRng* dropout, MlpPass& pass) {
  pass.rows = rows;
  const ConstCols X(x, static_cast<Index>(p.in_dim), static_cast<Index>(rows));
  hidden(p.fc1_w, p.fc1_b, X, dropout, pass.h1, pass.d1);
  hidden(p.fc2_w, p.fc2_b, cols_of(std::as_const(pass.h1), kHidden, rows), dropout, pass.h2, pass.d2);
  const ConstCols h2 = cols_of(std::as_const(pass.h2), kHidden, rows);
  MutCols mu = cols_of(pass.mu, p.out_dim, rows);
  mu.noalias() = weight(p.mu_w, p.out_dim, kHidden) * h2;
  mu.colwise() += vec(p.mu_b);
  MutCols s = cols_of(pass.s, p.out_dim, rows);
  s.noalias() = weight(p.ls_w, p.out_dim, kHidden) * h2;
  s.colwise() += vec(p.ls_b);
  // softplus(s) + floor, with softplus as max(s, 0) + log1p(exp(-|s|)).
  pass.sigma.resize(pass.s.size());
  // This form avoids overflow: for s = 100, exp(s) exceeds the float range, while this gives 100.
  // At s = 0 it gives log 2, about 0.693. The floor keeps sigma away from 0, since the loss
  // divides by it and takes its logarithm.
  const Eigen::Map<const Eigen::ArrayXf> sa(pass.s.data(), static_cast<Index>(pass.s.size()));
  Eigen::Map<Eigen::ArrayXf>(pass.sigma.data(), sa.size()) = sa.max(0.0f) + (-sa.abs()).exp().log1p() + p.sigma_floor;
}

// Weighted mean of |y - mu| / sigma + log(sigma), leaving out the constant log 2 of the Laplace
// density. An error of 1 with sigma 0.5 costs 2 - 0.693 = 1.307.
float laplace_loss(const MlpPass& pass, const float* y, const float* m, std::size_t rows) {
  const auto n = static_cast<Index>(std::min(pass.mu.size(), rows * kModelTaxels));
  const float* mu = pass.mu.data();
  const float* sg = pass.sigma.data();
  double sum = 0.0, weight_sum = 0.0;
  for (Index i = 0; i < n; ++i) {
    weight_sum += m[i];
    // Skipping masked entries keeps a NaN target behind a zero mask out of the sum.
    if (m[i] != 0.0f) sum += static_cast<double>(m[i] * (std::fabs(y[i] - mu[i]) / sg[i] + std::log(sg[i])));
  }
  // The small term yields 0 instead of 0 / 0 when everything is masked.
  return static_cast<float>(sum / (weight_sum + 1e-8));
}

void mlp_backward(const ContactMlp& p, const float* x, const float* y, const float* m, std::size_t rows,
                  const MlpPass& pass, ContactMlp& g) {
  const Index out = static_cast<Index>(p.out_dim), cols = static_cast<Index>(rows), n = out * cols;
  double weight_sum = 0.0;
  for (Index i = 0; i < n; ++i) weight_sum += m[i];
  // The same divisor as in laplace_loss, so the gradients belong to the reported mean.
  const auto scale = static_cast<float>(1.0 / (weight_sum + 1e-8));
  Eigen::MatrixXf gmu(out, cols), gs(out, cols);
  using CArr = Eigen::Map<const Eigen::ArrayXf>;
  const CArr Y(y, n), M(m, n), MU(pass.mu.data(), n), SG(pass.sigma.data(), n), S(pass.s.data(), n);
  const Eigen::ArrayXf w = M * scale;
  const Eigen::ArrayXf diff = Y - MU;
  // d|diff|/dmu is -sign(diff), 0 at 0; dsigma/ds is the logistic of s.
  Eigen::Map<Eigen::ArrayXf>(gmu.data(), n) = -w * diff.sign() / SG;
  // The sigma gradient is zero where sigma equals the absolute error. With an error of 1 and sigma
  // 0.5 it is 2 - 4 = -2 before weighting, so descent raises sigma.
  Eigen::Map<Eigen::ArrayXf>(gs.data(), n) = w * (SG.inverse() - diff.abs() / SG.square()) * S.logistic();
  auto grad_of = [](std::vector<float>& v, Index r, Index c) {
    v.resize(static_cast<std::size_t>(r * c));
    return MutW(v.data(), r, c);
  };
  auto bias_of = [](std::vector<float>& v, Index r) {
    v.resize(static_cast<std::size_t>(r));
    return MutVec(v.data(), r);
  };
  const Index h = static_cast<Index>(kHidden), in = static_cast<Index>(p.in_dim);
  const ConstCols h1 = cols_of(pass.h1, kHidden, rows), h2 = cols_of(pass.h2, kHidden, rows);
  const ConstCols d1 = cols_of(pass.d1, kHidden, rows), d2 = cols_of(pass.d2, kHidden, rows);
  grad_of(g.mu_w, out, h).noalias() = gmu * h2.transpose();
  bias_of(g.mu_b, out) = gmu.rowwise().sum();
  grad_of(g.ls_w, out, h).noalias() = gs * h2.transpose();
  bias_of(g.ls_b, out) = gs.rowwise().sum();
  Eigen::MatrixXf da2(h, cols);
  // Both heads read the second hidden layer, so their gradients are summed before going further
  // back.
  da2.noalias() = weight(p.mu_w, p.out_dim, kHidden).transpose() * gmu;
  da2.noalias() += weight(p.ls_w, p.out_dim, kHidden).transpose() * gs;
  // d2 holds the relu derivative together with the dropout scaling, so dropped units pass no
  // gradient. It has to be applied before da2 feeds the fc2 gradients and da1.
  da2.array() *= d2.array();
  grad_of(g.fc2_w, h, h).noalias() = da2 * h1.transpose();
  bias_of(g.fc2_b, h) = da2.rowwise().sum();
  Eigen::MatrixXf da1(h, cols);
  da1.noalias() = weight(p.fc2_w, kHidden, kHidden).transpose() * da2;
  da1.array() *= d1.array();
  const ConstCols X(x, in, cols);
  grad_of(g.fc1_w, h, in).noalias() = da1 * X.transpose();
  bias_of(g.fc1_b, h) = da1.rowwise().sum();
}

void mlp_predict(const ContactMlp& p, const float* x, std::size_t rows, std::vector<float>& mu,
                 std::vector<float>& sigma) {
  constexpr std::size_t kBatch = 1024;
  mu.resize(rows * p.out_dim);
  sigma.resize(rows * p.out_dim);
  MlpPass pass;
  // Working in batches bounds the size of the activation buffers; 2500 rows run as 1024, 1024 and
  // 452.
  for (std::size_t start = 0; start < rows; start += kBatch) {
    const std::size_t n = std::min(kBatch, rows - start);
    mlp_forward(p, x + start * p.in_dim, n, nullptr, pass);
    std::copy_n(pass.mu.data(), n * p.out_dim, mu.data() + start * p.out_dim);
    std::copy_n(pass.sigma.data(), n * p.out_dim, sigma.data() + start * p.out_dim);
  }
}

// The network is copied for its tensor sizes alone; both moment estimates must start at zero.
AdamW::AdamW(const ContactMlp& shape) : m_(shape), v_(shape) {
  for (auto* t : mlp_tensors(m_)) std::fill(t->begin(), t->end(), 0.0f);
  for (auto* t : mlp_tensors(v_)) std::fill(t->begin(), t->end(), 0.0f);
}

void AdamW::step(ContactMlp& params, const ContactMlp& grads, double lr) {
  // Incremented first, because a step count of 0 would make both bias corrections 0 and divide by
  // zero.
  ++t_;
  const auto decay = static_cast<float>(1.0 - lr * kWeightDecay);
  const double bc1 = 1.0 - std::pow(kBeta1, static_cast<double>(t_));
  const double bc2 = 1.0 - std::pow(kBeta2, static_cast<double>(t_));
  const auto step_size = static_cast<float>(lr / bc1);
  const auto bc2_sqrt = static_cast<float>(std::sqrt(bc2));
  const auto b1 = static_cast<float>(kBeta1), b2 = static_cast<float>(kBeta2), eps = static_cast<float>(kEps);
  const auto ps = mlp_tensors(params);
  const auto gs = mlp_tensors(grads);
  const auto ms = mlp_tensors(m_);
  const auto vs = mlp_tensors(v_);
  for (std::size_t k = 0; k < ps.size(); ++k) {
    float* p = ps[k]->data();
    const float* g = gs[k]->data();
    float* m = ms[k]->data();
    float* v = vs[k]->data();
    const std::size_t n = ps[k]->size();
    for (std::size_t i = 0; i < n; ++i) {
      // Weight decay shrinks the parameter directly instead of entering the gradient, so the
      // moments do not see it. Biases are decayed too.
      p[i] *= decay;
      m[i] = b1 * m[i] + (1.0f - b1) * g[i];
      v[i] = b2 * v[i] + (1.0f - b2) * g[i] * g[i];
      // On the first step the corrections cancel the (1 - beta) factors, so the parameter moves by
      // about lr against the gradient's sign, whatever its size.
      p[i] -= step_size * m[i] / (std::sqrt(v[i]) / bc2_sqrt + eps);
    }
  }
}

namespace {

// The rows `index` of a row-major matrix of `width` columns.
void gather(const float* from, std::size_t width, std::span<const std::uint32_t> index, std::vector<float>& to) {
  to.resize(index.size() * width);
  for (std::size_t i = 0; i < index.size(); ++i)
    std::copy_n(from + static_cast<std::size_t>(index[i]) * width, width, to.data() + i * width);
}

void gather_rows(const EpochData& data, std::span<const std::uint32_t> rows, EpochBuffers& b) {
  gather(data.x, kStateDim, rows, b.x);
  gather(data.y, kModelTaxels, rows, b.y);
  gather(data.m, kModelTaxels, rows, b.m);
}

}  // namespace

float train_epoch(ContactMlp& net, AdamW& opt, const EpochData& data, std::span<const std::uint32_t> order, double lr,
                  TrainRng& noise, EpochBuffers& b) {
  // Gives the gradient buffers their shapes once; mlp_backward overwrites the copied values before
  // they are used.
  if (b.grads.fc1_w.empty()) b.grads = net;
  double loss_sum = 0.0;
  std::size_t batches = 0;
  for (std::size_t start = 0; start < order.size(); start += kTrainBatch) {
    const std::size_t n = std::min(kTrainBatch, order.size() - start);
    gather_rows(data, order.subspan(start, n), b);
    // Noise goes into the gathered copy, so the source rows stay unchanged and each epoch sees
    // fresh noise.
    for (float& v : b.x) v += kInputNoise * noise.normal();
    mlp_forward(net, b.x.data(), n, &noise, b.pass);
    // Measured before this batch's update. Batches count equally in the returned mean, even a
    // shorter last one.
    loss_sum += laplace_loss(b.pass, b.y.data(), b.m.data(), n);
    mlp_backward(net, b.x.data(), b.y.data(), b.m.data(), n, b.pass, b.grads);
    opt.step(net, b.grads, lr);
    ++batches;
  }
  return static_cast<float>(loss_sum / static_cast<double>(std::max<std::size_t>(batches, 1)));
}

float evaluate_loss(const ContactMlp& net, const EpochData& data, std::span<const std::uint32_t> rows,
                    EpochBuffers& b) {
  // Runs all rows as one batch and overwrites the shared buffers, which train_epoch refills for
  // each batch.
  gather_rows(data, rows, b);
  mlp_forward(net, b.x.data(), rows.size(), nullptr, b.pass);
  return laplace_loss(b.pass, b.y.data(), b.m.data(), rows.size());
}

}  // namespace kivo_tactile_calibrator
