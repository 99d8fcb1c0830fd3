// The trainer's training form on the inputs of
// tests/reference/train_reference.py (run by ctest): a forward and backward
// pass with dropout, and a few epochs with dropout and input noise, go back
// as .npy files with the random draws they used, for the script to check
// and repeat.
//
// The draws' contract: one TrainRng seeded with the script's seed serves a
// pass or a run; per batch it gives first the input noise, 40 standard
// normals per row (row-major, each scaled by 0.1), then one uniform per
// hidden unit of the first layer (256 per row, a row's units together), then
// as many for the second layer. A unit is dropped when its uniform is below
// 0.2; a kept one is scaled by 1/0.8. A second generator with the same seed,
// asked for the same draws in that order, exports them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kivo_tactile_calibrator/mlp_fit.hpp"
#include "npy_test_io.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
namespace npy = kivo_formats::tensorfile;

ContactMlp load_network(const fs::path& work) {
  ContactMlp net = ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor);
  const auto tensors = mlp_tensors(net);
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    auto values = *load_npy(work / fmt::format("{}.npy", kMlpTensorNames[k])).as_f32();
    EXPECT_EQ(values.size(), tensors[k]->size()) << kMlpTensorNames[k];
    *tensors[k] = std::move(values);
  }
  return net;
}

void save_network(const fs::path& work, const std::string& prefix, const ContactMlp& net) {
  const auto tensors = mlp_tensors(net);
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    save_npy(work / fmt::format("{}{}.npy", prefix, kMlpTensorNames[k]), npy::NpyDtype::F32, {tensors[k]->size()},
             *tensors[k]);
  }
}

// The draws of one batch of `rows` rows, appended in the contract's order.
void draw_batch(TrainRng& rng, std::size_t rows, bool noise, std::vector<float>& normals, std::vector<float>& u1,
                std::vector<float>& u2) {
  if (noise) {
    for (std::size_t i = 0; i < rows * kStateDim; ++i) normals.push_back(rng.normal());
  }
  for (std::size_t i = 0; i < rows * kHidden; ++i) u1.push_back(rng.uniform01());
  for (std::size_t i = 0; i < rows * kHidden; ++i) u2.push_back(rng.uniform01());
}

TEST(TrainEpochReference, WritesDropoutPassAndEpochs) {
  const char* env = std::getenv("KIVO_TRAIN_EPOCH_REFERENCE_DIR");
  if (env == nullptr) GTEST_SKIP() << "run by tests/reference/train_reference.py";
  const fs::path work = env;
  const auto seeds = *load_npy(work / "seeds.npy").as_f64();
  ASSERT_EQ(seeds.size(), 2u);

  // One training-form pass and its gradients on the batch.
  {
    const ContactMlp net = load_network(work);
    const auto x = *load_npy(work / "x.npy").as_f32();
    const auto y = *load_npy(work / "y.npy").as_f32();
    const auto m = *load_npy(work / "m.npy").as_f32();
    const std::size_t rows = x.size() / kStateDim;
    TrainRng dropout(static_cast<std::uint64_t>(seeds[0]));
    MlpPass pass;
    mlp_forward(net, x.data(), rows, &dropout, pass);
    ContactMlp grads = net;
    mlp_backward(net, x.data(), y.data(), m.data(), rows, pass, grads);
    save_network(work, "dropout_grad_", grads);
    save_npy(work / "dropout_loss.npy", npy::NpyDtype::F32, {1},
             std::vector<float>{laplace_loss(pass, y.data(), m.data(), rows)});
    save_npy(work / "dropout_d1.npy", npy::NpyDtype::F32, {rows, kHidden}, pass.d1);
    save_npy(work / "dropout_d2.npy", npy::NpyDtype::F32, {rows, kHidden}, pass.d2);
    TrainRng probe(static_cast<std::uint64_t>(seeds[0]));
    std::vector<float> normals, u1, u2;
    draw_batch(probe, rows, false, normals, u1, u2);
    save_npy(work / "dropout_u1.npy", npy::NpyDtype::F32, {rows, kHidden}, u1);
    save_npy(work / "dropout_u2.npy", npy::NpyDtype::F32, {rows, kHidden}, u2);
  }

  // Epochs over the script's rows in its orders, at its learning rates.
  ContactMlp net = load_network(work);
  const auto x = *load_npy(work / "epoch_x.npy").as_f32();
  const auto y = *load_npy(work / "epoch_y.npy").as_f32();
  const auto m = *load_npy(work / "epoch_m.npy").as_f32();
  const auto orders = *load_npy(work / "epoch_orders.npy").as_f64();
  const auto lrs = *load_npy(work / "epoch_lrs.npy").as_f64();
  const std::size_t rows = x.size() / kStateDim;
  ASSERT_EQ(orders.size(), rows * lrs.size());
  AdamW opt(net);
  TrainRng noise(static_cast<std::uint64_t>(seeds[1]));
  TrainRng probe(static_cast<std::uint64_t>(seeds[1]));
  EpochBuffers buffers;
  std::vector<float> losses, normals, u1, u2;
  for (std::size_t e = 0; e < lrs.size(); ++e) {
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < rows; ++i) order.push_back(static_cast<std::uint32_t>(orders[e * rows + i]));
    losses.push_back(train_epoch(net, opt, {x.data(), y.data(), m.data()}, order, lrs[e], noise, buffers));
    save_network(work, fmt::format("epoch{}_", e), net);
    for (std::size_t start = 0; start < rows; start += kTrainBatch) {
      draw_batch(probe, std::min(kTrainBatch, rows - start), true, normals, u1, u2);
    }
  }
  save_npy(work / "epoch_losses.npy", npy::NpyDtype::F32, {losses.size()}, losses);
  save_npy(work / "epoch_normals.npy", npy::NpyDtype::F32, {normals.size()}, normals);
  save_npy(work / "epoch_u1.npy", npy::NpyDtype::F32, {u1.size()}, u1);
  save_npy(work / "epoch_u2.npy", npy::NpyDtype::F32, {u2.size()}, u2);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
