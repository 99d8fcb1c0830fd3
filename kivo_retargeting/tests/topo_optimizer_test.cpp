// The retargeting optimiser's life: creation from the built-in assets, the
// two-stage solve with its budgets and warm start, the low-pass, refused
// frames and failing stages.
#include "kivo_retargeting/topo_optimizer.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_documents.hpp"
#include "kivo_numerics/nlopt_seam.hpp"
#include "kivo_rt/log.hpp"
#include "retarget_fixtures.hpp"

namespace kivo_retargeting {
namespace {

using testing::hand_keypoints;

// Builds from the embedded documents. Model 0 is the hand1 document and 1 the hand2 one; side 0 is
// left and 1 right, as the root names in FourBuiltInModels pair them.
TopoOptimizer builtin(std::uint32_t model, std::uint32_t side) {
  auto opt = TopoOptimizer::from_builtin(model, side);
  if (!opt) ADD_FAILURE() << opt.error().to_string();
  return std::move(opt).value();
}

// Passes every call to NLopt and records each stage: its start vector, its
// evaluation budget and its final vector. `fail_with` (when set) makes
// every optimize move x off the start and answer that code.
class RecordingNlopt final : public kivo_numerics::NloptApi {
 public:
  struct Stage {
    std::vector<double> start, final;
    int maxeval = -1;
    int evaluations = 0;
  };
  // One entry per create_slsqp call, so a frame that solves adds two: entries 0 and 1 belong to
  // the first frame, 2 and 3 to the second. Mutable because the seam's methods are const.
  mutable std::vector<Stage> stages;
  std::optional<nlopt_result> fail_with;

  nlopt_opt create_lbfgs(unsigned n) const override { return real().create_lbfgs(n); }
  // Opens the record that set_maxeval, counting and optimize then fill through stages.back(), so
  // creation has to come before those calls. create_lbfgs opens none.
  nlopt_opt create_slsqp(unsigned n) const override {
    stages.emplace_back();
    return real().create_slsqp(n);
  }
  void destroy(nlopt_opt opt) const override { real().destroy(opt); }
  // Keeps the caller's objective and its data, and registers counting in their place with this
  // recorder as the user data. Only the latest objective is held, and the recorder must stay at
  // the same address while the solver can still call it.
  nlopt_result set_min_objective(nlopt_opt opt, nlopt_func f, void* data) const override {
    f_ = f;
    data_ = data;
    return real().set_min_objective(opt, &counting, const_cast<RecordingNlopt*>(this));
  }
  nlopt_result set_lower_bounds(nlopt_opt opt, const double* v) const override {
    return real().set_lower_bounds(opt, v);
  }
  nlopt_result set_upper_bounds(nlopt_opt opt, const double* v) const override {
    return real().set_upper_bounds(opt, v);
  }
  nlopt_result set_ftol_rel(nlopt_opt opt, double t) const override { return real().set_ftol_rel(opt, t); }
  nlopt_result set_ftol_abs(nlopt_opt opt, double t) const override { return real().set_ftol_abs(opt, t); }
  nlopt_result set_maxeval(nlopt_opt opt, int m) const override {
    stages.back().maxeval = m;
    return real().set_maxeval(opt, m);
  }
  nlopt_result optimize(nlopt_opt opt, double* x, double* f) const override {
    const unsigned n = nlopt_get_dimension(opt);
    // x carries the start in and the result out, so the start is copied before anything writes to
    // it.
    stages.back().start.assign(x, x + n);
    nlopt_result r;
    if (fail_with) {
      // The shift makes a failed result differ from its start, so a caller that wrongly kept the
      // failed vector would show up in the comparison of starts.
      for (unsigned i = 0; i < n; ++i) x[i] += 0.01;
      r = *fail_with;
    } else {
      r = real().optimize(opt, x, f);
    }
    stages.back().final.assign(x, x + n);
    return r;
  }
  nlopt_result force_stop(nlopt_opt opt) const override { return real().force_stop(opt); }

