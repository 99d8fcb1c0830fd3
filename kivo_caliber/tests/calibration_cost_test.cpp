/*
 * Tests the calibration cost and its gradient, both through the separate term functions and
 * through hand_model_cost, which reads one flat vector: the model's parameters first, then 21
 * joint angles per pose. Several tests isolate a term by evaluating twice with one thing changed,
 * such as a weight, a pose name or the base model, and comparing the results. The poses come
 * either from one_pose_context, with a single noisy pose, or from synthetic_set, with six
 * noise-free ones.
 */
#include "kivo_caliber/calibration_cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber {
namespace {

using testing::kOneDegree;

// One pose of any name at `theta`, observed near the model's coils.
CostContext one_pose_context(const HandModel& m, const std::string& name, const std::vector<double>& theta,
                             std::optional<std::vector<double>> ref = std::nullopt) {
  // The generator restarts from one seed on each call, so equal models and angles get equal noise.
  // The base model is m itself and the weights are the defaults, which leaves a test to change
  // just the part it studies.
  std::mt19937_64 rng(11);
  return CostContext{m,
                     {SolverPose{name, testing::noisy_observations(m, theta, rng, 2.0, 0.05), std::move(ref), {}}},
                     {},
                     builtin_joint_limits()};
}

// The hyperextension cases depend on the flexion joints here lying above their lower limits, so
// that the one joint they push down is the only source of cost.
std::vector<double> interior_angles() {
  return testing::prior_angles({0.1, 0.3, 0.1, 0.3, 0.2}, {0.4, 0.05, 0.5, 0.3});
}

TEST(CalibrationCost, TermsWithInfiniteSigmaAddExactlyZero) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10; ++i) {
    const HandModel m = testing::random_model(rng);
    const HandModel base = testing::random_model(rng);
    const auto t = testing::random_angles(rng);
    EXPECT_EQ(mcp_x_zero_cost(m, t, kSigmaOff), 0.0);
    EXPECT_EQ(emf_base_ratio_cost(m, kSigmaOff), 0.0);
    EXPECT_EQ(emf_base_abs_cost(m, kSigmaOff), 0.0);
    EXPECT_EQ(emf_base_lateral_cost(m, kSigmaOff), 0.0);
    EXPECT_EQ(emf_base_wrist_cost(m, kSigmaOff), 0.0);
    EXPECT_EQ(skeleton_ratio_cost(m, base, true, kSigmaOff), 0.0);
    // The same model with a finite sigma gives a positive cost, so the zero of this term above
    // comes from the sigma and not from a model with nothing to penalise.
    EXPECT_GT(emf_base_abs_cost(m, 1.0), 0.0);
  }
  // The pulls towards the base model, off by default: moving what they pull
  // towards changes neither the cost nor the gradient.
  std::mt19937_64 rng2(5);
  const HandModel m = testing::random_model(rng2);
  const auto theta = interior_angles();
  CostContext ctx = one_pose_context(m, "palmFlat", theta, std::vector<double>(21, 0.0));
  const auto x = testing::full_vector(m, {theta});
  const CostValue at = hand_model_cost(x, ctx);
  // x still holds the old transmitter pose, so the base is now 7 mm and 0.2 rad away from it.
  ctx.base_model.emf_tx_pos.x() += 7;
  ctx.base_model.emf_tx_rpy.y() += 0.2;
  const CostValue moved = hand_model_cost(x, ctx);
  EXPECT_EQ(moved.cost, at.cost);
  EXPECT_EQ(moved.gradient, at.gradient);
  // With one pull switched on the same move must show; otherwise the equalities above would also
  // hold for a base model that the cost does not read.
  ctx.weights.sigma_emf_tx_pos_x = 1.0;
  EXPECT_NE(hand_model_cost(x, ctx).cost, at.cost);
}

