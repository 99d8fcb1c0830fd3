// The hand solver: joint bookkeeping from the hand URDF, the solution's
// layout, its checks and warnings, with the scripted IK and with the
// calibration solver's IK itself.
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "kivo_caliber/ik_api.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"

namespace kivo_sdk::algorithms::hand_solver {
namespace hand_solver_test {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo_sdk::testing::ScriptedIk;

// Returns an owned copy, because the construction failures edit the text before they pass it on.
std::string right_urdf() { return std::string(devices::kivo_glove::model::builtin_hand_urdf(Handedness::Right)); }

// Five poses, finger f at x = 0.1 (f + 1) with confidence 0.2 f.
schemas::EmfPoseArray frame(std::size_t n = 5, std::uint32_t seq = 7) {
  // The default five poses make a complete frame. A smaller n gives a short one for the count
  // check, and finger 0 has confidence 0.
  schemas::EmfPoseArray a;
  a.header.seq = seq;
  a.header.timestamp_us = 1234;
  a.header.frame_id = "r_hand_emf_tx";
  for (std::size_t f = 0; f < n; ++f) {
    schemas::EmfPose p;
    p.pose.position = {0.1f * static_cast<float>(f + 1), 0.0f, 0.5f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = 0.2f * static_cast<float>(f);
    a.poses.push_back(p);
  }
  return a;
}

// Replaces the first match only. If the text is absent, the EXPECT names it before
// std::string::replace throws std::out_of_range, so a renamed joint in the model shows up as such.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(HandSolver, JointsOfTheBuiltInModelInSolutionOrder) {
  // The double is not passed to the solver, so it has to exist before from_urdf, which then picks
  // it up for its IK. The builds() count at the end shows that exactly one IK was made.
  ScriptedIk ik;
  auto solver = HandSolver::from_urdf(right_urdf(), Handedness::Right);
  ASSERT_TRUE(solver.ok()) << solver.error().to_string();
  const auto& joints = solver->joints();
  // Five thumb joints and four for each of the other fingers: 5 + 4 * 4 = 21. The index finger
  // therefore starts at 5 and the pinky ends at 20.
  ASSERT_EQ(joints.size(), 21u);
  EXPECT_EQ(joints[0].name, "thumb_cmc_rot");
  EXPECT_EQ(joints[4].name, "thumb_ip");
  EXPECT_EQ(joints[5].name, "index_finger_mcp_flex");
  EXPECT_EQ(joints[20].name, "pinky_dip");
  // Each joint needs a real range, since the overshoot warning measures against these limits.
  for (const auto& j : joints) {
    EXPECT_TRUE(j.limited) << j.name;
    EXPECT_LT(j.lower, j.upper) << j.name;
  }
  EXPECT_EQ(ik.builds(), 1);
}

TEST(HandSolver, SolutionLayout) {
  ScriptedIk ik;
  auto solver = HandSolver::from_urdf(right_urdf(), Handedness::Right);
  ASSERT_TRUE(solver.ok()) << solver.error().to_string();
  const schemas::EmfPoseArray in = frame();
  auto s = solver->solve(in);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->header, in.header);
  // The scripted answer is worked out again from the positions that frame() produces. The exact
  // comparisons below then show that the solver only rearranges the IK output and does not alter
  // it.
  const auto expected = ScriptedIk::pose_function(
      std::array<IkEmfPose, 5>{IkEmfPose{{0.1f, 0, 0.5f}}, IkEmfPose{{0.2f, 0, 0.5f}}, IkEmfPose{{0.3f, 0, 0.5f}},
                               IkEmfPose{{0.4f, 0, 0.5f}}, IkEmfPose{{0.5f, 0, 0.5f}}});
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(s->fingers[0].angles[k], expected.joint_angles[k]);
  // The flat IK array holds 5 thumb angles, then 4 per finger, so finger f starts at 5 + 4 * (f -
  // 1); the pinky's last angle is 5 + 12 + 3 = 20. The solution keeps five slots per finger, and
  // the unused fifth one is 0.
  for (std::size_t f = 1; f < 5; ++f) {
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(s->fingers[f].angles[k], expected.joint_angles[5 + 4 * (f - 1) + k]);
    EXPECT_EQ(s->fingers[f].angles[4], 0.0) << f;
  }
  for (std::size_t f = 0; f < 5; ++f) {
    // The confidence is the mean of the EMF confidence and the IK quality, here 0.6: finger 2 gets
    // (0.4 + 0.6) / 2 = 0.5. The product is formed in float and widened afterwards, as in the
    // frame, so that exact equality can hold.
    const double want = (static_cast<double>(0.2f * static_cast<float>(f)) + 0.6) / 2.0;
    EXPECT_EQ(s->confidences[f], want);
    EXPECT_EQ(s->fingers[f].confidence, want);
  }
  // Slot 0 is the wrist at the origin of the solution, followed by four frames per finger at 1 + 4
  // * f + l. The tip is the last of each four, 4 + 4 * f: 4 for the thumb, 8 for the index finger,
  // 20 for the pinky.
  EXPECT_EQ(s->joints[0].name, "wrist");
  EXPECT_EQ(s->joints[0].pose, schemas::Pose::identity());
  EXPECT_EQ(s->joints[1].name, "thumb_cmc");
  EXPECT_EQ(s->joints[8].name, "index_finger_tip");
  EXPECT_EQ(s->joints[20].name, "pinky_tip");
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t l = 0; l < 4; ++l) {
      EXPECT_EQ(s->joints[1 + 4 * f + l].pose.position, expected.frames[f][l].position);
    }
    EXPECT_EQ(s->tips[f], s->joints[4 + 4 * f].pose);
  }
}