 private:
  static const kivo_numerics::NloptApi& real() { return kivo_numerics::system_nlopt(); }
  // Static because NLopt takes a plain function pointer; the recorder comes back through the user
  // data. The call is counted, then forwarded with the data the caller registered.
  static double counting(unsigned n, const double* x, double* g, void* self) {
    auto* me = static_cast<RecordingNlopt*>(self);
    ++me->stages.back().evaluations;
    return me->f_(n, x, g, me->data_);
  }
  mutable nlopt_func f_ = nullptr;
  mutable void* data_ = nullptr;
};

// Parses and resolves the embedded document by hand, so that a test can call create with its own
// NloptApi. Pair it with builtin_urdf for the same model and side.
ResolvedConfig builtin_config(std::uint32_t model, HandSide side) {
  auto raw = parse_raw_config(model == 0 ? assets::hand1_topo_yaml() : assets::hand2_topo_yaml());
  auto config = resolve_config(std::move(raw).value(), side);
  return std::move(config).value();
}

std::string_view builtin_urdf(std::uint32_t model, HandSide side) {
  if (model == 0) return side == HandSide::Left ? assets::hand1_left_urdf() : assets::hand1_right_urdf();
  return side == HandSide::Left ? assets::hand2_left_urdf() : assets::hand2_right_urdf();
}

TEST(TopoOptimizer, FourBuiltInModels) {
  struct Case {
    std::uint32_t model, side;
    const char* root;
    std::size_t nodes;
    std::vector<std::string> joints;
  };
  // Names run finger by finger, four joints each: left_finger1_joint1 to left_finger1_joint4, then
  // left_finger2_joint1, 20 in all. The order matters, since the whole vector is compared with the
  // tree's.
  auto hand1 = [](const std::string& s) {
    std::vector<std::string> j;
    for (int f = 1; f <= 5; ++f) {
      for (int n = 1; n <= 4; ++n) j.push_back(s + "finger" + std::to_string(f) + "_joint" + std::to_string(n));
    }
    return j;
  };
  // Four thumb joints, then four for each of the other fingers: 4 + 4 * 4 = 20, the same count as
  // hand1.
  auto hand2 = [](const std::string& s) {
    std::vector<std::string> j{s + "thumb_cmc_flex", s + "thumb_cmc_abd", s + "thumb_mcp", s + "thumb_ip"};
    for (const char* f : {"index_finger", "middle_finger", "ring_finger", "pinky"}) {
      for (const char* n : {"_mcp_flex", "_mcp_abd", "_pip", "_dip"}) j.push_back(s + f + n);
    }
    return j;
  };
  const std::vector<Case> cases{{0, 0, "left_palm_link", 25, hand1("left_")},
                                {0, 1, "right_palm_link", 25, hand1("right_")},
                                {1, 0, "l_base", 26, hand2("l_")},
                                {1, 1, "r_base", 26, hand2("r_")}};
  // A fixed seed repeats the same frames on every run; the generator is shared, so each model gets
  // different ones.
  std::mt19937_64 rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    TopoOptimizer opt = builtin(c.model, c.side);
    const KinematicTree& tree = opt.core().tree;
    EXPECT_EQ(tree.joint_names, c.joints);
    EXPECT_EQ(tree.nodes.size(), c.nodes);
    // Each node joins a parent link to one child link, and the root is nobody's child, so there is
    // one link more than nodes.
    EXPECT_EQ(tree.link_names.size(), c.nodes + 1);
    EXPECT_EQ(tree.link_names[tree.nodes.front().parent_link], c.root);
    EXPECT_FALSE(tree.parent_node[tree.link_index.at(c.root)].has_value());
    // The first frame starts cold and the next two start from the frame before, so the limits are
    // checked on both paths.
    for (int frame = 0; frame < 3; ++frame) {
      auto q = opt.retarget(testing::flatten(hand_keypoints(rng)));
      ASSERT_TRUE(q) << q.error().to_string();
      for (std::size_t j = 0; j < kJointCount; ++j) {
        const auto [lower, upper] = tree.joint_limits[j];
        // The limits are narrowed to float before the comparison because the output is float: a
        // joint resting on its limit may round to a value just outside the double limit.
        EXPECT_GE((*q)[j], static_cast<float>(lower));
        EXPECT_LE((*q)[j], static_cast<float>(upper));
      }
    }
  }
}

TEST(TopoOptimizer, BuiltInModelData) {
  for (std::uint32_t model : {0U, 1U}) {
    const KinematicTree left = builtin(model, 0).core().tree;
    const KinematicTree right = builtin(model, 1).core().tree;
    EXPECT_EQ(left.joint_limits, right.joint_limits) << "generation " << model + 1;
  }
  // Second generation: every revolute joint but the abduction joints turns
  // about -x on the left, +x on the right.
  const KinematicTree left = builtin(1, 0).core().tree;
  const KinematicTree right = builtin(1, 1).core().tree;
  for (const KinematicTree* tree : {&left, &right}) {
    const double sign = tree == &left ? -1.0 : 1.0;
    for (const TreeNode& node : tree->nodes) {
      // Fixed joints are nodes too, such as the one that carries the wrist; only actuated nodes
      // are looked up in joint_names.
      if (!node.actuated) continue;
      const bool abduction = tree->joint_names[node.joint].find("_abd") != std::string::npos;
      // Both branches are turned into Vector3d because UnitY() and the scaled UnitX() are
      // different Eigen expression types, which a conditional cannot mix.
      const Eigen::Vector3d expected =
          abduction ? Eigen::Vector3d(Eigen::Vector3d::UnitY()) : Eigen::Vector3d(sign * Eigen::Vector3d::UnitX());
      EXPECT_EQ(node.axis, expected) << tree->joint_names[node.joint];
    }
  }
  // The wrist sits at the base, turned by pi about x.
  const ForwardKinematics fk = forward_kinematics(right, std::vector<double>(kJointCount, 0.0));
  const Pose& wrist = fk.link_poses[right.link_index.at("r_wrist")];
  EXPECT_LT(wrist.translation.norm(), 1e-15);
  // Half a turn about x keeps x and negates y and z, hence the diagonal (1, -1, -1). The tolerance
  // absorbs the rounding of pi and its sine.
  EXPECT_LT((wrist.rotation.toRotationMatrix() - Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix()).norm(),
            1e-12);
  EXPECT_EQ(right.nodes.front().actuated, false);
  EXPECT_EQ(right.link_names[right.nodes.front().child_link], "r_wrist");
}

TEST(TopoOptimizer, FromBuiltinDocumentNamesAnUnknownModel) {
  std::string yaml(assets::hand1_topo_yaml());
  const std::string from = "kivo_hand/{hand_side}.urdf";
  // The first name has no placeholder to expand; the second differs from the known one only in its
  // capital K, so the lookup must respect case.
  for (const char* name : {"x", "Kivo_hand/{hand_side}.urdf"}) {
    std::string text = yaml;
    text.replace(text.find(from), from.size(), name);
    auto opt = TopoOptimizer::from_builtin_document(text, 1);
    ASSERT_FALSE(opt);
    // The error must quote the name after expansion: side 1 turns {hand_side} into right.
    const std::string expanded = std::string(name) == "x" ? "x" : "Kivo_hand/right.urdf";
    EXPECT_EQ(opt.error().to_string(), "config error: builtin urdf '" + expanded + "' not found");
  }
  // The bracket is never closed, so the text fails as YAML before any URDF is looked up.
  auto bad_yaml = TopoOptimizer::from_builtin_document("optimizer: [", 0);
  ASSERT_FALSE(bad_yaml);
  EXPECT_EQ(bad_yaml.error().name(), "Yaml");
}

TEST(TopoOptimizer, BudgetsWarmStartAndLowPass) {
  RecordingNlopt nlopt;
  auto made = TopoOptimizer::create(builtin_config(1, HandSide::Right), builtin_urdf(1, HandSide::Right), true, nlopt);
  ASSERT_TRUE(made);
  TopoOptimizer opt = std::move(made).value();
  std::mt19937_64 rng(23);
  const KeypointValues a = testing::flatten(hand_keypoints(rng));
  const KeypointValues b = testing::flatten(hand_keypoints(rng));

  // First frame: budgets 50 and 80 from the middle of the ranges; the
  // output is the solver's own.
  auto first = opt.retarget(a);
  ASSERT_TRUE(first);
  ASSERT_EQ(nlopt.stages.size(), 2U);
  EXPECT_EQ(nlopt.stages[0].maxeval, 50);
  EXPECT_EQ(nlopt.stages[1].maxeval, 80);
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const auto [lower, upper] = opt.core().joint_bounds[j];
    // Exact equality holds because the midpoint is computed here in the same form; rewriting
    // either side could change the last bit.
    EXPECT_EQ(nlopt.stages[0].start[j], (lower + upper) / 2);
  }
  EXPECT_EQ(nlopt.stages[1].start, nlopt.stages[0].final);
  ASSERT_TRUE(opt.core().prev_solution);
  const JointVector solution1 = *opt.core().prev_solution;
  for (std::size_t j = 0; j < kJointCount; ++j) EXPECT_EQ((*first)[j], static_cast<float>(solution1[Eigen::Index(j)]));

