/*
 * Tests the finger IK against a hand whose joint angles are known. A separate UrdfHandModel turns
 * chosen angles into coil poses, observe packs them as float observations, and the solver has to
 * recover angles that reach those poses. Solvers carry their last angles from one frame to the
 * next, so two of them are comparable only if they see the same frames in the same order, with
 * resets at the same points. Two further tests exchange cases with a Python script through files
 * named by environment variables, and the last one exercises the worker pool directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_caliber/ik_api.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"
#include "kivo_testing/script_cases.hpp"

namespace kivo_caliber {
namespace {

constexpr double kDegree = std::numbers::pi / 180;

// The known hand's URDF in transmitter-base form, right or mirrored left.
std::string tx_text(bool left) {
  const std::string right = testing::tx_base_urdf(testing::document_model(true));
  if (!left) return right;
  auto mirrored = mirror_urdf_y(right);
  // These helpers return values, so the fatal ASSERT macros cannot be used in them. A throw ends
  // the calling test with the error text instead.
  if (!mirrored) throw std::runtime_error(mirrored.error());
  return *mirrored;
}

// IkApiSolver accepts this form, whereas UrdfHandModel and QpIkSolver are given the
// transmitter-base text in these tests. Both texts describe the same hand, which is why poses from
// tx_model can serve as targets for a solver built from this one.
std::string wrist_text(bool left) {
  auto w = reroot_to_wrist_base(tx_text(left));
  if (!w) throw std::runtime_error(w.error().to_string());
  return *w;
}

UrdfHandModel tx_model(bool left) {
  auto m = UrdfHandModel::from_str(tx_text(left), "test");
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

// The rotation is stored as x, y, z, w, and target_of has to read it back in that order. Narrowing
// to float means that a target differs from the model's exact pose by float rounding.
FingerObservation observe(const RigidTransform& coil) {
  const Eigen::Quaterniond q(coil.r);
  FingerObservation o;
  o.rotation = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                static_cast<float>(q.w())};
  o.position = {static_cast<float>(coil.p.x()), static_cast<float>(coil.p.y()), static_cast<float>(coil.p.z())};
  return o;
}

// The coil poses of `model` at 21 angles.
std::array<FingerObservation, 5> frame_at(UrdfHandModel& model, const std::vector<double>& theta) {
  std::array<FingerObservation, 5> out;
  // theta is one flat list of 21 angles, five for the thumb and four for each other finger, and
  // the offsets cut out the slice of finger f. The model is changed on the way and keeps these
  // angles after the call.
  for (std::size_t f = 0; f < 5; ++f) {
    model.set_finger_angles(f, std::span<const double>(theta).subspan(kIkAngleOffsets[f], model.finger_dof(f)));
    out[f] = observe(model.coil_pose(f));
  }
  return out;
}

TEST(IkApiSolver, RefusesTextsItCannotUse) {
  auto tx = IkApiSolver::from_urdf_str(tx_text(false));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().to_string(),
            "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed");

  // Renaming one joint leaves the rest of the URDF usable, so the text gets past the wrist-base
  // check above and fails later, when the solver looks up its joints. The general message then
  // names the stage and cause() names the joint.
  const std::string no_ring =
      testing::replace_once(wrist_text(false), R"(name="ring_rx_coil_fixed")", R"(name="ring_rx_coil")");
  auto missing = IkApiSolver::from_urdf_str(no_ring);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "config error during QpIkSolver from_urdf");
  EXPECT_EQ(missing.error().cause(), "URDF missing joint 'ring_rx_coil_fixed'");

  QpIkConfig bad;
  // Zero is the excluded end of the range (0, 1], so this probes the edge itself and not some
  // value far outside.
  bad.gain = 0;
  auto config = IkApiSolver::from_urdf_str(wrist_text(false), bad);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().cause(), "QpIkConfig: gain must be in (0, 1] (got 0)");
}

TEST(IkApiSolver, LeftHandMirrorsTheLimitsAndSaysSo) {
  const JointLimits left = ik_joint_limits(true);
  const JointLimits right = ik_joint_limits(false);
  // Mirroring a flipped joint negates its range and swaps the ends, so that lower stays below
  // upper: -10 to 89.5 degrees becomes -89.5 to 10. The rest angle changes sign with it, or it
  // would lie outside the mirrored range.
  for (std::size_t f = 1; f < 5; ++f) {
    const JointRange mcp_flex = left.finger(f)[0];
    EXPECT_NEAR(mcp_flex.lower, -89.5 * kDegree, 1e-12) << f;
    EXPECT_NEAR(mcp_flex.upper, 10 * kDegree, 1e-12) << f;
    EXPECT_EQ(left.finger(f)[1], right.finger(f)[1]) << "mcp_abd keeps its range";
    EXPECT_DOUBLE_EQ(rest_angles(f, left, 4)[0], -0.26);
  }
  EXPECT_EQ(left.finger(0)[2], right.finger(0)[2]) << "cmc_abd keeps its range";
  // The old upper end, negated, becomes the new lower end; negating without the swap would leave
  // an inverted range.
  EXPECT_EQ(left.finger(0)[0], (JointRange{-right.finger(0)[0].upper, -right.finger(0)[0].lower}));

  struct Case {
    bool left;
    const char* line;
  };
  for (const Case c : {Case{true,
                            "caliber IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints "
                            "flipped)"},
                       Case{false, "caliber IK solver: detected right-hand URDF, joint limits default"}}) {
    auto sink = std::make_shared<kivo::log::CaptureSink>();
    // The capture has to be in place before the solver is built, because the line is logged during
    // construction. The scope ends with each loop pass, so one hand's line cannot satisfy the
    // check for the other.
    kivo::log::ScopedSink scope(sink, kivo::log::Level::Info);
    auto solver = IkApiSolver::from_urdf_str(wrist_text(c.left));
    ASSERT_TRUE(solver) << solver.error().to_string();
    EXPECT_EQ(solver->left_hand(), c.left);
    EXPECT_TRUE(sink->contains(kivo::log::Level::Info, "kivo_caliber::api::solve_ik", c.line)) << c.line;
  }
}

TEST(IkApiSolver, ConfidenceFromThePositionError) {
  // The pairs lie on 1 - error / 0.02, cut off at zero: 0.005 gives 1 - 0.25 = 0.75, and 0.5 gives
  // 0 rather than -24.
  const std::pair<double, double> cases[] = {{0, 1}, {0.005, 0.75}, {0.01, 0.5}, {0.02, 0}, {0.5, 0}};
  for (const auto& [error, confidence] : cases) EXPECT_DOUBLE_EQ(ik_confidence(error), confidence) << error;
}

// A reachable pose held for 30 frames is found on both sides; the landmarks
// are those of the solved angles.
TEST(IkApiSolver, HoldsReachablePosesOnBothSides) {
  for (const bool left : {false, true}) {
    auto made = IkApiSolver::from_urdf_str(wrist_text(left));
    ASSERT_TRUE(made) << made.error().to_string();
    IkApiSolver solver = std::move(*made);
    UrdfHandModel model = tx_model(left);
    std::mt19937_64 rng(left ? 2 : 1);
    for (int set = 0; set < 10; ++set) {
      // Without the reset each posture would start from the answer to the one before, and the
      // outcome would depend on the order of the sets.
      solver.reset();
      const auto frame = frame_at(model, testing::in_limit_angles(rng, ik_joint_limits(left), 0.35));
      IkFrameSolution s;
      // Each call starts from the angles the previous one left, so the repeated frame lets the
      // answer converge. Only the last of the 30 solutions is checked.
      for (int i = 0; i < 30; ++i) s = solver.solve(frame);
      for (std::size_t f = 0; f < 5; ++f) {
        EXPECT_LT(s.position_error[f], 1e-3) << (left ? "left" : "right") << " set " << set << " finger " << f;
        EXPECT_GT(s.confidence[f], 0.95);
        const std::size_t n = f == 0 ? 5 : 4;
        // The reference landmarks come from the solved angles, not from the angles that made the
        // frame. The check therefore tests agreement within one solution and holds even while a
        // small position error remains.
        const auto poses =
            model.landmark_poses(f, std::span<const double>(s.joint_angles).subspan(kIkAngleOffsets[f], n));
        for (std::size_t l = 0; l < 4; ++l) {
          for (int k = 0; k < 3; ++k) {
            // The position of a landmark sits at entries 4 to 6 of its row; the entries before it
            // are not compared here.
            EXPECT_FLOAT_EQ(s.landmarks[f][l][4 + k], static_cast<float>(poses[l].p(k)));
          }
        }
      }
    }
  }
}

// 1,000 frames of a smooth 120 Hz path give the same bits serial and parallel.
TEST(IkApiSolver, ParallelEqualsSerialBitForBit) {
  auto serial = IkApiSolver::from_urdf_str(wrist_text(false));
  auto parallel = IkApiSolver::from_urdf_str(wrist_text(false));
  ASSERT_TRUE(serial && parallel);
  ASSERT_TRUE(parallel->set_parallel(true));
  EXPECT_TRUE(parallel->parallel());

  auto pool = ik_parallel_pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->thread_names(),
            (std::vector<std::string>{"caliber-ik-0", "caliber-ik-1", "caliber-ik-2", "caliber-ik-3", "caliber-ik-4"}));

  UrdfHandModel model = tx_model(false);
  const JointLimits limits = ik_joint_limits(false);
  std::mt19937_64 rng(120);
  std::vector<double> phase(21);
  // A phase per joint keeps the joints from moving in step, so the path goes through varied
  // combinations of angles.
  for (double& p : phase) p = std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(rng);
  for (int i = 0; i < 1000; ++i) {
    std::vector<double> theta(21);
    for (std::size_t j = 0; j < 21; ++j) {
      const JointRange r = limits.ranges[j];
      // An amplitude of 0.3 of the range around its middle keeps each joint off its limits: a
      // range of 0 to 1 would swing between 0.2 and 0.8. At half a cycle per second and 120 frames
      // per second, one swing takes 240 frames.
      const double mid = (r.lower + r.upper) / 2, amp = (r.upper - r.lower) * 0.3;
      theta[j] = mid + amp * std::sin(2 * std::numbers::pi * 0.5 * i / 120.0 + phase[j]);
    }
    const auto frame = frame_at(model, theta);
    const IkFrameSolution a = serial->solve(frame);
    const IkFrameSolution b = parallel->solve(frame);
    // Comparing bytes is stricter than comparing values, since even 0 and -0 count as different.
    // The check is fatal because each solve starts from the last, so one difference would spread
    // to the frames after it.
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "frame " << i;
  }
  // Switching off keeps the pool and solves serially.
  ASSERT_TRUE(parallel->set_parallel(false));
  EXPECT_FALSE(parallel->parallel());
  EXPECT_EQ(*ik_parallel_pool(), *pool);
}

// A coil observation as the solver's target, as the IK API makes it.
std::pair<Eigen::Vector3d, Eigen::Matrix3d> target_of(const FingerObservation& o) {
  // Eigen's constructor takes w first, while the observation stores it last. Normalizing restores
  // the unit length that rounding to float may have disturbed, which the conversion to a rotation
  // matrix relies on.
  const Eigen::Quaterniond q(o.rotation[3], o.rotation[0], o.rotation[1], o.rotation[2]);
  return {Eigen::Vector3d(o.position[0], o.position[1], o.position[2]), q.normalized().toRotationMatrix()};
}

// Human-like coil poses: the hand moves smoothly (smoothstep) from one random
// posture to the next every half second at 120 Hz, some close to the joint
// limits; every observation carries tracker noise (about 1 mm, 0.5 degrees).
std::vector<std::array<FingerObservation, 5>> human_like_path(UrdfHandModel& model, std::size_t frames,
                                                              std::uint64_t seed) {
  const JointLimits limits = ik_joint_limits(false);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> from = testing::in_limit_angles(rng, limits, 0.3);
  std::vector<double> to = testing::in_limit_angles(rng, limits, 0.05);
  std::vector<std::array<FingerObservation, 5>> out;
  for (std::size_t i = 0; i < frames; ++i) {
    // The old goal becomes the new start, so the posture does not jump when a new goal is drawn
    // every 60 frames.
    if (i > 0 && i % 60 == 0) {
      from = to;
      to = testing::in_limit_angles(rng, limits, 0.05);
    }
    const double t = static_cast<double>(i % 60) / 60.0;
    // The weight has zero slope at both ends, so the hand comes to rest at each posture instead of
    // changing speed abruptly. At t = 0.25 it is 0.0625 * 2.5 = 0.15625. t stops at 59/60, and the
    // goal itself is reached on the next frame, as the start of the following move.
    const double w = t * t * (3 - 2 * t);
    std::vector<double> theta(21);
    for (std::size_t j = 0; j < 21; ++j) theta[j] = from[j] + w * (to[j] - from[j]);
    std::array<FingerObservation, 5> frame;
    for (std::size_t f = 0; f < 5; ++f) {
      model.set_finger_angles(f, std::span<const double>(theta).subspan(kIkAngleOffsets[f], model.finger_dof(f)));
      RigidTransform coil = model.coil_pose(f);
      // The noise is added to the coil and not to the joint angles, so a target need not be
      // exactly reachable. A deviation of 0.0006 per axis gives about 0.0006 * sqrt(3) = 0.00104
      // overall.
      coil.p += 0.0006 * Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
      const Eigen::Vector3d axis = Eigen::Vector3d(noise(rng), noise(rng), noise(rng)).normalized();
      // Multiplying on the right turns the coil about an axis given in its own frame and leaves
      // its position alone.
      coil.r = coil.r * Eigen::AngleAxisd(0.5 * kDegree * noise(rng), axis).toRotationMatrix();
      frame[f] = observe(coil);
    }
    out.push_back(frame);
  }
  return out;
}

// A settled run stops long before the trial budget, and what it leaves out
// moves no joint by 1e-6 rad: frame after frame the answers (and so the warm
// starts) stay those of the full budget, on the smooth path, on noisy
// human-like motion and after resets toward far poses.
TEST(IkApiSolver, SettledRunsMatchTheFullBudget) {
  auto settled = IkApiSolver::from_urdf_str(wrist_text(false));
  auto full = IkApiSolver::from_urdf_str(wrist_text(false));
  ASSERT_TRUE(settled && full);
  EXPECT_EQ(settled->stop_rule(), IkStopRule::Settled);
  // The stop rule is the one setting in which the two solvers differ, so a gap between their
  // answers comes from stopping early.
  full->set_stop_rule(IkStopRule::FullBudget);
  UrdfHandModel model = tx_model(false);
  const JointLimits limits = ik_joint_limits(false);

  struct Input {
    const char* what;
    std::vector<std::array<FingerObservation, 5>> frames;
    bool reset_each;  // every frame starts from the rest angles
  };
  std::vector<Input> inputs;
  {
    Input smooth{"smooth path", {}, false};
    for (int i = 0; i < 100; ++i) smooth.frames.push_back(frame_at(model, testing::swinging_angles(limits, i)));
    inputs.push_back(std::move(smooth));
  }
  inputs.push_back({"human-like, noisy", human_like_path(model, 240, 130), false});
  {
    Input far{"after a reset", {}, true};
    std::mt19937_64 rng(131);
    for (int i = 0; i < 8; ++i) far.frames.push_back(frame_at(model, testing::in_limit_angles(rng, limits, 0.05)));
    inputs.push_back(std::move(far));
  }
  for (const Input& in : inputs) {
    // The solvers are reused for all three inputs, so both return to the rest angles before a new
    // one begins.
    settled->reset();
    full->reset();
    double worst_angle = 0, worst_position = 0;
    for (const auto& frame : in.frames) {
      if (in.reset_each) {
        settled->reset();
        full->reset();
      }
      const IkFingerSummary a = settled->solve_fingers(frame);
      const IkFingerSummary b = full->solve_fingers(frame);
      for (std::size_t j = 0; j < 21; ++j)
        worst_angle = std::max(worst_angle, std::abs(a.joint_angles[j] - b.joint_angles[j]));
      for (std::size_t f = 0; f < 5; ++f) {
        worst_position = std::max(worst_position, std::abs(a.position_error[f] - b.position_error[f]));
      }
    }
    EXPECT_LT(worst_angle, 1e-6) << in.what;
    EXPECT_LT(worst_position, 1e-6) << in.what;
  }

  // The trials themselves, finger by finger on the noisy motion.
  auto one = QpIkSolver::from_urdf_text(tx_text(false), "test", limits, QpIkConfig{});
  ASSERT_TRUE(one);
  // Two copies of one solver start from identical state and then advance separately, each on its
  // own answers.
  QpIkSolver a = *one, b = *one;
  std::size_t trials_settled = 0, trials_full = 0;
  for (const auto& frame : human_like_path(model, 100, 132)) {
    for (std::size_t f = 0; f < 5; ++f) {
      const auto [p, r] = target_of(frame[f]);
      trials_settled += a.solve(f, p, r, 40, 0.005).trials;
      trials_full += b.solve(f, p, r, 40, 0.005, IkStopRule::FullBudget).trials;
    }
  }
  // This floor of 15,000 trials, 30 per finger solve, makes sure the full budget is really being
  // spent; otherwise the comparison below would say little.
  EXPECT_GE(trials_full, 100u * 5 * 30) << trials_full;
  EXPECT_LT(trials_settled, trials_full / 2) << trials_settled << " of " << trials_full;
}

// One finger solve of `solver` with the settled stop rule and, from the same
// start on a copy, with the full budget: the finger's start angles (last and
// previous), both answers and their trials.
nlohmann::json settled_and_full(QpIkSolver& solver, std::size_t f, const Eigen::Vector3d& p, const Eigen::Matrix3d& r) {
  const auto angles = [](const FingerSolveResult& a) {
    return std::vector<double>(a.finger_angles().begin(), a.finger_angles().end());
  };
  // The start angles are copied out before either solve, since solving replaces them.
  const std::vector<double> last(solver.core().last(f).begin(), solver.core().last(f).end());
  const std::vector<double> previous(solver.core().previous(f).begin(), solver.core().previous(f).end());
  // The copy has to be made before solver runs, or the full-budget solve would begin from the
  // settled answer. The copy is then dropped, so the next call continues from the settled result
  // alone.
  QpIkSolver twin = solver;
  const FingerSolveResult full = twin.solve(f, p, r, 40, 0.005, IkStopRule::FullBudget);
  const FingerSolveResult settled = solver.solve(f, p, r, 40, 0.005);
  return {{"finger", f},
          {"last", last},
          {"previous", previous},
          {"settled", angles(settled)},
          {"settled_trials", settled.trials},
          {"full", angles(full)},
          {"full_trials", full.trials}};
}

// With KIVO_CALIBER_REFERENCE_OUT set, writes for ik_settled_pykdl.py the
// hand URDF, the joint limits and, per finger solve of noisy human-like
// motion (now and then a NaN target), the target, the start angles and the
// answers of a settled solve and of a full-budget one from the same start.
TEST(IkSettledReference, WriteCasesForPyKdl) {
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by ik_settled_pykdl.py";
  const JointLimits limits = ik_joint_limits(false);
  auto made = QpIkSolver::from_urdf_text(tx_text(false), "test", limits, QpIkConfig{});
  ASSERT_TRUE(made);
  QpIkSolver solver = std::move(*made);
  UrdfHandModel model = tx_model(false);
  nlohmann::json cases = nlohmann::json::array();
  std::size_t i = 0;
  for (auto frame : human_like_path(model, 200, 133)) {
    // The frames are numbered from 1 here, so 40, 80, 120, 160 and 200 are hit and i / 40 % 5
    // picks fingers 1, 2, 3, 4 and 0: each finger meets one NaN target. The loop takes frames by
    // value, which makes this edit possible.
    if (++i % 40 == 0) frame[i / 40 % 5].position[1] = NAN;
    for (std::size_t f = 0; f < 5; ++f) {
      const auto [p, r] = target_of(frame[f]);
      nlohmann::json rows = nlohmann::json::array();
      for (int k = 0; k < 3; ++k) rows.push_back({r(k, 0), r(k, 1), r(k, 2)});
      nlohmann::json c = settled_and_full(solver, f, p, r);
      c.update({{"p", {p.x(), p.y(), p.z()}}, {"r", rows}});
      cases.push_back(c);
    }
  }
  nlohmann::json ranges = nlohmann::json::array();
  for (std::size_t f = 0; f < 5; ++f) {
    nlohmann::json finger = nlohmann::json::array();
    for (const JointRange& j : limits.finger(f)) finger.push_back({j.lower, j.upper});
    ranges.push_back(finger);
  }
  const QpIkConfig c;
  const nlohmann::json config{{"position_cost", c.position_cost},
                              {"orientation_cost", c.orientation_cost},
                              {"gain", c.gain},
                              {"lm_damping", c.lm_damping},
                              {"global_damping", c.global_damping},
                              {"dt", c.dt},
                              {"v_max", c.v_max},
                              {"config_limit_gain", c.config_limit_gain},
                              {"rest_pose_weight", c.rest_pose_weight},
                              {"rest_pose_weight_thumb_scale", c.rest_pose_weight_thumb_scale},
                              {"temporal_smooth_weight", c.temporal_smooth_weight}};
  std::ofstream file(out);
  // JSON has no NaN, and dump writes one as null, so the NaN coordinates reach the reader as null.
  file << nlohmann::json{{"urdf", tx_text(false)}, {"limits", ranges}, {"config", config}, {"cases", cases}}.dump();
  ASSERT_TRUE(file.good());
}

// The program side of ik_settled_pykdl.py on cases the script makes itself:
// with KIVO_CALIBER_SCRIPT_IN naming them (per hand a URDF, joint ranges per
// finger, the IK settings and frames of five coil targets, numbers or "nan")
// and KIVO_CALIBER_REFERENCE_OUT a file to write, solves every frame's
// fingers in turn as WriteCasesForPyKdl does, or writes the settings' or the
// URDF's refusal.
TEST(IkSettledReference, SolvesScriptCases) {
  const auto script = kivo_testing::script_cases("KIVO_CALIBER_SCRIPT_IN", "KIVO_CALIBER_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by ik_settled_pykdl.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& hand : *script) {
    JointLimits limits;
    // The index runs on across fingers, flattening the nested lists into one sequence of ranges.
    // Passing the end throws through at() instead of writing outside.
    std::size_t next = 0;
    for (const nlohmann::json& finger : hand.at("limits")) {
      for (const nlohmann::json& range : finger) limits.ranges.at(next++) = {range.at(0), range.at(1)};
    }
    const nlohmann::json& c = hand.at("config");
    const auto number = [&](const char* key) { return kivo_testing::script_number<double>(c.at(key)); };
    // The values are matched to the fields by position and all are doubles, so a swapped pair
    // would still compile. The order here has to follow the declaration of QpIkConfig.
    const QpIkConfig config{number("position_cost"),
                            number("orientation_cost"),
                            number("gain"),
                            number("lm_damping"),
                            number("global_damping"),
                            number("dt"),
                            number("v_max"),
                            number("config_limit_gain"),
                            number("rest_pose_weight"),
                            number("rest_pose_weight_thumb_scale"),
                            number("temporal_smooth_weight")};
    auto made = QpIkSolver::from_urdf_text(hand.at("urdf").get<std::string>(), "script", limits, config);
    // A refusal is a result to hand back, not a test failure. Recording it keeps one entry per
    // hand, in the order of the input.
    if (!made) {
      results.push_back({{"error", made.error()}});
      continue;
    }
    // One solver serves all frames of a hand, so every case starts from the settled answers before
    // it and the frame order matters.
    QpIkSolver& solver = *made;
    nlohmann::json cases = nlohmann::json::array();
    for (const nlohmann::json& frame : hand.at("frames")) {
      for (std::size_t f = 0; f < 5; ++f) {
        const nlohmann::json& t = frame.at(f);
        Eigen::Vector3d p;
        Eigen::Matrix3d r;
        for (int i = 0; i < 3; ++i) {
          // Positions may be the text "nan" and go through script_number; rotation entries are
          // read as plain numbers.
          p(i) = kivo_testing::script_number<double>(t.at("p").at(i));
          for (int k = 0; k < 3; ++k) r(i, k) = t.at("r").at(i).at(k).get<double>();
        }
        cases.push_back(settled_and_full(solver, f, p, r));
      }
    }
    results.push_back({{"cases", cases}});
  }
  kivo_testing::write_script_results("KIVO_CALIBER_REFERENCE_OUT", results);
}

TEST(IkWorkerPool, RunsEveryIndexOnceAndPassesFailuresBack) {
  // Seven items on three workers force the threads to take more than one item each or share them
  // unevenly.
  auto built = IkWorkerPool::build(3, "ik-test-");
  ASSERT_TRUE(built);
  IkWorkerPool& pool = **built;
  std::vector<int> hits(7, 0);
  auto count = [&](std::size_t i) { ++hits[i]; };
  // Each index touches its own element, so the increments need no lock. The check right after
  // relies on for_each returning once the work is done.
  pool.for_each(hits.size(), count);
  EXPECT_EQ(hits, std::vector<int>(7, 1));
  auto fail = [](std::size_t i) {
    if (i == 2) throw std::runtime_error("finger 2");
  };
  // The same pool is used again below, so a failed run must not leave it unusable.
  EXPECT_THROW(pool.for_each(4, fail), std::runtime_error);
  // Several callers at once.
  std::vector<std::thread> callers;
  std::array<std::vector<int>, 4> each;
  for (auto& v : each) v.assign(5, 0);
  for (std::size_t c = 0; c < each.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        auto bump = [&](std::size_t i) { ++each[c][i]; };
        pool.for_each(5, bump);
      }
    });
  }
  // Joining comes before the counters are read. Each caller has its own row, so a mix-up between
  // overlapping runs would show as a count other than 50.
  for (auto& t : callers) t.join();
  for (const auto& v : each) EXPECT_EQ(v, std::vector<int>(5, 50));
}

}  // namespace
}  // namespace kivo_caliber
