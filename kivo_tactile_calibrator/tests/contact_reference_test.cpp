// The run-time contact model on the inputs of tests/reference/contact_model.py
// (run by ctest): the published directory the script wrote is loaded, and the
// forward pass, the residual frames and the contact maps go back as .npy
// files for the script to recompute.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kivo_formats/tensorfile/npy.hpp"
#include "kivo_tactile_calibrator/contact_detector.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_tactile_calibrator/residual.hpp"
#include "npy_test_io.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
namespace npy = kivo_formats::tensorfile;

TEST(ContactModelReference, WritesItsOutputs) {
  const char* env = std::getenv("KIVO_CONTACT_REFERENCE_DIR");
  // Without the variable there are no input files to read, so a run outside the script is skipped,
  // not failed.
  if (env == nullptr) GTEST_SKIP() << "run by tests/reference/contact_model.py";
  const fs::path work = env;
  auto loaded = load_contact_model_dir(work / "model");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the result and the second the optional inside it; a directory with
  // nothing to load is an ok result without a value, hence the two checks above.
  const ContactModel& model = **loaded;

  const auto x = *load_npy(work / "x.npy").as_f32();
  std::vector<float> h1, h2, mu, sigma, raw;
  model.mlp->forward_into(x, h1, h2, mu, sigma, raw);
  save_npy(work / "mu.npy", npy::NpyDtype::F32, {kModelTaxels}, mu);
  save_npy(work / "sigma.npy", npy::NpyDtype::F32, {kModelTaxels}, sigma);

  const auto pressure = *load_npy(work / "pressure.npy").as_f32();
  const auto joints = *load_npy(work / "joints.npy").as_f64();
  const auto has_joints = *load_npy(work / "has_joints.npy").as_u8();
  const auto times = *load_npy(work / "times.npy").as_f64();
  // has_joints carries one flag per frame and so sets the frame count. The other arrays are
  // indexed from it without a bounds check and must hold at least that many rows.
  const std::size_t frames = has_joints.size();
  std::vector<float> residual, score;
  // One state is handed to every call of the loop, so the frames have to be run in their recorded
  // order.
  TactileResidualState state(model);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::span<const float> p(pressure.data() + k * kModelTaxels, kModelTaxels);
    std::optional<std::span<const double>> q;
    // With a zero flag q stays empty, and the numbers in that row of joints are not passed on.
    if (has_joints[k] != 0) q = std::span<const double>(joints.data() + k * kModelJoints, kModelJoints);
    auto out = compute_tactile_residual(state, p, q, static_cast<std::uint64_t>(times[k]));
    // A frame that yields no residual still adds a row, so row k of the outputs belongs to input
    // frame k.
    const ResidualFrame f = out ? std::move(*out) : fail_closed_residual(p);
    residual.insert(residual.end(), f.residual.begin(), f.residual.end());
    score.insert(score.end(), f.score.begin(), f.score.end());
  }
  save_npy(work / "residual.npy", npy::NpyDtype::F32, {frames, kModelTaxels}, residual);
  save_npy(work / "score.npy", npy::NpyDtype::F32, {frames, kModelTaxels}, score);

  const auto scores = *load_npy(work / "scores.npy").as_f32();
  TactileContactDetector detector(model.params);
  std::vector<float> maps;
  // The array's size ends the loop: scores of 2 * kModelTaxels values give k = 0 and 1. A length
  // that is no multiple of kModelTaxels would make the last span run past the end.
  for (std::size_t k = 0; k * kModelTaxels < scores.size(); ++k) {
    const auto m = detector.step(std::span<const float>(scores.data() + k * kModelTaxels, kModelTaxels));
    maps.insert(maps.end(), m.begin(), m.end());
  }
  save_npy(work / "maps.npy", npy::NpyDtype::F32, {maps.size() / kModelTaxels, kModelTaxels}, maps);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
