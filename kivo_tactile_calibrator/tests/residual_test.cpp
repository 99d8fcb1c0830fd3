/*
 * Checks how a contact model turns pressure frames and joint angles into a residual and a score
 * per taxel, with expected values that can be worked out by hand. compute_tactile_residual takes
 * the network's mu and a bias offset off the pressure, then divides a baseline smoothed over the
 * frames by sigma. That baseline and the previous joint sample live in the state passed to it, so
 * the order and times of the calls decide the results. fail_closed_residual and joint_velocity are
 * tested without such a state.
 */
#include "kivo_tactile_calibrator/residual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Zero weights, mu bias 0.25, log-sigma bias 0 (sigma ln 2 + 0.1), bias
// offset 0.05, only taxel 10 valid.
ContactModel one_taxel_model() {
  // With zero weights the joint angles cannot move mu or sigma, so the expected values depend on
  // pressure alone.
  FixtureNpz n;
  n.valid_mask.assign(kModelTaxels, 0);
  n.valid_mask[10] = 1;
  n.bias_offset = std::vector<float>(kModelTaxels, 0.05f);
  return parse_contact_model(safetensors_bytes(mlp_tensors(0.25f, 0.0f)), n.bytes()).value();
}

// The parentheses matter: braces would make a list of two elements, the count and v.
std::vector<double> joints(double v = 0.1) { return std::vector<double>(kModelJoints, v); }

TEST(TactileResidual, SmoothedScoreOverFrames) {
  TactileResidualState state(one_taxel_model());
  struct Frame {
    float pressure;
    float residual;
    float score;
  };
  // The residual is pressure - 0.25, limited to 0..2, less 0.05: 2.5 gives 2 - 0.05 = 1.95. The
  // score is the baseline, 0.6 old + 0.4 new, over sigma 0.793147: 0.6 * 0.7 + 0.4 * 1.95 = 1.2
  // gives 1.51296. A negative pressure reports -1 twice, yet feeds -0.05 to the baseline (0.72 -
  // 0.02 = 0.7); the NaN frame's score depends on that: 0.42 - 0.02 = 0.4, over sigma 0.50432.
  const Frame frames[] = {{1.0f, 0.7f, 0.88256f},
                          {2.5f, 1.95f, 1.5129601f},
                          {-0.1f, -1.0f, -1.0f},
                          {kNaNf, -0.05f, 0.50432f},
                          {0.3f, 0.0f, 0.302592f}};
  std::uint64_t t_us = 1'000'000;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.pressure);
    // The masked taxels get a clear pressure too, so their zeros come from the mask and not from
    // an empty input.
    std::vector<float> p(kModelTaxels, 0.7f);
    p[10] = f.pressure;
    const auto q = joints();
    auto out = compute_tactile_residual(state, p, std::span<const double>(q), t_us += 10'000);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(out->residual[10], f.residual, 1e-5f);
    EXPECT_NEAR(out->score[10], f.score, 1e-5f);
    // Dead taxels: residual 0, score 0 (the baseline is -bias there, floored at 0).
    EXPECT_EQ(out->residual[11], 0.0f);
    EXPECT_EQ(out->score[11], 0.0f);
  }
}

TEST(TactileResidual, PlaceholderReportsNothing) {
  TactileResidualState state(ContactModel::placeholder());
  std::vector<float> p(kModelTaxels, 3.0f);
  // A negative pressure must still come out as -1, even from a model that reports 0 for a pressure
  // of 3.
  p[5] = -0.5f;
  const auto q = joints();
  auto out = compute_tactile_residual(state, p, std::span<const double>(q), 0);
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < kModelTaxels; ++i) {
    EXPECT_EQ(out->residual[i], i == 5 ? -1.0f : 0.0f);
    EXPECT_EQ(out->score[i], i == 5 ? -1.0f : 0.0f);
  }
}