// Construction stops at the first problem and reports it as an Internal error. The cases cover the
// IK's own failures on a good URDF, then URDFs that cannot be used.
TEST(HandSolver, ConstructionFailures) {
  const std::string urdf = right_urdf();
  struct Case {
    const char* what;
    std::string urdf;
    std::optional<std::string> build_error;
    std::optional<std::string> attach_error;
    std::string text;
  };
  // Links a and b are each other's parent, so following parents up from the coil never reaches a
  // root. This robot has no movable joint either, yet the expected error is the cycle: the tracing
  // has to come before the count of 21.
  const std::string cycle =
      R"(<robot name="c"><link name="a"/><link name="b"/><link name="coil"/>)"
      R"(<joint name="ab" type="fixed"><parent link="a"/><child link="b"/></joint>)"
      R"(<joint name="ba" type="fixed"><parent link="b"/><child link="a"/></joint>)"
      R"(<joint name="thumb_rx_coil_fixed" type="fixed"><parent link="a"/><child link="coil"/></joint></robot>)";
  const Case cases[] = {
      {"IK build", urdf, "boom", std::nullopt, "hand_solver: IK construction failed: boom"},
      {"pool", urdf, std::nullopt, "no pool", "hand_solver: failed to set parallel execution: no pool"},
      {"not xml", "not xml", std::nullopt, std::nullopt, "hand_solver: failed to parse URDF: "},
      {"no coil", replace_once(urdf, "\"thumb_rx_coil_fixed\"", "\"thumb_rx_coil\""), std::nullopt, std::nullopt,
       "hand_solver: URDF missing expected joint 'thumb_rx_coil_fixed'"},
      {"20 joints",
       replace_once(urdf, "name=\"ring_finger_pip\" type=\"revolute\"", "name=\"ring_finger_pip\" type=\"fixed\""),
       std::nullopt, std::nullopt, "hand_solver: expected 21 movable URDF joints, got 20"},
      {"cycle", cycle, std::nullopt, std::nullopt, "hand_solver: cycle detected while tracing joint 'ba'"},
  };
  for (const Case& c : cases) {
    ScriptedIk ik;
    // An empty optional leaves that step succeeding, so each case fails in one place.
    ik.fail_builds(c.build_error);
    ik.fail_attach(c.attach_error);
    auto solver = HandSolver::from_urdf(c.urdf, Handedness::Right);
    ASSERT_FALSE(solver.ok()) << c.what;
    const auto* internal = solver.error().get_if<SdkError::Internal>();
    ASSERT_NE(internal, nullptr) << c.what;
    // rfind with position 0 is a prefix test. It is needed for the text that is not XML, where the
    // parser's own message follows the fixed part.
    EXPECT_EQ(solver.error().to_string().rfind("Internal error: " + c.text, 0), 0u)
        << c.what << ": " << solver.error().to_string();
  }
}

// A non-finite EMF confidence counts as 0: the finger's confidence is half
// its IK quality, and the other fingers keep theirs.
TEST(HandSolver, NonFiniteEmfConfidenceCountsAsZero) {
  ScriptedIk ik;
  auto solver = HandSolver::from_urdf(right_urdf(), Handedness::Right);
  ASSERT_TRUE(solver.ok());
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    schemas::EmfPoseArray in = frame();
    // Finger 2 normally has 0.4 and would end at 0.5, so the 0.3 expected below can only come from
    // the replaced value: (0 + 0.6) / 2.
    in.poses[2].confidence = bad;
    auto s = solver->solve(in);
    ASSERT_TRUE(s.ok()) << bad;
    EXPECT_EQ(s->confidences[2], 0.3) << bad;
    EXPECT_EQ(s->fingers[2].confidence, 0.3) << bad;
    // The bad value must not spread: finger 3, for example, still gets (0.6 + 0.6) / 2 = 0.6.
    for (const std::size_t f : {0u, 1u, 3u, 4u}) {
      EXPECT_EQ(s->confidences[f], (static_cast<double>(0.2f * static_cast<float>(f)) + 0.6) / 2.0) << bad;
    }
  }
}

