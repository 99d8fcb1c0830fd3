/*
 * Checks the two halves of a contact model as they are loaded: the network weights from
 * safetensors bytes and the per-taxel and state parameters from NPZ bytes. The forward pass goes
 * through two relu layers into two heads, one giving mu and one a raw value that softplus and a
 * floor turn into sigma. Both loaders compare what they read with the expected sizes, and the
 * tests pin the resulting messages exactly where they can. The final test covers the placeholder
 * model, which is built without any input.
 */
#include "kivo_tactile_calibrator/contact_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;

TEST(ContactMlp, ZeroNetworkPredictsZeroAndFlooredScatter) {
  const ContactMlp m = ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor);
  // The output vectors start empty; forward_into gives them their sizes.
  std::vector<float> x(kStateDim, 3.0f), h1, h2, mu, sigma, raw;
  m.forward_into(x, h1, h2, mu, sigma, raw);
  ASSERT_EQ(mu.size(), kModelTaxels);
  ASSERT_EQ(sigma.size(), kModelTaxels);
  for (std::size_t i = 0; i < kModelTaxels; ++i) {
    EXPECT_EQ(mu[i], 0.0f);
    // With a raw output of 0, softplus gives log(1 + e^0) = log 2, about 0.693, and the floor adds
    // 0.1.
    EXPECT_NEAR(sigma[i], std::log(2.0f) + 0.1f, 1e-7f);
  }
}

TEST(ContactMlp, LoadedWeightsRunTheForwardPass) {
  // One path through the layers: x0 -> unit 0 (weight 2) -> unit 0 (weight
  // 0.5) -> taxel 7 of both heads; relu drops the negative unit 1.
  auto t = mlp_tensors(0.25f, 0.0f);
  // Weights are stored row by row as [outputs, inputs], so the index is output * inputs + input.
  // The even positions used here are weight tensors, and t[3] is the fc2 bias.
  t[0].values[0 * kStateDim + 0] = 2.0f;
  t[0].values[1 * kStateDim + 0] = -1.0f;
  t[2].values[0 * kHidden + 0] = 0.5f;
  // Guards the relu: without it, unit 1 would bring -1.5 * 100 = -150 into the second layer and
  // swamp the 1.5 from unit 0.
  t[2].values[0 * kHidden + 1] = 100.0f;
  t[4].values[7 * kHidden + 0] = 3.0f;
  t[6].values[7 * kHidden + 0] = -4.0f;
  auto m = load_mlp_weights(safetensors_bytes(t), kStateDim, kModelTaxels, kSigmaFloor);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  std::vector<float> x(kStateDim, 0.0f), h1, h2, mu, sigma, raw;
  x[0] = 1.5f;
  m->forward_into(x, h1, h2, mu, sigma, raw);
  // h1[0] = 3, h1[1] = relu(-1.5) = 0, h2[0] = 1.5.
  EXPECT_FLOAT_EQ(mu[7], 0.25f + 4.5f);
  EXPECT_FLOAT_EQ(raw[7], -6.0f);
  EXPECT_NEAR(sigma[7], std::log1p(std::exp(-6.0f)) + 0.1f, 1e-7f);
  // Taxel 8 has no weights set, so nothing but the bias remains.
  EXPECT_FLOAT_EQ(mu[8], 0.25f);
}

TEST(ContactMlp, MalformedWeightsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<FixtureTensor>&)> edit;
    std::string text;
  };
  // Shape edits keep the number of values in step with the shape, so the file itself stays well
  // formed and the refusal comes from comparing it with the network's sizes. In the rank 1 case
  // 744 * 256 = 190464 is even the right element count, which shows that the dimensions are
  // compared and not just the total.
  const Case cases[] = {
      {"fc1 of 41 inputs",
       [](auto& t) {
         t[0].shape = {256, 41};
         t[0].values.resize(256 * 41);
       },
       "baseline_mlp_fast: tensor fc1.weight shape [256, 41] != expected [256, 40]"},
      {"mu head of rank 1", [](auto& t) { t[4].shape = {744 * 256}; },
       "baseline_mlp_fast: tensor mu_head.weight shape [190464] != expected [744, 256]"},
      {"F64 tensors",
       [](auto& t) {
         for (auto& x : t) x.dtype = ts::StDtype::F64;
       },
       "baseline_mlp_fast: tensor fc1.weight dtype F64 != F32"},
      {"no fc2 bias", [](auto& t) { t.erase(t.begin() + 3); }, "baseline_mlp_fast: tensor fc2.bias: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = mlp_tensors();
    c.edit(t);
    EXPECT_EQ(error_text(load_mlp_weights(safetensors_bytes(t), kStateDim, kModelTaxels, kSigmaFloor)),
              "model parse: " + c.text);
  }
  EXPECT_EQ(error_text(load_mlp_weights(bytes_of("xy"), kStateDim, kModelTaxels, kSigmaFloor))
                .rfind("model parse: baseline_mlp_fast: parse safetensors: ", 0),
            0u);
}