TEST(TactileResidual, VelocitiesFromConsecutiveFrames) {
  TactileResidualState state(ContactModel::placeholder());
  const std::vector<float> p(kModelTaxels, 0.0f);
  auto q = joints(0.0);
  ASSERT_TRUE(compute_tactile_residual(state, p, std::span<const double>(q), 5'000'000));
  for (double v : state.velocities()) EXPECT_EQ(v, 0.0);
  // 0.5 s later: (0.2 - 0) / 0.5.
  q = joints(0.2);
  ASSERT_TRUE(compute_tactile_residual(state, p, std::span<const double>(q), 5'500'000));
  EXPECT_DOUBLE_EQ(state.velocities()[0], 0.4);
  // The same time again: the raw difference, limited to 50.
  q[0] = 0.2 + 80.0;
  // Both steps count from the last frame's 0.2: joint 0 moves by 80 and is cut to 50, joint 1
  // moves by -0.3 and passes unchanged.
  q[1] = 0.2 - 0.3;
  ASSERT_TRUE(compute_tactile_residual(state, p, std::span<const double>(q), 5'500'000));
  EXPECT_DOUBLE_EQ(state.velocities()[0], 50.0);
  EXPECT_NEAR(state.velocities()[1], -0.3, 1e-12);
  EXPECT_DOUBLE_EQ(state.velocities()[2], 0.0);
}

// The network passes the normalised velocity of joint 3 through to the mu
// of taxel 10 (two ReLU paths, one for each sign), so the residual shows the
// input: a velocity is normalised with the velocity's own mean and deviation,
// which here differ from those of the joint's angle.
TEST(TactileResidual, VelocitiesAreNormalisedWithTheirOwnStatistics) {
  constexpr std::size_t kJoint = 3, kTaxel = 10;
  // The network's input holds the 20 angles first, then the 20 velocities, so joint 3's velocity
  // is input 23.
  constexpr std::size_t kInput = kModelJoints + kJoint;
  auto tensors = mlp_tensors();
  const auto set = [&](const char* name, std::size_t row, std::size_t col, float v) {
    for (auto& t : tensors) {
      if (t.name == name) t.values[row * (t.shape.size() > 1 ? t.shape[1] : 1) + col] = v;
    }
  };
  set("fc1.weight", 0, kInput, 1.0f);
  set("fc1.weight", 1, kInput, -1.0f);
  set("fc2.weight", 0, 0, 1.0f);
  set("fc2.weight", 1, 1, 1.0f);
  set("mu_head.weight", kTaxel, 0, 1.0f);
  set("mu_head.weight", kTaxel, 1, -1.0f);
  FixtureNpz n;
  n.valid_mask.assign(kModelTaxels, 0);
  n.valid_mask[kTaxel] = 1;
  // Mixed-up statistics would show at once: for velocity 0 the right pair gives mu (0 - 0.5) / 2 =
  // -0.25, the angle's pair (0 + 0.3) / 0.25 = 1.2.
  n.state_mean[kJoint] = -0.3;
  n.state_std[kJoint] = 0.25;
  n.state_mean[kInput] = 0.5;
  n.state_std[kInput] = 2.0;
  TactileResidualState state(parse_contact_model(safetensors_bytes(tensors), n.bytes()).value());

  const std::vector<float> p(kModelTaxels, 1.0f);
  struct Frame {
    double angle;
    std::uint64_t t_us;
    float residual;  // 1 - (velocity - 0.5) / 2
  };
  for (const Frame& f : {Frame{0.0, 5'000'000, 1.25f}, Frame{0.2, 5'500'000, 1.05f}, Frame{0.0, 6'000'000, 1.45f}}) {
    SCOPED_TRACE(f.t_us);
    auto q = joints(0.0);
    q[kJoint] = f.angle;
    const auto out = compute_tactile_residual(state, p, std::span<const double>(q), f.t_us);
    ASSERT_TRUE(out);
    EXPECT_NEAR(out->residual[kTaxel], f.residual, 1e-6f);
  }
}

