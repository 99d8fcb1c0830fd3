// The data side of the reference checks under tests/reference/: with
// KIVO_RETARGETING_REFERENCE_OUT set, writes generated hand models, their
// configurations, human keypoints, joint vectors and what this library
// computes of them (link poses, robot keypoints, both stage objectives), for
// the numpy reference and PyKDL to recompute.
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_documents.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"
#include "kivo_testing/script_cases.hpp"
#include "topo_test_models.hpp"

namespace kivo_retargeting {
namespace {

nlohmann::json vec(const Eigen::Vector3d& v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); }

// The copy into a std::vector is needed because nlohmann/json has no conversion of its own for an
// Eigen vector. Entries keep the vector's index order.
nlohmann::json joint_vector(const JointVector& q) { return std::vector<double>(q.data(), q.data() + q.size()); }

// The keys are the strings ComputesScriptCases looks up under "topo", all thirteen of them, so a
// key renamed or dropped here must change there too. The solver budgets and the tolerance are left
// out; WriteFrameSequences adds those at the top level of a sequence.
nlohmann::json topo_json(const TopoConfig& t) {
  return {{"lambda_warm", t.lambda_warm},
          {"lambda_lap", t.lambda_lap},
          {"lambda_pose", t.lambda_pose},
          {"lambda_smooth", t.lambda_smooth},
          {"edge_eps", t.edge_eps},
          {"topo_distance_scale", t.topo_distance_scale},
          {"robot_keypoint_backoff_m", t.robot_keypoint_backoff_m},
          {"thumb_free", t.thumb_free},
          {"lambda_thumb_rel", t.lambda_thumb_rel},
          {"thumb_rel_full_rad", t.thumb_rel_full_rad},
          {"thumb_rel_off_rad", t.thumb_rel_off_rad},
          {"thumb_rel_skip_proximal", t.thumb_rel_skip_proximal},
          {"lambda_antirev", t.lambda_antirev}};
}

// The link names and topology settings of a configuration.
nlohmann::json model_json(const ResolvedConfig& config) {
  // Callers merge this object into a case with update(), which overwrites equal keys, so none of
  // these names may repeat a key that computed() returns.
  return {{"palm_link", config.palm_link}, {"link2_links", config.link2_links}, {"pip_links", config.pip_links},
          {"dip_links", config.dip_links}, {"tip_links", config.tip_links},     {"topo", topo_json(config.topo)}};
}

// What this library computes of a model at `q`: every link pose, the robot
// keypoints and both stage objectives against the human keypoints.
nlohmann::json computed(const TopoCore& core, const Keypoints& human, const JointVector& q,
                        const JointVector& reference) {
  // The span looks straight into q's storage and must cover exactly kJointCount values.
  const ForwardKinematics fk = forward_kinematics(core.tree, std::span<const double>(q.data(), kJointCount));
  nlohmann::json links = nlohmann::json::object();
  for (std::size_t l = 0; l < core.tree.link_names.size(); ++l) {
    // The orientation is written as a matrix because a matrix is unique for a rotation, while a
    // quaternion and its negative mean the same one.
    const Eigen::Matrix3d r = fk.link_poses[l].rotation.toRotationMatrix();
    nlohmann::json rows = nlohmann::json::array();
    // vec() takes a column vector, so each row is transposed first. The result is a list of rows:
    // r[i][j] is row i, column j.
    for (int i = 0; i < 3; ++i) rows.push_back(vec(r.row(i).transpose()));
    links[core.tree.link_names[l]] = {{"p", vec(fk.link_poses[l].translation)}, {"r", rows}};
  }
  // These are not simply link origins: with a non-zero back-off in the core's settings, each
  // keypoint but the palm is moved towards its parent.
  const RobotKeypoints robot = robot_keypoints(core, q);
  nlohmann::json human_json = nlohmann::json::array(), robot_json = nlohmann::json::array();
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    human_json.push_back(vec(human[k]));
    robot_json.push_back(vec(robot.positions[k]));
  }
  // Building the target fails when no human edge is longer than edge_eps, so the human keypoints
  // must not all coincide. One target serves both stages, and both are evaluated at the same q:
  // stage 2 does not start from a stage 1 result here.
  const FrameTarget target = testing::fixture(build_frame_target(core, human));
  const CostGradient s1 = stage1_objective(core, q, reference, target);
  const CostGradient s2 = stage2_objective(core, q, reference, target);
  return {{"human", human_json},
          {"joint_names", core.tree.joint_names},
          {"links", links},
          {"robot_keypoints", robot_json},
          {"stage1", {{"cost", s1.cost}, {"gradient", joint_vector(s1.gradient)}}},
          {"stage2", {{"cost", s2.cost}, {"gradient", joint_vector(s2.gradient)}}}};
}