  // Second frame: budgets 1 and 10 from the f32 output; stage 1 evaluates
  // once and hands the warm start on unchanged; the output is smoothed.
  auto second = opt.retarget(b);
  ASSERT_TRUE(second);
  ASSERT_EQ(nlopt.stages.size(), 4U);
  EXPECT_EQ(nlopt.stages[2].maxeval, 1);
  EXPECT_EQ(nlopt.stages[3].maxeval, 10);
  EXPECT_EQ(nlopt.stages[2].evaluations, 1);
  EXPECT_LE(nlopt.stages[3].evaluations, 10);
  // Widening float to double loses nothing, so this can be exact. It tells the rounded output
  // apart from prev_solution, which is kept in double.
  for (std::size_t j = 0; j < kJointCount; ++j) EXPECT_EQ(nlopt.stages[2].start[j], double((*first)[j]));
  EXPECT_EQ(nlopt.stages[3].start, nlopt.stages[2].start);
  const JointVector solution2 = *opt.core().prev_solution;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const float last = (*first)[j];
    const float now = static_cast<float>(solution2[Eigen::Index(j)]);
    // Moves a fifth of the way to the new solution: from 0.5 towards 1.0 gives 0.5 + 0.5 * 0.2 =
    // 0.6. The check is exact, so the filter must use this float expression; an equivalent such as
    // 0.8 * last + 0.2 * now may round differently.
    EXPECT_EQ((*second)[j], last + (now - last) * 0.2F) << "joint " << j;
  }

  // Reset: the next frame is a first frame, equal to a new optimiser's.
  opt.reset();
  auto again = opt.retarget(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(nlopt.stages[4].maxeval, 50);
  // Equal only if both the warm start and the low-pass were cleared; a remaining filter state
  // would blend this frame with the second output.
  EXPECT_EQ(*again, *first);
}

