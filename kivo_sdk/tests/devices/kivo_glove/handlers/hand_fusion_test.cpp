// The fusion stage of hand_joint_angles: the filters configured per side on
// the first fused frame, the three synthesized messages from the fused
// angles, the frame spacing, the reset when the last synthesized consumer
// goes, no work without one, and the health line.
#include "kivo_sdk/devices/kivo_glove/handlers/hand_fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion {
namespace {

namespace schemas = kivo_core::schemas;
namespace ff = algorithms::finger_fusion;
using algorithms::hand_solver::HandSolution;
using hand_joint_angles::FusionFrame;
using hand_joint_angles::JointAnglesTask;
using kivo::log::Level;

// One frame of the five EMF poses at `t_us`, all with `confidence`.
schemas::EmfPoseArray emf(std::uint32_t seq, std::uint64_t t_us, float confidence) {
  schemas::EmfPoseArray a;
  a.header.seq = seq;
  a.header.timestamp_us = t_us;
  a.header.frame_id = "r_hand_emf_tx";
  // Each finger gets 0.01 less confidence than the one before: 0.5 gives 0.50, 0.49, 0.48, 0.47
  // and 0.46. A confidence taken from the wrong finger therefore shows in the comparisons.
  for (int f = 0; f < 5; ++f) {
    schemas::EmfPose p;
    p.pose.position = {0.01f * static_cast<float>(f), 0.02f, 0.05f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = confidence - 0.01f * static_cast<float>(f);
    a.poses.push_back(p);
  }
  return a;
}

// A solution whose fingers hang from distinct bases with segments of 4, 3
// and 2 cm, with small angles.
HandSolution solution(const schemas::EmfPoseArray& e) {
  HandSolution s;
  s.header = e.header;
  s.joints[0].name = algorithms::hand_solver::kSkeletonJointNames[0];
  s.joints[0].pose = schemas::Pose::identity();
  for (std::size_t k = 0; k < 5; ++k) {
    // Angle i of finger k is 0.05 * (i + k), so angle 3 of finger 2 is 0.25. Only the thumb (k =
    // 0) uses the fifth angle; the other fingers keep 0 there.
    for (std::size_t i = 0; i < 5; ++i)
      s.fingers[k].angles[i] = k == 0 || i < 4 ? 0.05 * static_cast<double>(i + k) : 0;
    // 0.7 differs from the EMF confidences the tests use, so a check can tell whether a message
    // took its confidence from the solver or from the EMF poses.
    s.fingers[k].confidence = 0.7;
    s.confidences[k] = 0.7;
    const float x = 0.02f * static_cast<float>(k);
    const std::array<float, 4> z{0.0f, -0.04f, -0.07f, -0.09f};
    // Joint 0 is the wrist and finger k owns joints 1 + 4k to 4 + 4k, for example 9 to 12 for
    // finger 2. Five fingers of four joints and the wrist make 21.
    for (std::size_t i = 0; i < 4; ++i) {
      s.joints[1 + 4 * k + i].name = algorithms::hand_solver::kSkeletonJointNames[1 + 4 * k + i];
      s.joints[1 + 4 * k + i].pose.position = {x, 0.01f, z[i]};
      s.joints[1 + 4 * k + i].pose.orientation = {0, 0, 0, 1};
    }
    // The tip shares the pose of the finger's last joint, 4 + 4k.
    s.tips[k] = s.joints[4 + 4 * k].pose;
  }
  return s;
}

// Drives a HandFusion directly, without the hand_joint_angles task around it. The store is
// declared before the fusion because the fusion is constructed from it.
struct Rig {
  std::string sn;
  params::SdkParamStore::Ptr store;
  HandFusion fusion;
  explicit Rig(std::string serial, Handedness side = Handedness::Right)
      : sn(serial), store(params::SdkParamStore::unbound(serial, params::kGloveDeviceClass)), fusion(store, side) {}
  // The outputs and the filters are kept per serial outside this object. Without the removal, the
  // next Rig with the same serial, as in the loops below, would start with the previous one's
  // filters and messages.
  ~Rig() {
    synthesized_outputs().remove(sn);
    model::KfSharedState::remove_serial(sn);
  }
  // Runs one frame through the fusion with a matching solution. The joint angles message stays
  // empty: the synthesized messages checked below take their angles and header from the solution.
  void frame(std::uint32_t seq, std::uint64_t t_us, float confidence) {
    const schemas::EmfPoseArray e = emf(seq, t_us, confidence);
    const HandSolution s = solution(e);
    const schemas::HandJointAngles angles;
    fusion.run(FusionFrame{e, s, angles});
  }
};

TEST(HandFusion, FirstFusedFrameSetsMirrorAndSignsPerSide) {
  struct Case {
    Handedness side;
    bool mirror;
    std::array<double, 4> signs;
    const char* wrist;
  } cases[] = {{Handedness::Right, true, {1, -1, 1, 1}, "r_wrist"},
               {Handedness::Left, false, {-1, -1, -1, -1}, "l_wrist"}};
  for (const Case& c : cases) {
    // Both sides use one serial; the Rig of the first case is destroyed before the second is
    // built, so the left hand does not inherit the right hand's filters.
    Rig rig("GLOVE-FUS-SIDE", c.side);
    // The per-finger setup waits for the first fused frame; construction alone must not do it.
    EXPECT_FALSE(rig.fusion.has_finger_list());
    rig.frame(1, 1000, 0.5f);
    EXPECT_TRUE(rig.fusion.has_finger_list());
    for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
      // Looks up the same shared state the fusion uses, by store, side and finger name, so the
      // values read here are those the fusion has set.
      auto state = model::KfSharedState::get_or_create(*rig.store, c.side, finger);
      // The filter is shared between tasks and is read only while its mutex is held.
      std::lock_guard lock(state->mu);
      EXPECT_EQ(state->filter.mirror, c.mirror) << finger;
      EXPECT_EQ((std::array<double, 4>{state->filter.signs[0], state->filter.signs[1], state->filter.signs[2],
                                       state->filter.signs[3]}),
                c.signs);
    }
    const auto tips = synthesized_outputs().tip_poses.get(rig.sn);
    ASSERT_TRUE(tips);
    EXPECT_EQ(tips->header.frame_id, c.wrist);
  }
}

TEST(HandFusion, SynthesizedMessagesComeFromTheFusedAnglesAndEmfConfidences) {
  Rig rig("GLOVE-FUS-OUT");
  rig.frame(7, 7000, 0.5f);  // never trusted: the output is the solver's, state 2
  const auto angles = synthesized_outputs().joint_angles.get(rig.sn);
  const auto skeleton = synthesized_outputs().hand_skeleton.get(rig.sn);
  const auto tips = synthesized_outputs().tip_poses.get(rig.sn);
  ASSERT_TRUE(angles && skeleton && tips);
  // Rebuilds the inputs of the frame above. emf() and solution() depend on their arguments alone,
  // so the values are identical and can be compared without a tolerance.
  const schemas::EmfPoseArray e = emf(7, 7000, 0.5f);
  const HandSolution s = solution(e);
  EXPECT_EQ(angles->header, s.header);
  ASSERT_EQ(angles->fingers.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    // With no trusted EMF pose the solver's angles pass through unchanged, along with its
    // confidence of 0.7.
    EXPECT_EQ(angles->fingers[k].angles, s.fingers[k].angles);
    EXPECT_EQ(angles->fingers[k].confidence, 0.7);
    EXPECT_EQ(angles->fingers[k].state, 2);
  }
  EXPECT_EQ(skeleton->header.seq, 7u);
  EXPECT_EQ(skeleton->header.timestamp_us, 7000u);
  EXPECT_EQ(skeleton->header.frame_id, "r_wrist");
  ASSERT_EQ(skeleton->joints.size(), 21u);
  // The wrist has no EMF pose of its own and counts as fully confident.
  EXPECT_EQ(skeleton->joints[0].confidence, 1.0f);
  for (std::size_t i = 1; i < 21; ++i) {
    // Integer division maps a joint to its finger: joints 1 to 4 give 0, joint 5 gives 1 and joint
    // 20 gives 19 / 4 = 4.
    EXPECT_EQ(skeleton->joints[i].confidence, e.poses[(i - 1) / 4].confidence) << i;
    EXPECT_EQ(skeleton->joints[i].name, s.joints[i].name);
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t j = 1 + 4 * k;
    // The expected positions come from finger_fk() with the finger's base and the segment lengths
    // that solution() laid out. They are computed in double while the message holds float, hence
    // the tolerance of 1e-6.
    const ff::FingerGeometry g{ff::Vec3(0.02 * static_cast<double>(k), 0.01, 0.0), {0.04, 0.03, 0.02}};
    const ff::FingerFk fk = ff::finger_fk(k == 0, g, s.fingers[k].angles);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(skeleton->joints[j + i].pose.position[c], fk.positions[i][static_cast<Eigen::Index>(c)], 1e-6);
    }
    // Joint 0 of the thumb keeps the identity; the tip carries R3.
    const auto& q0 = skeleton->joints[j].pose.orientation;
    const auto r1 = ff::rotation_to_quaternion(k == 0 ? ff::Mat3::Identity() : fk.rotations[0]);
    EXPECT_EQ((std::array<float, 4>{q0.x, q0.y, q0.z, q0.w}), r1);
    const auto r3 = ff::rotation_to_quaternion(fk.rotations[2]);
    const auto& qt = tips->poses[k].pose.orientation;
    EXPECT_EQ((std::array<float, 4>{qt.x, qt.y, qt.z, qt.w}), r3);
    // The tip is the last of the finger's four joints, j + 3, so both messages must hold the same
    // position.
    EXPECT_EQ(tips->poses[k].pose.position, skeleton->joints[j + 3].pose.position);
    EXPECT_EQ(tips->poses[k].confidence, e.poses[k].confidence);
  }
  // Every frame stores new objects.
  rig.frame(8, 8000, 0.5f);
  // The earlier pointers are still held, so the old objects are alive and a new one cannot reuse
  // their address; different pointers do mean different objects.
  EXPECT_NE(synthesized_outputs().tip_poses.get(rig.sn), tips);
  EXPECT_NE(synthesized_outputs().hand_skeleton.get(rig.sn), skeleton);
  EXPECT_NE(synthesized_outputs().joint_angles.get(rig.sn), angles);
}

