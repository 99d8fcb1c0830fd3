// The trainer's numeric steps on the inputs of tests/reference/train_reference.py
// (run by ctest): the inference-form forward pass, the loss, the eight
// gradients and one AdamW step on one batch, the input normalisation and the
// per-taxel statistics go back as .npy files for the script to recompute.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_formats/tensorfile/npy.hpp"
#include "kivo_tactile_calibrator/contact_stats.hpp"
#include "kivo_tactile_calibrator/mlp_fit.hpp"
#include "kivo_tactile_calibrator/train_data.hpp"
#include "npy_test_io.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
namespace npy = kivo_formats::tensorfile;

// Only the tensor sizes are asserted here; the computed numbers go out as files, so a pass without
// the script's comparison says nothing about their correctness.
TEST(TrainReference, WritesItsOutputs) {
  const char* env = std::getenv("KIVO_TRAIN_REFERENCE_DIR");
  // GTEST_SKIP leaves the test body, so a plain test run without the directory counts as skipped,
  // not failed.
  if (env == nullptr) GTEST_SKIP() << "run by tests/reference/train_reference.py";
  const fs::path work = env;
  ContactMlp net = ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor);
  // These pointers refer to the tensors inside net: the loop fills the network through them, and
  // after opt.step they show the updated weights.
  const auto tensors = mlp_tensors(net);
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    *tensors[k] = *load_npy(work / fmt::format("{}.npy", kMlpTensorNames[k])).as_f32();
    // Loading has already replaced the size of net's own tensor, so the expected size comes from a
    // freshly built network.
    ASSERT_EQ(tensors[k]->size(), mlp_tensors(ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor))[k]->size());
  }
  const auto x = *load_npy(work / "x.npy").as_f32();
  const auto y = *load_npy(work / "y.npy").as_f32();
  const auto m = *load_npy(work / "m.npy").as_f32();
  // The row count comes from x alone; y and m are handed on as bare pointers and must cover the
  // same rows.
  const std::size_t rows = x.size() / kStateDim;
  MlpPass pass;
  mlp_forward(net, x.data(), rows, nullptr, pass);
  save_npy(work / "out_mu.npy", npy::NpyDtype::F32, {rows, kModelTaxels}, pass.mu);
  save_npy(work / "out_sigma.npy", npy::NpyDtype::F32, {rows, kModelTaxels}, pass.sigma);
  save_npy(work / "out_loss.npy", npy::NpyDtype::F32, {1},
           std::vector<float>{laplace_loss(pass, y.data(), m.data(), rows)});
  // The copy gives grads tensors of the right sizes. It starts out holding the weights, not zeros,
  // so the files hold plain gradients only if mlp_backward overwrites them.
  ContactMlp grads = net;
  // pass must still hold the forward results for this x and these weights, so this runs before the
  // step changes net.
  mlp_backward(net, x.data(), y.data(), m.data(), rows, pass, grads);
  AdamW opt(net);
  opt.step(net, grads, 0.001);
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    const std::uint64_t n = tensors[k]->size();
    save_npy(work / fmt::format("grad_{}.npy", kMlpTensorNames[k]), npy::NpyDtype::F32, {n}, *mlp_tensors(grads)[k]);
    save_npy(work / fmt::format("step_{}.npy", kMlpTensorNames[k]), npy::NpyDtype::F32, {n}, *tensors[k]);
  }

  // The statistics over the rows of a data set, with the stepped network.
  TrainMatrices data;
  data.x = *load_npy(work / "raw_x.npy").as_f32();
  data.y = *load_npy(work / "data_y.npy").as_f32();
  data.m = *load_npy(work / "data_m.npy").as_f32();
  data.rows = data.x.size() / kTrainInputs;
  // This must come before mlp_predict: data.x is saved as the normalised input just below and then
  // fed to the network.
  const Normalisation norm = normalise_inputs(data);
  save_npy(work / "out_norm_x.npy", npy::NpyDtype::F32, {data.rows, kTrainInputs}, data.x);
  save_npy(work / "out_mean.npy", npy::NpyDtype::F64, {kTrainInputs}, norm.mean);
  save_npy(work / "out_std.npy", npy::NpyDtype::F64, {kTrainInputs}, norm.std);
  std::vector<float> mu, sigma;
  mlp_predict(net, data.x.data(), data.rows, mu, sigma);
  save_npy(work / "out_data_mu.npy", npy::NpyDtype::F32, {data.rows, kModelTaxels}, mu);
  save_npy(work / "out_data_sigma.npy", npy::NpyDtype::F32, {data.rows, kModelTaxels}, sigma);
  const auto valid = valid_taxels(data);
  // The predictions are kModelTaxels wide, while the statistics have one entry for each of
  // kTaxels.
  save_npy(work / "out_z.npy", npy::NpyDtype::F32, {kTaxels}, z_thresholds(data, mu, sigma));
  save_npy(work / "out_valid.npy", npy::NpyDtype::U8, {kTaxels}, valid);
  save_npy(work / "out_bias.npy", npy::NpyDtype::F32, {kTaxels}, bias_offsets(data, mu, valid));
}

}  // namespace
}  // namespace kivo_tactile_calibrator