TEST(HandSolver, FrameErrors) {
  ScriptedIk ik;
  auto solver = HandSolver::from_urdf(right_urdf(), Handedness::Right);
  ASSERT_TRUE(solver.ok());
  auto four = solver->solve(frame(4));
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().to_string(), "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
  // The pose count is checked before the IK runs, so a short frame never reaches it.
  EXPECT_EQ(ik.solves(), 0);

  // Index 6 is the index finger's second joint, 5 + 1. One NaN among the 21 angles fails the whole
  // solve, and the message names the joint, so no partly valid solution gets out.
  ik.set_script([](std::span<const IkEmfPose, 5> p) {
    auto r = ScriptedIk::pose_function(p);
    r.joint_angles[6] = std::numeric_limits<double>::quiet_NaN();
    return r;
  });
  auto nan = solver->solve(frame());
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().to_string(),
            "Internal error: hand_solver(Right): caliber returned non-finite angle for joint 'index_finger_mcp_abd' "
            "(index 6, value=nan)");
}

TEST(HandSolver, OvershootIsWarnedOncePerTenSecondsAndNotClamped) {
  ScriptedIk ik;
  using Clock = HandSolver::Clock;
  Clock::time_point now{};
  // The right hand's URDF is labelled Left on purpose: the hand named in the warning comes from
  // the argument and not from the model. The clock is a lambda over now, so the test moves time
  // without sleeping.
  auto solver = HandSolver::from_urdf(right_urdf(), Handedness::Left, [&] { return now; });
  ASSERT_TRUE(solver.ok());
  const double upper = solver->joints()[0].upper;
  ik.set_script([upper](std::span<const IkEmfPose, 5> p) {
    auto r = ScriptedIk::pose_function(p);
    r.joint_angles.fill(0.0);
    // The angle lies 0.2 past the limit read from the model, and that excess is what the warning
    // prints.
    r.joint_angles[0] = upper + 0.2;
    return r;
  });
  kivo::log::ScopedCapture capture;
  const std::string line = "hand_solver(Left): caliber joint 'thumb_cmc_rot' (index 0) overshoot 0.2";
  auto count = [&] { return capture->count_containing(Level::Warn, kTarget, line); };
  // All three solves happen at the same instant, so only the first one warns. The angle comes back
  // past its limit every time, whether or not a warning was written.
  for (int i = 0; i < 3; ++i) {
    auto s = solver->solve(frame());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->fingers[0].angles[0], upper + 0.2);
  }
  EXPECT_EQ(count(), 1u);
  // At 9999 ms the warning is still held back. One millisecond later the full 10 s since the first
  // warning have passed and it appears again, which also shows that the suppressed solve did not
  // restart the interval.
  now += std::chrono::milliseconds(9999);
  ASSERT_TRUE(solver->solve(frame()).ok());
  EXPECT_EQ(count(), 1u);
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(solver->solve(frame()).ok());
  EXPECT_EQ(count(), 2u);
}

// The default factory: the calibration solver's IK on the built-in model,
// answering as the IK does on its own.
TEST(HandSolver, DefaultIkOnTheBuiltInModel) {
  const std::string urdf = right_urdf();
  // No ScriptedIk exists in this test, so the solver builds the default IK.
  auto solver = HandSolver::from_urdf(urdf, Handedness::Right);
  ASSERT_TRUE(solver.ok()) << solver.error().to_string();
  auto direct = kivo_caliber::IkApiSolver::from_urdf_str(urdf);
  ASSERT_TRUE(direct);
  const schemas::EmfPoseArray in = frame();
  std::array<kivo_caliber::FingerObservation, 5> obs;
  for (std::size_t f = 0; f < 5; ++f) obs[f].position = in.poses[f].pose.position;
  // Both solvers get the same frame the same number of times, so anything they carry from one
  // frame to the next stays equal.
  for (int i = 0; i < 3; ++i) {
    auto s = solver->solve(in);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const auto d = direct->solve(obs);
    EXPECT_EQ(s->fingers[0].angles[4], d.joint_angles[4]);
    // The ring finger's third angle sits at 5 + 4 * (3 - 1) + 2 = 15 in the flat array.
    EXPECT_EQ(s->fingers[3].angles[2], d.joint_angles[15]);
    EXPECT_EQ(s->fingers[4].angles[4], 0.0);
    EXPECT_EQ(s->confidences[2], (static_cast<double>(in.poses[2].confidence) + d.confidence[2]) / 2.0);
    // A landmark holds its position in elements 4 to 6; landmark 3 of finger 4 is the pinky tip.
    const auto& p = d.landmarks[4][3];
    EXPECT_EQ(s->tips[4].position, (std::array<float, 3>{p[4], p[5], p[6]}));
  }
}

}  // namespace hand_solver_test
}  // namespace kivo_sdk::algorithms::hand_solver