TEST(ContactNpz, OptionalArraysAndTheUserScale) {
  struct Case {
    const char* name;
    std::function<void(FixtureNpz&)> edit;
    float scale;  // the loaded thr_scale_user
  };
  // The stored scale is held to 0.3 to 2.0, a different range from the detector's sensitivity, and
  // defaults to 1 when absent. A missing bias_offset becomes zeros.
  const Case cases[] = {
      {"both optional arrays absent",
       [](FixtureNpz& n) {
         n.thr_scale_user.reset();
         n.bias_offset.reset();
       },
       1.0f},
      {"scale 5.0", [](FixtureNpz& n) { n.thr_scale_user = 5.0f; }, 2.0f},
      {"scale 0.1", [](FixtureNpz& n) { n.thr_scale_user = 0.1f; }, 0.3f},
      {"scale 1.5", [](FixtureNpz& n) { n.thr_scale_user = 1.5f; }, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureNpz n;
    c.edit(n);
    auto p = load_npz_params(n.bytes());
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->thr_scale_user, c.scale);
    EXPECT_EQ(p->bias_offset, std::vector<float>(kModelTaxels, 0.0f));
    EXPECT_EQ(p->valid_mask.size(), kModelTaxels);
  }
}

TEST(ContactNpz, MalformedArraysAreRefused) {
  struct Case {
    const char* name;
    std::function<void(FixtureNpz&)> edit;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN scale is refused outright, whereas the detector's set_sensitivity turns NaN into 1.0.
  // Wrong lengths are reported as contract violations, the other faults as model parse errors.
  const Case cases[] = {
      {"NaN scale", [&](FixtureNpz& n) { n.thr_scale_user = nan; },
       "model parse: npz field thr_scale_user: non-finite scalar NaN"},
      {"state_mean of 41", [](FixtureNpz& n) { n.state_mean.resize(41); },
       "contract violation: npz field state_mean shape has 41 elements, expected 40"},
      {"valid_mask of 743", [](FixtureNpz& n) { n.valid_mask.resize(743); },
       "contract violation: npz field valid_mask shape has 743 elements, expected 744"},
      {"bias_offset of 745", [](FixtureNpz& n) { n.bias_offset->resize(745); },
       "contract violation: npz field bias_offset shape has 745 elements, expected 744"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureNpz n;
    c.edit(n);
    EXPECT_EQ(error_text(load_npz_params(n.bytes())), c.text);
  }
  EXPECT_EQ(error_text(load_npz_params(bytes_of("not a zip"))).rfind("model parse: open NPZ: ", 0), 0u);
  // A missing required array.
  auto w = ts::NpzWriter::in_memory();
  (void)w.finish();
  // The archive is valid but empty, so the message comes from looking up an array and not from
  // opening the file.
  EXPECT_EQ(error_text(load_npz_params(w.take_bytes())), "model parse: npz field z_threshold: missing");
}

TEST(ContactNpz, ShapeCountOverflow) {
  // 2^40 * 2^40 = 2^80 does not fit in 64 bits, and a plain multiplication would wrap to 0. The
  // overflow is reported ahead of any comparison with the expected count.
  const std::uint64_t huge[] = {1ull << 40, 1ull << 40};
  EXPECT_EQ(error_text(check_npz_shape("x", huge, 1)), "model parse: npz field x shape overflows usize");
  const std::uint64_t scalar[] = {};
  EXPECT_TRUE(check_npz_shape("s", std::span(scalar, 0), 1).ok());
}

// With thresholds of positive infinity no score can exceed them under a strict comparison, and the
// mask is 0 throughout. The network is still present with a full-sized mu_b, so code that
// dereferences mlp needs no special case for the placeholder.
TEST(ContactModelFailClosed, PlaceholderParameters) {
  const ContactModel m = ContactModel::placeholder();
  EXPECT_TRUE(std::all_of(m.params.z_threshold.begin(), m.params.z_threshold.end(),
                          [](float v) { return std::isinf(v) && v > 0; }));
  EXPECT_EQ(m.params.valid_mask, std::vector<std::uint8_t>(kModelTaxels, 0));
  EXPECT_EQ(m.params.state_std, std::vector<double>(kStateDim, 1.0));
  EXPECT_EQ(m.mlp->mu_b.size(), kModelTaxels);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