TEST(TopoOptimizer, RefusedFramesLeaveTheStateAsItWas) {
  std::mt19937_64 rng(29);
  const KeypointValues good = testing::flatten(hand_keypoints(rng));
  const KeypointValues next = testing::flatten(hand_keypoints(rng));
  KeypointValues near_wrist{}, thumb_far{};
  std::uniform_real_distribution<double> tiny(-5e-10, 5e-10);
  // Each coordinate lies within 5e-10 of 0.3, so the points nearly coincide without being equal,
  // unlike all_equal.
  for (std::size_t i = 0; i < 63; ++i) near_wrist[i] = 0.3 + tiny(rng);
  thumb_far = near_wrist;
  // Indices 3 to 14 are keypoints 1 to 4, three coordinates each. Moving only these off the wrist
  // gets past the "all zeros" refusal and reaches the one about edges.
  for (std::size_t i = 3; i < 15; ++i) thumb_far[i] += 0.01 * double(i);
  auto with = [&](std::size_t index, double value) {
    KeypointValues v = good;
    v[index] = value;
    return v;
  };
  KeypointValues zeros{};
  KeypointValues all_equal;
  all_equal.fill(0.3);
  KeypointValues wrist_on_middle = good;
  // Index 27 is where keypoint 9 begins (9 * 3); it receives the wrist's coordinates from indices
  // 0 to 2.
  for (std::size_t c = 0; c < 3; ++c) wrist_on_middle[27 + c] = good[c];
  KeypointValues huge = good;
  // Each value is finite, but neighbouring keypoints have opposite signs: x is -1e308 at index 0
  // and 1e308 at index 3. Their difference, 2e308, exceeds the largest double and becomes
  // infinite.
  for (std::size_t i = 0; i < 63; ++i) huge[i] = i % 2 ? 1e308 : -1e308;
  struct Case {
    const char* name;
    KeypointValues values;
    const char* message;
  };
  const std::vector<Case> cases{
      {"NaN", with(17, std::numeric_limits<double>::quiet_NaN()), "contains NaN or Inf"},
      {"infinity", with(40, -std::numeric_limits<double>::infinity()), "contains NaN or Inf"},
      {"zeros", zeros, kDegenerateKeypoints},
      {"all equal", all_equal, kDegenerateKeypoints},
      {"middle finger base on the wrist", wrist_on_middle, kDegenerateKeypoints},
      {"1e308", huge, "contains NaN or Inf"},
      {"within 1e-9 m of the wrist", near_wrist, "all zeros"},
      {"thumb far", thumb_far, "no valid source direction edges"},
  };
  // This optimiser sees only the two good frames; its outputs are what the others must reproduce
  // exactly despite the refusals.
  TopoOptimizer reference = builtin(0, 1);
  auto ref_first = reference.retarget(good);
  auto ref_second = reference.retarget(next);
  ASSERT_TRUE(ref_first && ref_second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopoOptimizer opt = builtin(0, 1);
    auto refused_first = opt.retarget(c.values);
    ASSERT_FALSE(refused_first);
    EXPECT_EQ(refused_first.error().to_string(), std::string("invalid keypoints: ") + c.message);
    EXPECT_FALSE(opt.core().prev_solution);
    EXPECT_FALSE(opt.low_pass().last);
    ASSERT_EQ(opt.retarget(good).value(), *ref_first);
    // The same bad frame again, this time with a warm start and a filter value to lose.
    ASSERT_FALSE(opt.retarget(c.values));
    // Matches only if both survived the refusal: a cleared optimiser would solve this frame from
    // the midpoints and return it unsmoothed.
    EXPECT_EQ(opt.retarget(next).value(), *ref_second);
  }
}