TEST(CalibrationCost, DefaultCostIsTheSumOfItsTerms) {
  const auto set = testing::synthetic_set();
  std::mt19937_64 rng(9);
  const CostContext ctx{testing::document_model(false), set.poses, {}, builtin_joint_limits()};
  // The angles are the truth's but the parameters are random, so the model matches neither the
  // observations nor the base model.
  const auto x = testing::full_vector(testing::random_model(rng), set.angles);
  // The cost's model takes each meta_pos y from the base model.
  const HandModel m = HandModel::from_vec(ctx.base_model, std::span<const double>(x).first(NUM_PARAMS));
  const CostWeights& w = ctx.weights;
  // Terms of the model alone enter once, outside the loop over the poses.
  double sum = emf_rx_range_cost(m, w.sigma_rx_pos, w.sigma_rx_rot) +
               skeleton_ratio_cost(m, ctx.base_model, true, w.sigma_skeleton_ratio);
  for (std::size_t k = 0; k < set.poses.size(); ++k) {
    const SolverPose& p = set.poses[k];
    const std::span<const double> t = set.angles[k];
    std::optional<std::span<const double>> ref;
    if (p.theta_ref) ref = *p.theta_ref;
    // These two apply to each pose whatever its name. The synthetic angles lie at least 1 degree
    // inside the limits, so hyperextension adds zero here; its value has its own test.
    sum += pose_fit(m, p.emf, t, ref, w).weighted + hyperextension_cost(t, ctx.limits, w.sigma_hyperext);
    if (p.name == "palmFlat")
      sum += coplanar_cost(m, t, w.sigma_coplanar) + orientation_cost(m, t, w.sigma_orientation);
    if (p.name == "tableTop") sum += tabletop_theta_cost(t, w.sigma_tabletop_theta);
    if (auto target = pinch_target(p.name)) sum += pinch_contact_cost(m, t, *target, w.sigma_contact);
  }
  // The tolerance is relative because another order of additions changes the rounding in
  // proportion to the sum.
  EXPECT_NEAR(hand_model_cost(x, ctx).cost, sum, 1e-12 * sum);
}

TEST(CalibrationCost, McpXZeroOfAFlatPoseWithTheIndexPipBesideItsKnuckle) {
  const HandModel m = testing::document_model(false);
  std::vector<double> theta(21, 0.0);
  // Abduction turns the proximal bone about Y: the PIP moves to -L sin(a).
  theta[theta_offset(1) + 1] = std::asin(-2.0 / m.finger(1).bones.proximal);
  // With sin(a) = -2 / L the PIP lies 2 mm beside its knuckle, and with a sigma of 2 that costs (2
  // / 2)^2 = 1. The fingers without abduction add nothing.
  EXPECT_NEAR(mcp_x_zero_cost(m, theta, 2.0), 1.0, 1e-12);
  CostContext ctx = one_pose_context(m, "palmFlat", theta);
  const auto x = testing::full_vector(m, {theta});
  const double off = hand_model_cost(x, ctx).cost;
  ctx.weights.sigma_mcp_x_zero = 2.0;
  // The difference of two full costs carries their rounding, hence a wider tolerance than for the
  // term alone.
  EXPECT_NEAR(hand_model_cost(x, ctx).cost - off, 1.0, 1e-9);
}

TEST(CalibrationCost, Hyperextension) {
  const JointLimits& limits = builtin_joint_limits();
  const double sigma = CostWeights{}.sigma_hyperext;
  const struct {
    std::size_t joint;  // among the 21
    double below_deg;
    double cost;
  } cases[] = {
      {theta_offset(2) + 2, 0, 0},    // middle pip at its limit
      {theta_offset(2) + 2, 5, 1.0},  // 5 degrees below: (5 deg / 5 deg)^2
      {1, 5, 1.0},                    // thumb cmc_flex
      {theta_offset(4) + 0, 5, 1.0},  // pinky mcp_flex
      {theta_offset(1) + 1, 5, 0},    // mcp_abd is no flexion joint
      {2, 5, 0},                      // nor is thumb cmc_abd
  };
  for (const auto& c : cases) {
    std::vector<double> theta = interior_angles();
    theta[c.joint] = limits.ranges[c.joint].lower - c.below_deg * kOneDegree;
    EXPECT_NEAR(hyperextension_cost(theta, limits, sigma), c.cost, 1e-12) << c.joint;
    // The last argument is the index where the pose's angles start in the full gradient: with 100,
    // joint 1 is reported as entry 101.
    const auto g = hyperextension_gradient(theta, limits, sigma, 100);
    if (c.cost == 0) {
      // A cost of zero yields an empty list, not entries of value zero.
      EXPECT_TRUE(g.empty()) << c.joint;
    } else {
      ASSERT_EQ(g.size(), 1u);
      EXPECT_EQ(g[0].first, 100 + c.joint);
      // The derivative of w * d^2 is 2 * w * d, with d = -5 degrees = -0.0873 rad. For a sigma of
      // 5 degrees w is 1 / 0.0873^2, which gives about -22.9; being negative, it makes a descent
      // step raise the angle.
      EXPECT_NEAR(g[0].second, 2 * sigma_weight(sigma) * (-5 * kOneDegree), 1e-9);
    }
  }
}

