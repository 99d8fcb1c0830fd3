/*
 * Checks the figures that describe a fitted hand: the cost rows of each pose and of the model as a
 * whole, the count of hyperextended joints, and the evaluation of single poses. The poses are
 * synthetic, with coil readings computed from a known model and known angles, so an exact fit
 * costs nothing and each deliberate change has a cost that can be worked out beforehand.
 * Evaluations also need the chains built from the model's URDF text; cost_breakdown then takes
 * those evaluations together with the poses and angles they belong to.
 */
#include "kivo_caliber/fit_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"

namespace kivo_caliber {
namespace {

using testing::kOneDegree;

// Takes the model through its URDF text. A text that cannot be read is thrown as an error, so the
// calling test ends before it uses any chains.
UrdfHandModel chains_of(const HandModel& m) {
  auto chains = UrdfHandModel::from_str(testing::tx_base_urdf(m), "test hand");
  if (!chains) throw std::runtime_error(chains.error());
  return std::move(*chains);
}

// Radians, five for the thumb and four repeated for the other fingers. The joints are bent well
// inside their limits, so the hyperextension term adds nothing.
std::vector<double> interior() { return testing::prior_angles({0.1, 0.3, 0.1, 0.3, 0.2}, {0.4, 0.05, 0.5, 0.3}); }

// The readings are what m itself gives at theta, so evaluating with the same m and theta leaves no
// coil error. Reference angles stay unset; a test that wants them fills in theta_ref.
SolverPose exact_pose(const HandModel& m, std::string name, const std::vector<double>& theta) {
  return SolverPose{std::move(name), testing::observe(m, theta), std::nullopt, std::nullopt};
}

TEST(FitMetrics, BreakdownRowsWithDefaultWeights) {
  const HandModel base = testing::document_model(false);
  HandModel fitted = base;
  // The first pose is recorded with the shorter bone and the second with the longer one. Under the
  // fitted model the first is therefore wrong by 2 mm at the index finger and the second fits
  // exactly.
  fitted.finger(1).bones.proximal += 2;
  std::vector<double> flat(21, 0.0);
  // Two joints of each finger but the thumb stand at 2 degrees, away from the zero reference
  // angles set for this pose below.
  for (std::size_t f = 1; f < 5; ++f) flat[theta_offset(f) + 2] = flat[theta_offset(f) + 3] = 2 * kOneDegree;
  std::vector<SolverPose> poses = {exact_pose(base, "palmFlat", flat), exact_pose(fitted, "other", interior())};
  poses[0].theta_ref = std::vector<double>(21, 0.0);
  const std::vector<std::vector<double>> angles = {flat, interior()};
  UrdfHandModel chains = chains_of(fitted);
  std::vector<PoseEvaluation> evals;
  for (std::size_t k = 0; k < 2; ++k) {
    // Evaluations are stored in the order of the poses and angles, because cost_breakdown gets the
    // three lists side by side and pairs them by position.
    evals.push_back(evaluate_pose(fitted, poses[k], angles[k], {}, builtin_joint_limits(), chains));
  }
  const CostBreakdown b = cost_breakdown(fitted, base, poses, angles, {}, builtin_joint_limits(), evals);
  ASSERT_EQ(b.poses.size(), 2u);

  std::vector<std::string> flat_rows;
  for (const TermRow& r : b.poses[0].terms) flat_rows.push_back(r.name);
  EXPECT_EQ(flat_rows,
            (std::vector<std::string>{"FK pos (5 指 L2: √Σ‖dp‖²)", "FK rot (5 指 L2: √Σ‖dr‖²)", "theta_ref deviation",
                                      "hyperextension", "coplanar (palmFlat)", "orientation (palmFlat)"}));
  double share = 0;
  for (const TermRow& r : b.poses[0].terms) share += r.share_pct;
  EXPECT_NEAR(share, 100, 1e-9);
  // Two millimetres of index proximal bone: the index tip's error.
  EXPECT_EQ(b.poses[0].terms[0].raw.substr(b.poses[0].terms[0].raw.size() - 3), " mm");

  std::vector<std::string> globals;
  for (const GlobalRow& g : b.globals) globals.push_back(g.name);
  EXPECT_EQ(globals, (std::vector<std::string>{"emf_rx_range", "emf_base_ratio", "emf_base_abs", "emf_base_lateral",
                                               "emf_base_wrist_abs", "emf_tx_rpy → 0 (整体)", "skeleton_ratio"}));
  // Only a bone differs from the base model, so the five transmitter rows stay at zero and
  // skeleton_ratio is the one that must react.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(b.globals[i].weighted, 0.0) << globals[i];
  EXPECT_GT(b.globals.back().weighted, 0.0);

  // The second pose is its model's own recording within its limits: a zero
  // total, and every share 0.
  const PoseBreakdown& zero = b.poses[1];
  EXPECT_NEAR(zero.total, 0.0, 1e-12);
  // Rounding may leave a tiny total instead of zero. The shares must still be exactly 0, neither
  // NaN from 0 / 0 nor percentages of rounding noise.
  for (const TermRow& r : zero.terms) EXPECT_EQ(r.share_pct, 0.0) << r.name;
  ASSERT_EQ(zero.fingers.size(), 5u);
  for (const FingerRow& r : zero.fingers) EXPECT_EQ(r.share_pct, 0.0) << r.finger;
  EXPECT_EQ(zero.fingers[3].finger, "ring");

  // The grand total is the pose totals plus the global rows, with nothing counted outside them.
  double total = 0;
  for (const auto& p : b.poses) total += p.total;
  for (const auto& g : b.globals) total += g.weighted;
  EXPECT_DOUBLE_EQ(b.total, total);

  CostWeights pulls;
  // A finite sigma switches these two pulls on. Their rows take places 6 and 7, and 6 is where
  // skeleton_ratio stood with the default weights.
  pulls.sigma_emf_tx_pos_x = pulls.sigma_emf_tx_pitch = 1.0;
  const CostBreakdown with_pulls = cost_breakdown(fitted, base, poses, angles, pulls, builtin_joint_limits(), evals);
  EXPECT_EQ(with_pulls.globals[6].name, "emf_tx_pos.x → base");
  EXPECT_EQ(with_pulls.globals[7].name, "emf_tx_pitch → base");
}

TEST(FitMetrics, HyperextensionCountsOnlyTheCheckedJoints) {
  const HandModel m = testing::document_model(false);
  const JointLimits& limits = builtin_joint_limits();
  UrdfHandModel chains = chains_of(m);
  // The count and the cost follow different rules: the thumb's cmc_flex below its limit costs but
  // is not counted. The smallest angle is reported as 0 unless a counted joint is negative, so the
  // middle finger's joint at 0.3 degrees counts as one and still gives 0.
  const struct {
    std::size_t joint;
    double angle;
    std::size_t count;
    double min_deg;
    bool breakdown_row;
  } cases[] = {
      {1, limits.ranges[1].lower - 3 * kOneDegree, 0, 0, true},  // thumb cmc_flex: the cost's, not the count's
      {theta_offset(2) + 2, 0.3 * kOneDegree, 1, 0, true},       // middle pip at 0.3 degrees
      {theta_offset(3) + 0, -12 * kOneDegree, 1, -12, true},     // ring mcp_flex bent backwards
      {4, -20 * kOneDegree, 1, -20, true},                       // thumb ip
  };
  for (const auto& c : cases) {
    std::vector<double> theta = interior();
    theta[c.joint] = c.angle;
    const SolverPose pose = exact_pose(m, "other", theta);
    const PoseEvaluation e = evaluate_pose(m, pose, theta, {}, limits, chains);
    EXPECT_EQ(e.hyperext_count, c.count) << c.joint;
    EXPECT_NEAR(e.min_hyperext_deg, c.min_deg, 1e-9) << c.joint;
    // The joints listed finger by finger must add up to the pose's count.
    std::size_t listed = 0;
    for (const FingerEvaluation& f : e.fingers) listed += f.hyperextended.size();
    EXPECT_EQ(listed, c.count) << c.joint;
    const CostBreakdown b = cost_breakdown(m, m, std::span(&pose, 1), std::vector<std::vector<double>>{theta}, {},
                                           limits, std::span(&e, 1));
    const auto row = std::find_if(b.poses[0].terms.begin(), b.poses[0].terms.end(),
                                  [](const TermRow& r) { return r.name == "hyperextension"; });
    ASSERT_NE(row, b.poses[0].terms.end());
    EXPECT_GT(row->weighted, 0.0) << c.joint;
  }
}

TEST(FitMetrics, EvaluationAgainstTheCalibratedChains) {
  const HandModel m = testing::synthetic_truth();
  UrdfHandModel chains = chains_of(m);
  // A middle pinch whose thumb opens until the tips are 1.5 mm apart.
  std::vector<double> theta = testing::prior_angles({0.1, 0.4, 0.2, 0.4, 0.3}, {0.26, 0, 0.35, 0.17});
  // The middle finger's angles start at 9, so 9 is its first joint and 11 its third.
  theta[9] = 0.6;
  theta[11] = 0.6;
  testing::close_pinch(m, 2, theta, builtin_joint_limits());
  // Distance between the tips of thumb and middle finger with the thumb's last joint, angle 4, set
  // to ip and all else kept.
  const auto gap = [&](double ip) {
    std::vector<double> t = theta;
    t[4] = ip;
    return (finger_frames_in_hand(m, 0, finger_theta(0, t))[4].p - finger_frames_in_hand(m, 2, finger_theta(2, t))[4].p)
        .norm();
  };
  double lo = theta[4], hi = theta[4] + 0.3;
  // The search below needs the wanted gap inside its bracket; 0.3 rad of opening must be more than
  // enough.
  ASSERT_GT(gap(hi), 1.5);
  // Bisection: the midpoint replaces lo while the gap there is under 1.5 mm and hi otherwise. A
  // hundred halvings shrink the bracket to the limit of a double.
  for (int i = 0; i < 100; ++i) (gap((lo + hi) / 2) < 1.5 ? lo : hi) = (lo + hi) / 2;
  theta[4] = lo;
  SolverPose pinch = exact_pose(m, "pinchLoop_middle", theta);
  // The offset has the length √(3² + 4²) = 5, and the other four coils stay exact, so the rms over
  // five fingers is √(25 / 5).
  pinch.emf[1].pos += Eigen::Vector3d(0, 3, 4);  // the index coil 5 mm off
  const PoseEvaluation e = evaluate_pose(m, pinch, theta, {}, builtin_joint_limits(), chains);
  ASSERT_TRUE(e.pinch_distance_mm);
  EXPECT_NEAR(*e.pinch_distance_mm, 1.5, 1e-6);
  EXPECT_NEAR(e.fingers[1].pos_err_mm, 5.0, 1e-6);
  EXPECT_NEAR(e.fingers[0].pos_err_mm, 0.0, 1e-6);
  EXPECT_NEAR(e.pos_rms_mm, std::sqrt(25.0 / 5), 1e-9);
  EXPECT_NEAR(e.cost, pose_cost(m, pinch, theta, {}), 1e-12);
  // With the default weights the cost is the squared coil error plus the squared tip gap, 25 +
  // 2.25 = 27.25.
  EXPECT_NEAR(e.cost, 25.0 + 1.5 * 1.5, 1e-5);
  EXPECT_EQ(e.fingers[2].finger, "middle");
  EXPECT_EQ(e.fingers[0].theta.size(), 5u);

  const SolverPose flat = exact_pose(m, "palmFlat", interior());
  // Poses that are not pinches carry no distance at all, rather than a zero that would read as
  // touching tips.
  EXPECT_FALSE(evaluate_pose(m, flat, interior(), {}, builtin_joint_limits(), chains).pinch_distance_mm);
}

TEST(FitMetrics, PoseCostByName) {
  const HandModel m = testing::synthetic_truth();
  const auto t = interior();
  CostWeights w;
  // Recorded from the model itself, so the table-top term is all that is left of the cost.
  const SolverPose table = exact_pose(m, "tableTop", t);
  EXPECT_NEAR(pose_cost(m, table, t, w), tabletop_theta_cost(t, w.sigma_tabletop_theta), 1e-9);
  // The evaluation weighs the table-top term with sigma_theta_ref.
  w.sigma_theta_ref = 2 * w.sigma_tabletop_theta;
  UrdfHandModel chains = chains_of(m);
  // The cost goes with 1 / sigma², so a sigma twice as large leaves a quarter of the term.
  EXPECT_NEAR(evaluate_pose(m, table, t, w, builtin_joint_limits(), chains).cost,
              tabletop_theta_cost(t, w.sigma_tabletop_theta) / 4, 1e-9);
  const SolverPose flat = exact_pose(m, "palmFlat", t);
  // Without reference angles of its own, palmFlat is held against a flat hand of 21 zeros, and the
  // coplanar and orientation terms come on top.
  EXPECT_NEAR(pose_cost(m, flat, t, w),
              pose_fit(m, flat.emf, t, std::vector<double>(21, 0.0), w).weighted +
                  coplanar_cost(m, t, w.sigma_coplanar) + orientation_cost(m, t, w.sigma_orientation),
              1e-9);
  SolverPose other = exact_pose(m, "other", t);
  other.theta_ref = std::vector<double>(21, 0.1);
  EXPECT_NEAR(pose_cost(m, other, t, w), pose_fit(m, other.emf, t, *other.theta_ref, w).weighted, 1e-12);
  // Makes sure that the reference angles cost something; otherwise the comparison above could pass
  // as zero against zero.
  EXPECT_GT(pose_cost(m, other, t, w), 0.0);
}

}  // namespace
}  // namespace kivo_caliber