// Each case is chosen by remainders of n: the side by 2, the settings by 4, the URDF flag by 3 and
// the reversed joint by 5. For n = 7 that is a left hand, settings 3, the flag set and joint 4 * 2
// + 2 = 10. Since 4 is a multiple of 2, settings 0 and 2 come with right hands and 1 and 3 with
// left hands. The 24 cases meet each pairing of settings and flag value n % 3 twice.
TEST(RetargetingReference, WriteCases) {
  const char* out = std::getenv("KIVO_RETARGETING_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by the scripts under tests/reference/";
  // One generator feeds the model, the human keypoints, the reference and q in turn, so an added,
  // removed or reordered draw changes everything generated after it.
  std::mt19937_64 rng(4321);
  nlohmann::json cases = nlohmann::json::array();
  for (int n = 0; n < 24; ++n) {
    const HandSide side = n % 2 ? HandSide::Left : HandSide::Right;
    const std::string side_word(hand_side_text(side));
    ResolvedConfig config = testing::hand1_config(side);
    // Built-in settings, a bound thumb with back-off, every thumb triple
    // with a wide ramp, no ramp at all.
    switch (n % 4) {
      case 1:
        // A bound thumb has no thumb triples; its four edges join the direction edges instead,
        // giving 20 rather than 16.
        config.topo.thumb_free = false;
        config.topo.robot_keypoint_backoff_m = 0.005;
        break;
      case 2:
        // Skipping none keeps all three triples: (0, 1, 2), (1, 2, 3) and (2, 3, 4).
        config.topo.thumb_rel_skip_proximal = 0;
        config.topo.thumb_rel_off_rad = 2.5;
        config.topo.lambda_smooth = 2.5;
        break;
      case 3:
        // Only the full end is set; the off end stays as hand1_config gives it, so this case
        // depends on that value.
        config.topo.thumb_rel_full_rad = 1.0;
        config.topo.robot_keypoint_backoff_m = 0.002;
        break;
    }
    // The text is kept in a variable because the case must carry the very URDF the model was built
    // from.
    const std::string urdf = testing::make_hand1_urdf(rng, side_word, n % 3 == 1);
    auto tree = build_kinematic_tree(urdf, side_word);
    ASSERT_TRUE(tree);
    // The tree is moved into the model, so `tree` must not be read after this line.
    auto built = build_keypoint_model(std::move(tree).value(), config);
    ASSERT_TRUE(built) << built.error().to_string();
    const TopoCore& core = built.value();
    const Keypoints human = testing::random_human(rng, core);
    const JointVector reference = testing::random_q(rng, core);
    JointVector q = testing::random_q(rng, core);
    // The index runs through 2, 6, 10, 14 and 18, the first anti-reversal joint of each finger. A
    // negative angle makes that term count: at a weight of 20 it costs 20 / 2 * 0.15^2 = 0.225.
    // Overwriting the entry after the draw leaves the random sequence as it was.
    q[static_cast<Eigen::Index>(4 * (n % 5) + 2)] = -0.15;  // one reversed joint

    nlohmann::json c = computed(core, human, q, reference);
    c.update(model_json(config));
    c.update({{"urdf", urdf}, {"side", side_word}, {"q", joint_vector(q)}, {"reference", joint_vector(reference)}});
    cases.push_back(c);
  }
  // Opened only after the loop, so an assertion that fails on a case returns before an earlier
  // output is truncated.
  std::ofstream file(out);
  // nlohmann/json prints doubles with enough digits to read back the same value, so the reference
  // starts from identical inputs.
  file << cases.dump(1);
  ASSERT_TRUE(file.good());
}

// The same on cases the scripts make themselves: with
// KIVO_RETARGETING_REFERENCE_IN naming them (per case a URDF, the side, the
// palm and finger link names, the topology settings, human keypoints, a
// joint vector and a reference vector), computes what WriteCases writes.
TEST(RetargetingReference, ComputesScriptCases) {
  const auto script = kivo_testing::script_cases("KIVO_RETARGETING_REFERENCE_IN", "KIVO_RETARGETING_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by the scripts under tests/reference/";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : *script) {
    // at() throws on a missing key and the conversion throws on a wrong type, so an incomplete
    // case fails the test instead of running on defaults.
    const std::string side = c.at("side");
    // Fields that are not read below keep the defaults of ResolvedConfig.
    ResolvedConfig config;
    config.palm_link = c.at("palm_link");
    config.link2_links = c.at("link2_links");
    config.pip_links = c.at("pip_links");
    config.dip_links = c.at("dip_links");
    config.tip_links = c.at("tip_links");
    const nlohmann::json& t = c.at("topo");
    TopoConfig& topo = config.topo;
    // The first entry spells out std::pair because the list's element type is deduced from it; the
    // bare braces after it then convert. That type holds a pointer to a double member, so the flag
    // and the skip count cannot join the table and are read separately below.
    for (const auto& [key, field] : {std::pair{"lambda_warm", &TopoConfig::lambda_warm},
                                     {"lambda_lap", &TopoConfig::lambda_lap},
                                     {"lambda_pose", &TopoConfig::lambda_pose},
                                     {"lambda_smooth", &TopoConfig::lambda_smooth},
                                     {"edge_eps", &TopoConfig::edge_eps},
                                     {"topo_distance_scale", &TopoConfig::topo_distance_scale},
                                     {"robot_keypoint_backoff_m", &TopoConfig::robot_keypoint_backoff_m},
                                     {"lambda_thumb_rel", &TopoConfig::lambda_thumb_rel},
                                     {"thumb_rel_full_rad", &TopoConfig::thumb_rel_full_rad},
                                     {"thumb_rel_off_rad", &TopoConfig::thumb_rel_off_rad},
                                     {"lambda_antirev", &TopoConfig::lambda_antirev}})
      topo.*field = t.at(key).get<double>();
    topo.thumb_free = t.at("thumb_free");
    topo.thumb_rel_skip_proximal = t.at("thumb_rel_skip_proximal");
    TopoCore core = testing::fixture(
        build_keypoint_model(testing::fixture(build_kinematic_tree(c.at("urdf").get<std::string>(), side)), config));
    Keypoints human;
    for (std::size_t k = 0; k < kKeypointCount; ++k) {
      const nlohmann::json& p = c.at("human").at(k);
      human[k] = Eigen::Vector3d(p.at(0), p.at(1), p.at(2));
    }
    // Reads exactly as many entries as a JointVector holds: a shorter array throws in at(), and
    // extra entries are ignored.
    const auto vector = [](const nlohmann::json& v) {
      JointVector q;
      for (Eigen::Index j = 0; j < q.size(); ++j) q[j] = v.at(static_cast<std::size_t>(j)).get<double>();
      return q;
    };
    // Results keep the order of the input cases, which is how the script can pair them. The inputs
    // are not merged in as in WriteCases, since the script already has them.
    results.push_back(computed(core, human, vector(c.at("q")), vector(c.at("reference"))));
  }
  kivo_testing::write_script_results("KIVO_RETARGETING_REFERENCE_OUT", results);
}

// With KIVO_RETARGETING_FRAMES_OUT set: 100-frame sequences of the built-in
// models' own keypoints along smooth joint paths (first-generation right and
// second-generation left hand, the latter shifted and turned as a tracker
// would see it), with the configuration, every frame's solution before the
// low-pass and every output, for the NLopt reference to repeat frame by frame.
TEST(RetargetingReference, WriteFrameSequences) {
  const char* out = std::getenv("KIVO_RETARGETING_FRAMES_OUT");
  if (!out) GTEST_SKIP() << "run by tests/reference/check_frame_step_nlopt.py";
  nlohmann::json sequences = nlohmann::json::array();
  // The YAML and URDF below are picked by `model` alone, so `side` must agree with them: 1 goes
  // with the right-hand URDF of model 0, and 0 with the left-hand URDF of model 1.
  for (const auto& [model, side] : {std::pair{0U, 1U}, std::pair{1U, 0U}}) {
    const HandSide hand = side ? HandSide::Right : HandSide::Left;
    const std::string_view yaml = model == 0 ? assets::hand1_topo_yaml() : assets::hand2_topo_yaml();
    const std::string_view urdf = model == 0 ? assets::hand1_right_urdf() : assets::hand2_left_urdf();
    const ResolvedConfig config = testing::fixture(resolve_config(testing::fixture(parse_raw_config(yaml)), hand));
    // Created once per sequence, outside the frame loop: each frame builds on the solution of the
    // one before, and the next sequence starts without any. `core` refers into this object.
    TopoOptimizer opt = testing::fixture(TopoOptimizer::create(config, urdf, side != 0));
    const TopoCore& core = opt.core();
    // Multiplying by `model` makes this the identity for model 0, and the shift below zero; model
    // 1 is turned by 0.7 rad and shifted by (0.1, -0.2, 0.3).
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.7 * model, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    nlohmann::json frames = nlohmann::json::array(), solutions = nlohmann::json::array(),
                   outputs = nlohmann::json::array();
    for (int t = 0; t < 100; ++t) {
      JointVector q;
      for (Eigen::Index j = 0; j < q.size(); ++j) {
        const auto [lower, upper] = core.joint_bounds[std::size_t(j)];
        // Swings around the middle of the range by 35 % of its width, so a joint stays between 15
        // % and 85 % of its range: bounds of 0 and 1.6 give 0.24 to 1.36. Each joint runs 0.5 rad
        // ahead of the previous one, so they do not move in step.
        q[j] = (lower + upper) / 2 + 0.35 * (upper - lower) * std::sin(0.04 * t + 0.5 * double(j));
      }
      const RobotKeypoints robot = robot_keypoints(core, q);
      KeypointValues values{};
      for (std::size_t k = 0; k < kKeypointCount; ++k) {
        const Eigen::Vector3d p = turn * robot.positions[k] + Eigen::Vector3d(0.1, -0.2, 0.3) * model;
        // Flat layout, three values per keypoint: y of keypoint 8 lands at 3 * 8 + 1 = 25.
        for (int c = 0; c < 3; ++c) values[3 * k + std::size_t(c)] = p[c];
      }
      const JointOutput output = testing::fixture(opt.retarget(values));
      frames.push_back(values);
      // Must follow retarget(), which stores this frame's solution; read earlier, it would be the
      // previous frame's, and on the first frame there would be none to dereference.
      solutions.push_back(joint_vector(*opt.core().prev_solution));
      outputs.push_back(output);
    }
    nlohmann::json seq = model_json(config);
    // "budgets" is a bare list, so its order is the contract: first frame stage 1, first frame
    // stage 2, later frames stage 1, later frames stage 2.
    seq.update({{"urdf", urdf},
                {"side", hand_side_text(hand)},
                {"budgets",
                 {config.topo.first_frame_stage1_maxeval, config.topo.first_frame_stage2_maxeval,
                  config.topo.later_frame_stage1_maxeval, config.topo.later_frame_stage2_maxeval}},
                {"ftol_abs", config.topo.nlopt_ftol_abs},
                {"rotation_deg", config.rotation_deg},
                {"wrist_offset_m", config.wrist_offset_m},
                {"thumb_offset_m", config.thumb_offset_m},
                {"pinch",
                 {{"enabled", config.pinch.enabled},
                  {"threshold_m", config.pinch.threshold_m},
                  {"sigmoid_scale_m", config.pinch.sigmoid_scale_m}}},
                {"lp_alpha", config.lp_alpha},
                {"frames", frames},
                {"solutions", solutions},
                {"outputs", outputs}});
    sequences.push_back(seq);
  }
  std::ofstream file(out);
  file << sequences.dump();
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_retargeting
