/*
 * Checks the default hand model solver from its list of required poses to a usable model. Without
 * poses it must name the first one missing; with one frame per pose it must return a URDF text
 * that the IK solver can parse. The solver writes to stderr, so each calibration runs inside a
 * gtest stderr capture.
 */
#include "kivo_sdk/executors/calibrate/hand_model_solver.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kivo_caliber/ik_api.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

kivo_core::schemas::EmfPoseArray identity_frame() {
  kivo_core::schemas::EmfPoseArray frame;
  frame.poses.assign(5, kivo_core::schemas::EmfPose{kivo_core::schemas::Pose::identity(), 1.0f});
  return frame;
}

TEST(HandModelSolver, TheDefaultIsTheCalibrationLibrarys) {
  const auto solver = default_hand_model_solver();
  ASSERT_NE(solver, nullptr);
  // Repeated calls return the same shared instance, not a new solver.
  EXPECT_EQ(solver.get(), default_hand_model_solver().get());
  EXPECT_EQ(solver->required_poses(), (std::vector<std::string>{"flat_open", "pinch_index", "pinch_middle",
                                                                "pinch_ring", "pinch_pinky", "four_finger_bend_90"}));
  ::testing::internal::CaptureStderr();
  const auto missing = solver->calibrate({}, false, false);
  ::testing::internal::GetCapturedStderr();
  // Checked after the capture has ended: a failing ASSERT returns from the test at once and would
  // leave stderr captured.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing required pose: flat_open");
}

// One frame of five unit quaternions per required pose runs through; its
// wrist-base text is what the glove's live IK is built from.
TEST(HandModelSolver, OneFramePerPoseRunsThrough) {
  CalibrationPoseMap poses;
  for (const std::string& name : default_hand_model_solver()->required_poses()) poses[name] = {identity_frame()};
  // Not among the required poses, but its quaternions are counted: 7 poses x 5 fingers = 35 in the
  // log line below. The quality report still lists 6 poses.
  poses["thumb_to_index_dip"] = {identity_frame()};
  ::testing::internal::CaptureStderr();
  const auto result = default_hand_model_solver()->calibrate(poses, true, false);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().debug_string();
  // rfind with position 0 matches only at the start, so this must be the first line written.
  EXPECT_EQ(lines.rfind("[INFO] transform_poses: all 35 quaternions are unit (max |norm - 1| = 0.00e0)\n", 0), 0u);
  EXPECT_NE(result->urdf_xml().find(R"(<robot name="left_hand">)"), std::string::npos);
  EXPECT_NE(result->urdf_tx_base.find(R"(<robot name="left_hand">)"), std::string::npos);
  const auto ik = kivo_caliber::IkApiSolver::from_urdf_str(result->urdf_xml());
  ASSERT_TRUE(ik) << ik.error().to_string();
  EXPECT_TRUE(ik->left_hand());
  EXPECT_EQ(result->quality.poses.size(), 6u);
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