TEST(TactileResidual, UnusableFramesResetTheState) {
  TactileResidualState state(one_taxel_model());
  std::vector<float> p(kModelTaxels, 1.0f);
  const auto q = joints(0.0), q2 = joints(0.5);
  ASSERT_TRUE(compute_tactile_residual(state, p, std::span<const double>(q), 1'000'000));
  const std::vector<float> wide(768, 1.0f);
  const std::vector<double> short_q(19, 0.0);
  struct Case {
    const char* name;
    std::span<const float> pressure;
    std::optional<std::span<const double>> joints;
  };
  // The cases hold views: p may be written between calls but not resized, and the vectors must
  // outlive the loop.
  const Case cases[] = {{"768 taxels", wide, std::span<const double>(q)},
                        {"no joint angles", p, std::nullopt},
                        {"19 joint angles", p, std::span<const double>(short_q)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good frame first, so that each case has a baseline and a joint sample to lose.
    ASSERT_TRUE(compute_tactile_residual(state, p, std::span<const double>(q), 1'000'000));
    EXPECT_FALSE(compute_tactile_residual(state, c.pressure, c.joints, 1'010'000).has_value());
    // After the reset: zero velocities and a baseline of the frame's own residual.
    p[10] = 2.5f;
    // Without the reset, the jump from 0 to 0.5 within 20 ms would give velocity 25, and in the
    // first case the score would be 1.2 / sigma, not 1.95 / sigma.
    auto out = compute_tactile_residual(state, p, std::span<const double>(q2), 1'020'000);
    ASSERT_TRUE(out.has_value());
    for (double v : state.velocities()) EXPECT_EQ(v, 0.0);
    EXPECT_NEAR(out->score[10], 1.95f / (std::log(2.0f) + 0.1f), 1e-5f);
    p[10] = 1.0f;
  }
}

TEST(TactileResidual, FailClosedOutputs) {
  std::vector<float> p(kModelTaxels, 0.5f);
  p[0] = -1.0f;
  // Negative zero compares equal to 0, so it must not be marked -1 as a negative pressure is.
  p[743] = -0.0f;
  auto out = fail_closed_residual(p);
  EXPECT_EQ(out.residual[0], -1.0f);
  EXPECT_EQ(out.residual[743], 0.0f);
  EXPECT_EQ(out.residual, out.score);
  // A short frame: 744 outputs, the missing values as 0.
  const std::vector<float> short_frame(10, -2.0f);
  out = fail_closed_residual(short_frame);
  ASSERT_EQ(out.residual.size(), kModelTaxels);
  // Index 9 is the last value given, index 10 the first one missing.
  EXPECT_EQ(out.residual[9], -1.0f);
  EXPECT_EQ(out.residual[10], 0.0f);
  // A longer frame: only the first 744 values count.
  const std::vector<float> long_frame(800, -2.0f);
  EXPECT_EQ(fail_closed_residual(long_frame).score.size(), kModelTaxels);
}

TEST(JointVelocity, ClampKeepsNaN) {
  const JointSample prev{{0.0, 0.0, 0.0}, 1.0};
  const std::vector<double> q{1.0, std::nan(""), -200.0};
  std::vector<double> v;
  // 0.5 s after prev: 1 / 0.5 = 2, and -200 / 0.5 = -400, which the limit turns into -50.
  joint_velocity(q, &prev, true, v, 1.5, 50.0);
  EXPECT_DOUBLE_EQ(v[0], 2.0);
  // A NaN angle must stay visible as NaN; turned into a limit, it would pass for a real velocity.
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_DOUBLE_EQ(v[2], -50.0);
  joint_velocity(q, &prev, false, v, 1.5, 50.0);
  EXPECT_DOUBLE_EQ(v[2], -400.0);
  // A reversed time divides by one second.
  joint_velocity(q, &prev, false, v, 0.5, 50.0);
  EXPECT_DOUBLE_EQ(v[0], 1.0);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