TEST(HandFusion, MissingPosesCountAsConfidenceOne) {
  schemas::EmfPoseArray e = emf(1, 1000, 0.5f);
  const HandSolution s = solution(e);
  // Cut only after the solution was made: the solution keeps five fingers while just the poses of
  // fingers 0 and 1 remain.
  e.poses.resize(2);
  std::array<std::optional<ff::FingerResult>, 5> none;
  const SynthesizedFrame out = synthesized_frame(FusionFrame{e, s, schemas::HandJointAngles{}}, none, "l_wrist");
  EXPECT_EQ(out.tips.poses[1].confidence, e.poses[1].confidence);
  // Finger 4 has no pose any more and falls back to 1.0, as does joint 20, which belongs to it.
  // Finger 1 still has its pose, so tip 1 and joint 5 keep the EMF value of 0.49.
  EXPECT_EQ(out.tips.poses[4].confidence, 1.0f);
  EXPECT_EQ(out.skeleton.joints[20].confidence, 1.0f);
  EXPECT_EQ(out.skeleton.joints[5].confidence, e.poses[1].confidence);
  // Without fused fingers the messages are the solution's.
  EXPECT_EQ(out.tips.poses[3].pose, s.tips[3]);
  EXPECT_EQ(out.joint_angles.fingers[2].angles, s.fingers[2].angles);
}

