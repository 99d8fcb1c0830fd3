/*
 * Checks the stage objectives and the terms they are built from on randomly generated hand models.
 * A model is built from a URDF and a configuration, a frame target from that model and human
 * keypoints, and the costs from both plus the robot keypoints at a joint vector. Gradients are
 * compared with central differences; the other tests change one input or setting and look at which
 * term reacts. Several of them demand exact equality, because a skipped edge or triple must add
 * nothing at all, not merely something small. Seeds are fixed, so the inputs repeat from run to
 * run.
 */
#include "kivo_retargeting/topo_cost.hpp"

#include <cmath>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "topo_test_models.hpp"

namespace kivo_retargeting {
namespace {

using testing::hand1_config;
using testing::make_core;
using testing::random_human;
using testing::random_q;

// Relative difference of an analytic gradient to central differences.
double gradient_error(const std::function<CostGradient(const JointVector&)>& f, const JointVector& q) {
  const JointVector analytic = f(q).gradient;
  JointVector numeric;
  // Central differences have an error that shrinks with h squared, while rounding grows as h gets
  // smaller; this step keeps both below the 1e-6 the test allows.
  const double h = 1e-6;
  for (Eigen::Index j = 0; j < q.size(); ++j) {
    JointVector plus = q, minus = q;
    plus[j] += h;
    minus[j] -= h;
    numeric[j] = (f(plus).cost - f(minus).cost) / (2 * h);
  }
  // Relative for large gradients, absolute below a norm of 1, which also avoids dividing by zero.
  // A difference of 1e-4 on a norm of 200 gives 5e-7; a difference of 1e-7 on a norm of 0.01 stays
  // 1e-7.
  return (analytic - numeric).norm() / std::max(1.0, analytic.norm());
}

// Three settings, four models each and three joint vectors per model give 36 points, each checked
// for both stages.
TEST(TopoCost, StageGradientsMatchCentralDifferences) {
  struct Settings {
    const char* name;
    bool thumb_free;
    double backoff;
    double antirev;
    std::uint64_t skip;
  };
  // Filled by position: free thumb, back-off, anti-reversal weight, skipped triples. The last row
  // also switches the anti-reversal term off.
  const Settings settings[] = {
      {"built-in hand 1", true, 0.0, 20.0, 1},
      {"thumb bound, back-off", false, 0.005, 20.0, 0},
      {"free thumb, every triple, back-off", true, 0.004, 0.0, 0},
  };
  std::mt19937_64 rng(2024);
  double worst = 0.0;
  for (const Settings& s : settings) {
    SCOPED_TRACE(s.name);
    ResolvedConfig config = hand1_config(HandSide::Right);
    config.topo.thumb_free = s.thumb_free;
    config.topo.robot_keypoint_backoff_m = s.backoff;
    config.topo.lambda_antirev = s.antirev;
    config.topo.thumb_rel_skip_proximal = s.skip;
    for (int model = 0; model < 4; ++model) {
      const TopoCore core = make_core(testing::make_hand1_urdf(rng, "right", model % 2 == 1), config);
      // The target depends on the human keypoints and not on q, so one serves all trials of a
      // model.
      auto target = build_frame_target(core, random_human(rng, core));
      ASSERT_TRUE(target);
      const JointVector reference = random_q(rng, core);
      for (int trial = 0; trial < 3; ++trial) {
        JointVector q = random_q(rng, core);
        // The penalty starts at zero angle, where its curvature jumps. At -0.2 the step of 1e-6
        // stays well on the penalised side.
        q[2] = -0.2;  // a reversed pip joint for the anti-reversal term
        const double e1 = gradient_error(
            [&](const JointVector& x) { return stage1_objective(core, x, reference, target.value()); }, q);
        const double e2 = gradient_error(
            [&](const JointVector& x) { return stage2_objective(core, x, reference, target.value()); }, q);
        EXPECT_LT(e1, 1e-6);
        EXPECT_LT(e2, 1e-6);
        worst = std::max({worst, e1, e2});
      }
    }
  }
  // Keeps the largest error in the test report, so a slow drift towards the limit shows before the
  // test fails.
  RecordProperty("worst_relative_gradient_error", fmt::format("{:.2e}", worst));
}

// gtest constructs the fixture anew for each test, so rng_ restarts at its seed and every test
// gets the same model, whatever order they run in.
class TopoCostCases : public ::testing::Test {
 protected:
  void SetUp() override { core_ = make_core(testing::make_hand1_urdf(rng_, "right"), config_); }
  std::mt19937_64 rng_{99};
  ResolvedConfig config_ = hand1_config(HandSide::Right);
  TopoCore core_;
};

TEST_F(TopoCostCases, NoValidSourceEdge) {
  Keypoints human;
  // With all points in one place every edge has length zero, except those touching keypoint 3,
  // which get 1e-9. None passes edge_eps, and that is an error rather than a target without edges.
  human.fill(Eigen::Vector3d(0.1, 0.2, 0.3));
  human[3] += Eigen::Vector3d(1e-9, 0, 0);  // shorter than edge_eps
  auto target = build_frame_target(core_, human);
  ASSERT_FALSE(target);
  EXPECT_TRUE(target.error().is<RetargetError::InvalidKeypoints>());
  EXPECT_EQ(target.error().to_string(), "invalid keypoints: no valid source direction edges");
}

// A bone without length has no direction, so its edge must be left out. The test compares against
// a target from which that edge was removed by hand.
TEST_F(TopoCostCases, ShortRobotBoneLeavesOnlyTheDirectionTerm) {
  const Keypoints human = random_human(rng_, core_);
  auto target = build_frame_target(core_, human);
  ASSERT_TRUE(target);
  RobotKeypoints robot = robot_keypoints(core_, random_q(rng_, core_));
  robot.positions[8] = robot.positions[7];  // bone (7, 8) of zero length
  FrameTarget without = target.value();
  for (std::size_t k = 0; k < without.valid_edges.size(); ++k) {
    // valid_edges and source_dirs are parallel arrays, so the same index must go from both, or
    // every later edge would be paired with the wrong direction. The assertion below confirms that
    // exactly one edge was removed.
    if (without.valid_edges[k] == Edge{7, 8}) {
      without.valid_edges.erase(without.valid_edges.begin() + static_cast<std::ptrdiff_t>(k));
      without.source_dirs.erase(without.source_dirs.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  ASSERT_EQ(without.valid_edges.size() + 1, target.value().valid_edges.size());
  const CostGradient with_edge = direction_term(core_, target.value(), robot, 1.0);
  const CostGradient without_edge = direction_term(core_, without, robot, 1.0);
  // Exact comparison is right here: the same edges are added in the same order, so even the
  // rounding agrees.
  EXPECT_EQ(with_edge.cost, without_edge.cost);
  EXPECT_EQ(with_edge.gradient, without_edge.gradient);
  // The point still counts in the Laplacian.
  RobotKeypoints moved = robot;
  moved.positions[8] += Eigen::Vector3d(0.01, 0, 0);
  EXPECT_NE(laplacian_term(target.value(), robot, 1.0).cost, laplacian_term(target.value(), moved, 1.0).cost);
}

TEST_F(TopoCostCases, FarKeypointGetsTheUniformLaplacianRow) {
  Keypoints human = random_human(rng_, core_);
  // So far away that distance weighting leaves nothing for its row, which then falls back to equal
  // weights: 1 on the diagonal and -1/20 for each of the other 20 points.
  human[20] = Eigen::Vector3d(1000.0, 0.0, 0.0);
  auto target = build_frame_target(core_, human);
  ASSERT_TRUE(target);
  const auto& L = target.value().laplacian;
  for (Eigen::Index j = 0; j < 21; ++j) EXPECT_EQ(L(20, j), j == 20 ? 1.0 : -1.0 / 20) << j;
  // Rows must sum to zero, since that is what makes the Laplacian ignore a common shift of the
  // keypoints.
  for (Eigen::Index i = 0; i < 21; ++i) EXPECT_NEAR(L.row(i).sum(), 0.0, 1e-15);
}

TEST_F(TopoCostCases, FreeThumbKeypointsOnlyReachTheThumbTerm) {
  ASSERT_TRUE(core_.topo.thumb_free);
  const Keypoints human = random_human(rng_, core_);
  const RobotKeypoints robot = robot_keypoints(core_, random_q(rng_, core_));
  auto base = build_frame_target(core_, human);
  Keypoints moved_human = human;
  // Keypoints 1 to 3 have neighbour weight zero with a free thumb, and their edges are not
  // direction edges, so only the thumb term may notice the move. The tip, keypoint 4, keeps its
  // weight and is tested separately below.
  for (std::size_t k : {1, 2, 3}) moved_human[k] += Eigen::Vector3d(0.01 * k, -0.005, 0.02);
  auto moved = build_frame_target(core_, moved_human);
  ASSERT_TRUE(base && moved);
  const double lap = laplacian_term(base.value(), robot, 150.0).cost;
  // The Laplacian may differ by rounding, hence a tolerance relative to its size; the direction
  // term does not use these points and must match exactly.
  EXPECT_NEAR(laplacian_term(moved.value(), robot, 150.0).cost, lap, 1e-12 * lap);
  EXPECT_EQ(direction_term(core_, moved.value(), robot, 1.0).cost,
            direction_term(core_, base.value(), robot, 1.0).cost);
  EXPECT_NE(thumb_relative_term(core_, moved.value(), robot).cost,
            thumb_relative_term(core_, base.value(), robot).cost);
  Keypoints moved_tip = human;
  moved_tip[4] += Eigen::Vector3d(0.01, 0.0, 0.0);
  auto tip = build_frame_target(core_, moved_tip);
  ASSERT_TRUE(tip);
  // The threshold is a thousand times the tolerance above, so a change of rounding size cannot
  // pass for a real one.
  EXPECT_GT(std::abs(laplacian_term(tip.value(), robot, 150.0).cost - lap), 1e-9 * lap);
}

TEST(TopoCost, ThumbTriplesBySkip) {
  // The skip count drops triples from the palm end: 1 removes (0, 1, 2), 2 also removes (1, 2, 3).
  // A count of 3 or more, such as 7, leaves an empty list and is no error.
  const std::pair<std::uint64_t, std::vector<std::array<std::size_t, 3>>> cases[] = {
      {0, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}}, {1, {{1, 2, 3}, {2, 3, 4}}}, {2, {{2, 3, 4}}}, {3, {}}, {7, {}}};
  std::mt19937_64 rng(5);
  const std::string urdf = testing::make_hand1_urdf(rng, "right");
  for (const auto& [skip, triples] : cases) {
    SCOPED_TRACE(skip);
    ResolvedConfig config = hand1_config(HandSide::Right);
    config.topo.thumb_rel_skip_proximal = skip;
    const TopoCore core = make_core(urdf, config);
    EXPECT_EQ(core.thumb_triples, triples);
    // Five fingers of four edges make 20; a free thumb takes out its own four.
    EXPECT_EQ(core.direction_edges.size(), 16u);
    EXPECT_EQ(core.neighbor_weights[1] + core.neighbor_weights[2] + core.neighbor_weights[3], 0.0);
    EXPECT_EQ(core.neighbor_weights[4], 1.0);
    if (triples.empty()) {
      const Keypoints human = random_human(rng, core);
      const CostGradient thumb = thumb_relative_term(core, build_frame_target(core, human).value(),
                                                     robot_keypoints(core, random_q(rng, core)));
      EXPECT_EQ(thumb.cost, 0.0);
      EXPECT_TRUE(thumb.gradient.isZero());
    }
  }
  ResolvedConfig bound = hand1_config(HandSide::Right);
  bound.topo.thumb_free = false;
  const TopoCore core = make_core(urdf, bound);
  EXPECT_TRUE(core.thumb_triples.empty());
  EXPECT_EQ(core.direction_edges.size(), 20u);
  EXPECT_EQ(core.direction_edges.front(), (Edge{0, 1}));
}

TEST(TopoCost, StraightHumanThumbSkipsItsTriple) {
  std::mt19937_64 rng(8);
  const TopoCore core = make_core(testing::make_hand1_urdf(rng, "right"), hand1_config(HandSide::Right));
  Keypoints human = random_human(rng, core);
  // The points lie on one line, so both bones of (1, 2, 3) and of (2, 3, 4) point the same way and
  // the bend is zero. The cost is exactly zero although the robot's thumb has a random pose, so
  // such triples are skipped, not compared.
  for (std::size_t k = 1; k <= 4; ++k) human[k] = Eigen::Vector3d(0.02 * k, 0.01 * k, 0.0);
  const CostGradient thumb =
      thumb_relative_term(core, build_frame_target(core, human).value(), robot_keypoints(core, random_q(rng, core)));
  EXPECT_EQ(thumb.cost, 0.0);
}

TEST(TopoCost, BackoffMovesKeypointsTowardsTheirParents) {
  std::mt19937_64 rng(13);
  const std::string urdf = testing::make_hand1_urdf(rng, "right");
  ResolvedConfig config = hand1_config(HandSide::Right);
  // Both cores share the URDF and q, so any difference in position comes from the back-off alone.
  const TopoCore plain = make_core(urdf, config);
  config.topo.robot_keypoint_backoff_m = 0.005;
  const TopoCore backed = make_core(urdf, config);
  const JointVector q = random_q(rng, plain);
  const RobotKeypoints fk = robot_keypoints(plain, q);
  const RobotKeypoints moved = robot_keypoints(backed, q);
  EXPECT_EQ(moved.positions[0], fk.positions[0]);
  // Starts at 1 because the palm has no parent to dereference and nothing to move towards.
  for (std::size_t k = 1; k < kKeypointCount; ++k) {
    const std::size_t parent = *plain.keypoint_parent[k];
    const Eigen::Vector3d shift = moved.positions[k] - fk.positions[k];
    EXPECT_NEAR(shift.norm(), 0.005, 1e-15) << k;
    // The direction is taken to the parent's position before back-off; using the moved parent
    // would let shifts build up along a finger.
    EXPECT_NEAR(shift.normalized().dot((fk.positions[parent] - fk.positions[k]).normalized()), 1.0, 1e-12) << k;
  }
}

TEST(TopoCost, ShiftedHumanKeypointsCostNothing) {
  std::mt19937_64 rng(21);
  ResolvedConfig config = hand1_config(HandSide::Right);
  config.topo.thumb_free = false;
  const TopoCore core = make_core(testing::make_hand1_urdf(rng, "right"), config);
  const RobotKeypoints robot = robot_keypoints(core, random_q(rng, core));
  Keypoints human;
  // Human points are the robot's own, moved as a whole. Directions use differences and Laplacian
  // rows sum to zero, so the shift cancels in both terms.
  for (std::size_t k = 0; k < kKeypointCount; ++k) human[k] = robot.positions[k] + Eigen::Vector3d(0.3, -0.1, 0.05);
  auto target = build_frame_target(core, human);
  ASSERT_TRUE(target);
  EXPECT_EQ(target.value().valid_edges.size(), 20u);
  const CostGradient direction = direction_term(core, target.value(), robot, 1.0);
  const CostGradient laplacian = laplacian_term(target.value(), robot, 150.0);
  // Costs are squares, so 1e-24 stands for residuals near 1e-12; the gradients are linear in the
  // residual and get the wider limit of 1e-10.
  EXPECT_NEAR(direction.cost, 0.0, 1e-24);
  EXPECT_NEAR(laplacian.cost, 0.0, 1e-24);
  EXPECT_LT(direction.gradient.norm(), 1e-10);
  EXPECT_LT(laplacian.gradient.norm(), 1e-10);
}

TEST(TopoCost, AntiReversalJointsAndCreationErrors) {
  std::mt19937_64 rng(34);
  const std::string urdf = testing::make_hand1_urdf(rng, "right", true);
  const TopoCore core = make_core(urdf, hand1_config(HandSide::Right));
  // Two joints per finger, 4 * f + 2 and 4 * f + 3: finger 2 gives 10 and 11.
  EXPECT_EQ(core.antirev_joints, (std::vector<std::size_t>{2, 3, 6, 7, 10, 11, 14, 15, 18, 19}));
  JointVector q = JointVector::Constant(0.3);
  q[6] = -0.1;
  const CostGradient antirev = antirev_term(core, q);
  // Only joint 6 is negative: half the weight times the squared angle is 10 * 0.01 = 0.1, and the
  // slope is 20 * -0.1 = -2. The positive joints add nothing, which the sum of absolute gradients
  // confirms.
  EXPECT_DOUBLE_EQ(antirev.cost, 20.0 / 2 * 0.01);
  EXPECT_DOUBLE_EQ(antirev.gradient[6], -20.0 * 0.1);
  EXPECT_EQ(antirev.gradient.cwiseAbs().sum(), std::abs(antirev.gradient[6]));

  struct Case {
    const char* name;
    std::function<void(ResolvedConfig&)> change;
    const char* expected;  // nullptr: builds
  };
  const Case cases[] = {
      {"missing keypoint link", [](ResolvedConfig& c) { c.dip_links[2] = "right_finger3_link9"; },
       "link not found: 'right_finger3_link9'"},
      {"pip link without actuated joint", [](ResolvedConfig& c) { c.pip_links[1] = "right_base_link"; },
       "urdf error: link 'right_base_link' has no actuated ancestor joint"},
      {"the same without anti-reversal",
       [](ResolvedConfig& c) {
         // The base link exists, so it still works as a keypoint; only anti-reversal needs an
         // actuated joint above it. With a weight of zero that lookup is not made and the model
         // builds.
         c.pip_links[1] = "right_base_link";
         c.topo.lambda_antirev = 0.0;
       },
       nullptr},
      {"tip missing", [](ResolvedConfig& c) { c.tip_links[4] = "nowhere"; }, "link not found: 'nowhere'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedConfig config = hand1_config(HandSide::Right);
    c.change(config);
    // Each case builds its own tree, because building the model takes the tree over.
    auto built = build_keypoint_model(build_kinematic_tree(urdf, "right").value(), config);
    if (!c.expected) {
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_TRUE(built.value().antirev_joints.empty());
      // q still has its reversed joint 6, so a zero cost here comes from the empty joint list and
      // not from the angles.
      EXPECT_EQ(antirev_term(built.value(), q).cost, 0.0);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace kivo_retargeting