TEST(TopoOptimizer, FailingStagesKeepTheirStartAndWarn) {
  RecordingNlopt nlopt;
  // One of NLopt's negative result codes, which mark failure.
  nlopt.fail_with = NLOPT_ROUNDOFF_LIMITED;
  auto made = TopoOptimizer::create(builtin_config(0, HandSide::Left), builtin_urdf(0, HandSide::Left), false, nlopt);
  ASSERT_TRUE(made);
  TopoOptimizer opt = std::move(made).value();
  std::mt19937_64 rng(31);
  // The capture has to exist before retarget runs, since the warnings are logged during the solve.
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  auto q = opt.retarget(testing::flatten(hand_keypoints(rng)));
  // Failed stages are not an error to the caller: the frame still yields joint values.
  ASSERT_TRUE(q);
  EXPECT_EQ(capture.sink().count_containing(kivo::log::Level::Warn, "kivo_retargeting::topo",
                                            "[TopoOptimizer] stage failed: RoundoffLimited"),
            2U);
  ASSERT_EQ(nlopt.stages.size(), 2U);
  // Stage 2 starts where stage 1 started; the output is the midpoints.
  EXPECT_EQ(nlopt.stages[1].start, nlopt.stages[0].start);
  for (std::size_t j = 0; j < kJointCount; ++j) {
    // The recorder had moved x by 0.01 in each stage, so equality with the first start shows that
    // both moved vectors were dropped.
    EXPECT_EQ((*q)[j], static_cast<float>(nlopt.stages[0].start[j]));
  }
}

}  // namespace
}  // namespace kivo_retargeting