// The gate's held time adds up the spacing used for each frame. The first frame has no predecessor
// and counts 1/120 s. A second one 0.05 s later is taken as it is, giving 0.0583 s in total; 0.2 s
// later, at the same time or 0.1 s earlier it counts 1/120 again, giving 0.0167 s.
TEST(HandFusion, FrameSpacingOutsideATenthOfASecondCountsAs1Over120) {
  struct Case {
    std::uint64_t second_us;
    double held;  // thumb's gate after two frames of confidence 0.9
  } cases[] = {{1'000'000 + 200'000, 2.0 / 120},
               {1'000'000 + 50'000, 1.0 / 120 + 0.05},
               {1'000'000, 2.0 / 120},
               {900'000, 2.0 / 120}};
  for (const Case& c : cases) {
    Rig rig("GLOVE-FUS-DT");
    rig.frame(1, 1'000'000, 0.9f);
    rig.frame(2, c.second_us, 0.9f);
    // Finger 0 is the one to look at because emf() gives it the full 0.9.
    EXPECT_NEAR(rig.fusion.finger(0).gate().held_time(), c.held, 1e-12) << c.second_us;
  }
}

TEST(HandFusion, HealthLineEvery600FusedFrames) {
  Rig rig("GLOVE-FUS-HEALTH");
  kivo::log::ScopedCapture capture;
  // The frame counter is shared by the process, so frames of earlier tests count too. With 130
  // frames done and a period of 600 this gives 470; on an exact multiple it gives the full 600,
  // never 0.
  const std::uint64_t due = kHealthEvery - fusion_health().frames() % kHealthEvery;
  // Stops one frame short of the period, so that the check below sees no line and the next frame
  // alone brings it.
  for (std::uint64_t i = 1; i < due; ++i) rig.frame(static_cast<std::uint32_t>(i), 8000 * i, 0.5f);
  const std::string_view line = "hand_joint_angles fusion health (5 fingers): ema=";
  EXPECT_EQ(capture->count_containing(Level::Debug, hand_joint_angles::kTarget, line), 0u);
  rig.frame(static_cast<std::uint32_t>(due), 8000 * due, 0.5f);
  EXPECT_EQ(capture->count_containing(Level::Debug, hand_joint_angles::kTarget, line), 1u);
  EXPECT_GT(fusion_health().ema_ms(), 0);
}

// Through the hand_joint_angles task, with the IK double: the default factory
// is this stage.
schemas::EmfPoseArray task_frame(std::uint32_t seq, float confidence) { return emf(seq, 8000u * seq, confidence); }

TEST(HandFusionInTask, NoSynthesizedConsumerMeansNoFusionWork) {
  // The double acts through its existence and is not passed to the task. It is declared before the
  // task and so outlives it.
  kivo_sdk::testing::ScriptedIk ik;
  auto store = params::SdkParamStore::unbound("GLOVE-FUS-IDLE", params::kGloveDeviceClass);
  auto task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(task.ok());
  // The frames are solved as usual and return angles; only the fusion behind them is skipped.
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(task->on_frame(task_frame(i, 0.95f)));
  EXPECT_EQ(synthesized_outputs().tip_poses.get("GLOVE-FUS-IDLE"), nullptr);
  // The filters were never touched: a right hand's would be mirrored.
  auto state = model::KfSharedState::get_or_create(*store, Handedness::Right, "index");
  EXPECT_FALSE(state->filter.mirror);
  task->finish();
}

TEST(HandFusionInTask, LastConsumerLeavingResetsTheFiltersOnceAndRemovesTheOutputs) {
  kivo_sdk::testing::ScriptedIk ik;
  const std::string sn = "GLOVE-FUS-RESET";
  auto store = params::SdkParamStore::unbound(sn, params::kGloveDeviceClass);
  auto task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(task.ok());
  // Registering the serial as a consumer is what turns the fusion on for the frames that follow.
  synthesized_consumers().add(sn);
  // 60 frames 8 ms apart span 59 * 8 = 472 ms of steady high confidence, enough for the index
  // finger's EMF to become trusted.
  for (std::uint32_t i = 1; i <= 60; ++i) ASSERT_TRUE(task->on_frame(task_frame(i, 0.95f)));
  // Keeps the state itself, so that the checks below see the same filter before and after the
  // reset, which works in place.
  auto index = model::KfSharedState::get_or_create(*store, Handedness::Right, "index");
  {
    std::lock_guard lock(index->mu);
    EXPECT_TRUE(index->filter.emf_updated);  // trusted EMF corrected it
    EXPECT_TRUE(index->filter.emf_trusted);
  }
  const auto fused = synthesized_outputs().joint_angles.get(sn);
  ASSERT_TRUE(fused);
  // The states as these tests meet them: 0 while the EMF is trusted, 1 when the filter counts as
  // corrected but the EMF is not trusted, 2 when neither holds.
  EXPECT_EQ(fused->fingers[1].state, 0);

  synthesized_consumers().remove(sn);
  // The frame after the last consumer left is still solved. By its end the outputs must be gone
  // and the filters reset.
  ASSERT_TRUE(task->on_frame(task_frame(61, 0.95f)));
  EXPECT_EQ(synthesized_outputs().joint_angles.get(sn), nullptr);
  EXPECT_EQ(synthesized_outputs().hand_skeleton.get(sn), nullptr);
  EXPECT_EQ(synthesized_outputs().tip_poses.get(sn), nullptr);
  {
    std::lock_guard lock(index->mu);
    EXPECT_FALSE(index->filter.emf_updated);  // reset, calibration kept
    EXPECT_TRUE(index->filter.mirror);
    index->filter.emf_updated = true;  // marks the filter: a second reset would clear it
  }
  ASSERT_TRUE(task->on_frame(task_frame(62, 0.95f)));
  {
    std::lock_guard lock(index->mu);
    EXPECT_TRUE(index->filter.emf_updated);
  }

  // A consumer again: the fusion starts over from untrusted.
  synthesized_consumers().add(sn);
  ASSERT_TRUE(task->on_frame(task_frame(63, 0.95f)));
  const auto again = synthesized_outputs().joint_angles.get(sn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingers[1].state, 1);  // not trusted yet; the marked filter counts as corrected
  synthesized_consumers().remove(sn);
  task->finish();
}

// The glove's topics subscribed again before the old hand_joint_angles task
// ended: the new task, its kf_imu tasks and its fusion share one filter per
// finger, and the old task's end takes none of it away.
TEST(HandFusionInTask, AnOldTaskEndingAfterARestartLeavesTheNewTasksState) {
  kivo_sdk::testing::ScriptedIk ik;
  const std::string sn = "GLOVE-FUS-RESTART";
  auto store = params::SdkParamStore::unbound(sn, params::kGloveDeviceClass);
  synthesized_consumers().add(sn);
  // Both tasks of this test live at once under one serial, as when a restart overtakes the end of
  // the first.
  auto old_task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(old_task.ok());
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(old_task->on_frame(task_frame(i, 0.95f)));
  // Held to the end so that the last comparison is made against an object that is still alive.
  const auto old_index = model::KfSharedState::get_or_create(*store, Handedness::Right, "index");

  auto new_task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(new_task.ok());
  // The new kf_imu task of the index finger asks for its state first.
  const auto kf_imu_index = model::KfSharedState::get_or_create(*store, Handedness::Right, "index");
  ASSERT_TRUE(new_task->on_frame(task_frame(4, 0.95f)));
  const auto published = synthesized_outputs().joint_angles.get(sn);
  ASSERT_TRUE(published);

  // The older task ends second. Its clean-up must notice the newer task and leave the shared
  // filters and the published messages alone, which is checked by pointer identity.
  old_task->finish();
  EXPECT_EQ(model::KfSharedState::get_or_create(*store, Handedness::Right, "index"), kf_imu_index);
  EXPECT_EQ(synthesized_outputs().joint_angles.get(sn), published);
  ASSERT_TRUE(new_task->on_frame(task_frame(5, 0.95f)));
  {
    std::lock_guard lock(kf_imu_index->mu);
    EXPECT_TRUE(kf_imu_index->filter.mirror);  // the fusion configured the filter the kf_imu task steps
  }

  // The newest task's end takes everything of the glove.
  new_task->finish();
  EXPECT_EQ(synthesized_outputs().joint_angles.get(sn), nullptr);
  // get_or_create() has to make a new state here, since the old one was dropped from the registry.
  EXPECT_NE(model::KfSharedState::get_or_create(*store, Handedness::Right, "index"), old_index);
  synthesized_consumers().remove(sn);
  // The lookup above has just registered a state again, so it is removed for the tests that
  // follow.
  model::KfSharedState::remove_serial(sn);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion
