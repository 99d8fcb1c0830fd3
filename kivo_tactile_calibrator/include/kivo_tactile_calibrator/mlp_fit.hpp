// Fitting the contact network: its initial weights, the batched forward pass
// (with dropout in training), the masked Laplace loss with its hand-written
// gradients, and the AdamW step. Batches are row-major: x rows x 40, y and m
// rows x 744 (m 1 where a reading exists). Everything is f32 over Eigen
// GEMMs; the gradients have the network's own layout (a ContactMlp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/train_rng.hpp"

namespace kivo_tactile_calibrator {

inline constexpr float kDropout = 0.2f;
// The initial scatter: the log-sigma bias is the inverse softplus of
// kInitialSigma - kSigmaFloor.
inline constexpr float kInitialSigma = 0.2f;

// The eight tensors in their file order, for code that treats them alike.
std::array<std::vector<float>*, 8> mlp_tensors(ContactMlp& m);
std::array<const std::vector<float>*, 8> mlp_tensors(const ContactMlp& m);
extern const std::array<const char*, 8> kMlpTensorNames;

// Every weight and bias uniform in +-1/sqrt(fan_in), then the log-sigma head:
// its bias ln(exp(0.1) - 1) everywhere, its weight normal with sd 0.01.
ContactMlp init_contact_mlp(TrainRng& rng);

// The value of the log-sigma bias of a fresh network (about -2.252168).
float initial_log_sigma_bias();

// What one forward pass keeps for its backward pass, each sample's values
// contiguous (256 or 744 per sample).
struct MlpPass {
  std::size_t rows = 0;
  std::vector<float> h1, h2;  // hidden activations after dropout
  std::vector<float> d1, d2;  // their derivatives: 0, 1 (or 1/0.8 when kept by dropout)
  std::vector<float> mu, s, sigma;
};

// The forward pass over `rows` rows of x; with `dropout` a training pass
// (each hidden unit zeroed with probability 0.2, the kept ones scaled by
// 1/0.8), without it the inference pass.
void mlp_forward(const ContactMlp& p, const float* x, std::size_t rows, TrainRng* dropout, MlpPass& pass);

// sum m (|y - mu| / sigma + ln sigma) / (sum m + 1e-8).
float laplace_loss(const MlpPass& pass, const float* y, const float* m, std::size_t rows);

// The loss's gradient for every tensor of the network, into `grads`.
void mlp_backward(const ContactMlp& p, const float* x, const float* y, const float* m, std::size_t rows,
                  const MlpPass& pass, ContactMlp& grads);

// mu and sigma of every row (row-major, rows x 744), in passes of at most
// 1024 rows.
void mlp_predict(const ContactMlp& p, const float* x, std::size_t rows, std::vector<float>& mu,
                 std::vector<float>& sigma);

// AdamW with bias-corrected moments and decoupled weight decay.
class AdamW {
 public:
  static constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEps = 1e-8, kWeightDecay = 1e-4;

  explicit AdamW(const ContactMlp& shape);
  void step(ContactMlp& params, const ContactMlp& grads, double lr);
  std::uint64_t steps() const noexcept { return t_; }

 private:
  ContactMlp m_, v_;
  std::uint64_t t_ = 0;
};

inline constexpr std::size_t kTrainBatch = 512;
inline constexpr float kInputNoise = 0.1f;

// The rows of one epoch, row-major like the batches: x rows x 40, y and m
// rows x 744.
struct EpochData {
  const float* x;
  const float* y;
  const float* m;
};

// Buffers one epoch reuses from the last.
struct EpochBuffers {
  std::vector<float> x, y, m;
  MlpPass pass;
  ContactMlp grads;
};

// One epoch: the rows in the given order, in batches of 512 (the last
// shorter), each with normal input noise (sd 0.1) and dropout from `noise`,
// its loss and one optimiser step at `lr`. Returns the mean batch loss.
float train_epoch(ContactMlp& net, AdamW& opt, const EpochData& data, std::span<const std::uint32_t> order, double lr,
                  TrainRng& noise, EpochBuffers& buffers);

// The loss of the rows together, inference form (no dropout, no noise).
float evaluate_loss(const ContactMlp& net, const EpochData& data, std::span<const std::uint32_t> rows,
                    EpochBuffers& buffers);

}  // namespace kivo_tactile_calibrator
