/*
 * Checks that execute feedback records built by chained with_* calls read back through typed
 * getters, and that the helpers around them produce the expected records and errors. A record is a
 * name plus a map from key to typed value, so a getter gives a value only when both the key and
 * the stored type match. The tactile reporter is run through its two report shapes, which share a
 * name and differ in their fields. The last test follows an IMU mount failure into an SdkError and
 * on to a status code.
 */
#include "kivo_sdk/execute/feedback.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_sdk/execute/imu_mount_error.hpp"

namespace kivo_sdk::execute::feedback {
namespace {

TEST(ExecuteFeedbackTest, BuildAndRead) {
  const auto fb = ExecuteFeedback(operations::kCalibrate)
                      .with_u32(keys::kStepIndex, 2)
                      .with_u32(keys::kStepTotal, 5)
                      .with_str(keys::kStepName, "fist")
                      .with_str(keys::kState, states::kWaitingStable)
                      .with_f32(keys::kHoldElapsed, 0.5f)
                      .with_bool(keys::kVarianceOk, true)
                      .with_f64(keys::kElapsed, 1.25)
                      .with_f32(diag_max_key("diag_dist"), 3.0f);
  EXPECT_EQ(fb.name, "calibrate");
  // Eight distinct keys went in, so two key constants with the same text would show up here as a
  // smaller count.
  EXPECT_EQ(fb.fields.size(), 8u);
  EXPECT_EQ(fb.get_u32("step_index"), 2u);
  EXPECT_EQ(fb.get_u32("step_total"), 5u);
  EXPECT_EQ(fb.get_string("step_name"), "fist");
  EXPECT_EQ(fb.get_string("state"), "waiting_stable");
  EXPECT_EQ(fb.get_f32("hold_elapsed"), 0.5f);
  EXPECT_EQ(fb.get_bool("variance_ok"), true);
  EXPECT_EQ(fb.get_f32("diag_dist_max"), 3.0f);
  // Compared as a whole ParamValue, which pins the stored type to f64 as well as the number.
  EXPECT_EQ(fb.fields.at("elapsed"), params::ParamValue::from_f64(1.25));
}

TEST(ExecuteFeedbackTest, MissingKeyOrOtherTypeReadsAsNone) {
  // Both fields exist, so the lookups below fail on type alone: a getter neither narrows f64 to
  // f32 nor turns a number into text or a bool.
  const auto fb = ExecuteFeedback("calibrate_imu_mount").with_f64("elapsed", 1.0).with_u32("phases", 3);
  EXPECT_EQ(fb.get_f32("elapsed"), std::nullopt);  // stored as f64
  EXPECT_EQ(fb.get_string("phases"), std::nullopt);
  EXPECT_EQ(fb.get_bool("phases"), std::nullopt);
  EXPECT_EQ(fb.get_u32("missing"), std::nullopt);
  EXPECT_EQ(ExecuteFeedback("x").get_string("state"), std::nullopt);
}

TEST(ExecuteFeedbackTest, SameKeyTwiceKeepsTheSecondValue) {
  const auto fb = ExecuteFeedback("calibrate_tactile").with_u32("epoch", 1).with_u32("epoch", 7);
  EXPECT_EQ(fb.fields.size(), 1u);
  EXPECT_EQ(fb.get_u32("epoch"), 7u);
  // A replaced field may change type.
  const auto retyped = ExecuteFeedback("x").with_u32("k", 1).with_str("k", "s");
  EXPECT_EQ(retyped.get_u32("k"), std::nullopt);
  EXPECT_EQ(retyped.get_string("k"), "s");
}

TEST(ExecuteFeedbackTest, DiagnosticKeys) {
  EXPECT_EQ(diag_max_key("diag_roll"), "diag_roll_max");
  EXPECT_EQ(diag_error_key("diag_roll"), "diag_roll_error");
}

TEST(TactileProgressReporterTest, CollectAndTrainReports) {
  const TactileProgressReporter reporter{3, 8, "pose_flat", 4.0f};
  const auto collect = reporter.collect(1.5f, 90);
  EXPECT_EQ(collect.name, "calibrate_tactile");
  // One state, three step fields, two collect times and the frame count make seven.
  EXPECT_EQ(collect.fields.size(), 7u);
  EXPECT_EQ(collect.get_string("state"), "collect");
  EXPECT_EQ(collect.get_u32("step_index"), 3u);
  EXPECT_EQ(collect.get_u32("step_total"), 8u);
  EXPECT_EQ(collect.get_string("step_name"), "pose_flat");
  EXPECT_EQ(collect.get_f32("collect_elapsed"), 1.5f);
  EXPECT_EQ(collect.get_f32("collect_target"), 4.0f);
  EXPECT_EQ(collect.get_u32("frames_collected"), 90u);

  const auto train = reporter.train(4, 50, 0.125f);
  EXPECT_EQ(train.name, "calibrate_tactile");
  EXPECT_EQ(train.fields.size(), 4u);  // no step fields
  EXPECT_EQ(train.get_string("state"), "train");
  EXPECT_EQ(train.get_u32("epoch"), 4u);
  EXPECT_EQ(train.get_u32("epoch_total"), 50u);
  EXPECT_EQ(train.get_f32("best_val"), 0.125f);
  EXPECT_EQ(train.get_u32("step_index"), std::nullopt);
}

TEST(ImuMountExecuteErrorTest, MessageFromEachSource) {
  const std::string owned = "rho must be in [0, 1]";
  EXPECT_EQ(imu_mount_execute_error(0x4305, owned).to_string(),
            "Execute error [calibrate_imu_mount] (0x4305): rho must be in [0, 1]");
  EXPECT_EQ(imu_mount_execute_error(0x4305, "rho must be in [0, 1]"),
            SdkError(SdkError::ExecuteError{"calibrate_imu_mount", 0x4305, "rho must be in [0, 1]"}));
  // An SdkError given as the detail is flattened to its text, so the Disconnected variant survives
  // only as message words.
  EXPECT_EQ(imu_mount_execute_error(0x4301, SdkError{SdkError::Disconnected{}}),
            SdkError(SdkError::ExecuteError{"calibrate_imu_mount", 0x4301, "Device disconnected"}));
  // The status has no room for 0x4103, so a caller that needs the code must read it from the
  // SdkError before converting.
  EXPECT_EQ(status_from_sdk_error(imu_mount_execute_error(0x4103, "stopped")), SdkStatus::ErrInternal);
}

}  // namespace
}  // namespace kivo_sdk::execute::feedback