// The gradient and cost of a pose against the same pose under a name with no
// shape term.
struct NamedDifference {
  double cost;
  std::vector<double> angle_gradient;  // the pose's 21 entries
};
// Both evaluations share the model, the angles and the observations, so the data fit and the model
// terms cancel in the difference. What remains is the term chosen by the name plus the reference
// term, if a reference is given.
NamedDifference shape_term_of(const std::string& name, const std::vector<double>& theta,
                              std::optional<std::vector<double>> ref = std::nullopt) {
  std::mt19937_64 rng(21);
  const HandModel m = testing::random_model(rng);
  CostContext ctx = one_pose_context(m, name, theta, ref);
  const auto x = testing::full_vector(m, {theta});
  const CostValue named = hand_model_cost(x, ctx);
  ctx.poses[0].name = "plain";
  ctx.poses[0].theta_ref.reset();
  const CostValue plain = hand_model_cost(x, ctx);
  NamedDifference d{named.cost - plain.cost, {}};
  // The pose's angles start at entry 61, after the model's parameters, whose gradient entries are
  // not compared.
  for (std::size_t i = 0; i < 21; ++i) d.angle_gradient.push_back(named.gradient[61 + i] - plain.gradient[61 + i]);
  return d;
}

TEST(CalibrationCost, PoseSpecificTerms) {
  // tableTop at its target posture: nothing from the table-top term.
  std::vector<double> table = interior_angles();
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t o = theta_offset(f);
    table[o] = std::numbers::pi / 2;
    table[o + 1] = table[o + 2] = table[o + 3] = 0;
  }
  EXPECT_EQ(tabletop_theta_cost(table, CostWeights{}.sigma_tabletop_theta), 0.0);
  const NamedDifference tt = shape_term_of("tableTop", table);
  EXPECT_EQ(tt.cost, 0.0);
  // Entries 0 to 4 are the thumb's, which stays at its interior angles while the cost must still
  // be zero.
  for (std::size_t i = 5; i < 21; ++i) EXPECT_EQ(tt.angle_gradient[i], 0.0) << i;

  // The reference term belongs to the pose that carries one, whatever its
  // name: a flat pose without a reference has none.
  const std::vector<double> theta = interior_angles();
  std::vector<double> ref(21, 0.05);
  const NamedDifference flat_no_ref = shape_term_of("palmFlat", theta);
  // Seed 21 rebuilds the model that shape_term_of draws first from its own generator. The
  // unique_ptr only provides an lvalue for random_model within one expression.
  const double flat_terms = coplanar_cost(testing::random_model(*std::make_unique<std::mt19937_64>(21)), theta, 3.0);
  EXPECT_GT(flat_terms, 0.0);
  const NamedDifference other_ref = shape_term_of("other", theta, ref);
  // The thumb's squared differences from 0.05 sum to 0.1525 and each finger's to 0.3875, so the
  // sum is 0.1525 + 4 * 0.3875 = 1.7025 before weighting.
  double ref_sum = 0;
  for (std::size_t i = 0; i < 21; ++i) ref_sum += (theta[i] - ref[i]) * (theta[i] - ref[i]);
  EXPECT_NEAR(other_ref.cost, sigma_weight(CostWeights{}.sigma_theta_ref) * ref_sum, 1e-9);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_NEAR(other_ref.angle_gradient[i], 2 * sigma_weight(CostWeights{}.sigma_theta_ref) * (theta[i] - ref[i]),
                1e-9);
  }
  // On a flat pose the reference adds to the shape terms and replaces none of them.
  const NamedDifference flat_ref = shape_term_of("palmFlat", theta, ref);
  EXPECT_NEAR(flat_ref.cost - flat_no_ref.cost, other_ref.cost, 1e-9);

  // A ring pinch moves only the thumb's and the ring's angles.
  const NamedDifference ring = shape_term_of("pinchLoop_ring", theta);
  EXPECT_GT(ring.cost, 0.0);
  for (std::size_t f : {1u, 2u, 4u}) {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(ring.angle_gradient[theta_offset(f) + j], 0.0) << f << " " << j;
  }
  EXPECT_NE(ring.angle_gradient[theta_offset(3)], 0.0);
  EXPECT_NE(ring.angle_gradient[3], 0.0);
}

TEST(CalibrationCost, LegacyMetaRatioReadsTheKnucklePositions) {
  const HandModel base = testing::document_model(false);
  HandModel m = base;
  // One bone off the base's proportions gives the ratio term something to penalise, so the
  // comparisons below are not between zeros.
  m.finger(2).bones.middle += 3;
  HandModel moved = m;
  moved.finger(2).meta_pos.x() += 4;
  moved.finger(3).meta_pos.z() -= 6;
  const double sigma = CostWeights{}.sigma_skeleton_ratio;
  EXPECT_EQ(skeleton_ratio_cost(moved, base, false, sigma), skeleton_ratio_cost(m, base, false, sigma));
  EXPECT_GT(skeleton_ratio_cost(moved, base, true, sigma), skeleton_ratio_cost(m, base, true, sigma));
  EXPECT_EQ(skeleton_ratio_cost(base, base, true, sigma), 0.0);
  // The gradient too: with the flag off the skeleton term gives the knuckle
  // entries nothing.
  const auto set = testing::synthetic_set();
  CostContext ctx{base, set.poses, {}, builtin_joint_limits()};
  const auto xm = testing::full_vector(m, set.angles);
  // Three evaluations at one point: the term without knuckles, no skeleton term, and the term with
  // knuckles. Both weights must be restored before the third.
  ctx.weights.enable_legacy_skeleton_meta_ratio = false;
  const CostValue off = hand_model_cost(xm, ctx);
  ctx.weights.sigma_skeleton_ratio = kSigmaOff;
  const CostValue none = hand_model_cost(xm, ctx);
  // Other terms also reach these entries, so they are compared with the run without a skeleton
  // term and not with zero.
  for (std::size_t i : {28u, 29u, 39u, 40u}) EXPECT_NEAR(off.gradient[i], none.gradient[i], 1e-6) << i;
  ctx.weights.sigma_skeleton_ratio = CostWeights{}.sigma_skeleton_ratio;
  ctx.weights.enable_legacy_skeleton_meta_ratio = true;
  const CostValue on = hand_model_cost(xm, ctx);
  EXPECT_GT(std::abs(on.gradient[29] - none.gradient[29]), 1e-3);
}

TEST(CalibrationCost, EmfRxRangeIsZeroAtTheCoilCentre) {
  HandModel m = testing::document_model(false);
  for (std::size_t f = 1; f < 5; ++f) {
    m.finger(f).emf_rx_pos = Eigen::Vector3d(0, -5, 15);
    m.finger(f).emf_rx_rpy.setZero();
  }
  m.thumb.emf_rx_pos = Eigen::Vector3d(9, -9, 9);
  m.thumb.emf_rx_rpy = Eigen::Vector3d(0.3, 0.3, 0.3);
  EXPECT_EQ(emf_rx_range_cost(m, 2.0, 0.1), 0.0);
  for (const auto& [i, v] : emf_rx_range_gradient(m, 2.0, 0.1)) EXPECT_EQ(v, 0.0) << i;
  // Moving y from -5 to -3 is 2 off the centre, and with a sigma of 2 that costs (2 / 2)^2 = 1.
  m.finger(4).emf_rx_pos.y() = -3;
  EXPECT_NEAR(emf_rx_range_cost(m, 2.0, 0.1), 1.0, 1e-12);
}

TEST(CalibrationCost, BrokenShapesAreContractViolations) {
  const HandModel m = testing::document_model(false);
  const auto theta = interior_angles();
  const auto x = testing::full_vector(m, {theta});
  // The context is taken by value, so each case stays separate. An empty string means that nothing
  // was thrown; an exception other than a logic_error would escape and fail the test.
  const auto message = [&](CostContext ctx, std::span<const double> v) -> std::string {
    try {
      hand_model_cost(v, ctx);
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  };
  CostContext ok = one_pose_context(m, "palmFlat", theta);
  CostContext unknown = ok;
  // The prefix alone demands a known finger, whereas names such as "other" above are accepted and
  // just have no shape term.
  unknown.poses[0].name = "pinchLoop_toe";
  EXPECT_EQ(message(unknown, x), "unknown pinchLoop pose: pinchLoop_toe");
  CostContext short_ref = ok;
  short_ref.poses[0].theta_ref = std::vector<double>(20, 0.0);
  EXPECT_EQ(message(short_ref, x), "expected flat 21-DOF theta_ref slice");
  CostContext four = ok;
  four.poses[0].emf.pop_back();
  EXPECT_NE(message(four, x), "");
  EXPECT_NE(message(ok, std::span<const double>(x).first(x.size() - 1)), "");
  // The unchanged context passes, so each failure above is due to its single change.
  EXPECT_EQ(message(ok, x), "");
  // pose_fit checks the number of angles itself when it is called directly.
  EXPECT_THROW(pose_fit(m, ok.poses[0].emf, std::span<const double>(theta).first(20), std::nullopt, {}),
               std::logic_error);
}

}  // namespace
}  // namespace kivo_caliber
