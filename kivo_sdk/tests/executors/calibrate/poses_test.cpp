// The calibration poses: the table, the angle conventions, the constraint
// checks with their debug lines, and the diagnostic fields and metrics.
#include "kivo_sdk/executors/calibrate/poses.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using execute::feedback::ExecuteFeedback;
using kivo::log::Level;
using testing::frame_of;
using testing::pose_frame;
using testing::roll_quaternion;

// An unknown name fails the test here and yields an empty span. The failure has to be raised here,
// because an empty constraint list passes evaluation. The span only refers to the table entry's
// constraints and does not own them.
std::span<const PoseConstraint> constraints_of(std::string_view pose) {
  const auto* p = find_calibration_pose(pose);
  EXPECT_NE(p, nullptr) << pose;
  return p ? std::span<const PoseConstraint>(p->constraints) : std::span<const PoseConstraint>{};
}

// Without the metrics field this returns a null JSON value, whose size is 0, so the size checks in
// the tests catch it.
nlohmann::json metrics_of(const ExecuteFeedback& r) {
  const auto text = r.get_string(execute::feedback::keys::kDiagMetricsJson);
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(CalibrationPoses, TheTableInItsOrder) {
  std::vector<std::string> names;
  for (const auto& p : calibration_poses()) names.push_back(p.name);
  // The table holds eight poses in a fixed order. The solver's required list has six of them in
  // another order, so neither can be indexed by the other.
  EXPECT_EQ(names, (std::vector<std::string>{"thumb_to_index_dip", "index_to_thumb_emf", "pinch_index", "pinch_middle",
                                             "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  EXPECT_EQ(find_calibration_pose("pinch_ring")->description, "Ring fingertip pinching thumb");
  EXPECT_EQ(find_calibration_pose("nope"), nullptr);
  EXPECT_EQ(finger_name(4), "pinky");
  EXPECT_EQ(finger_name(5), "unknown");
}

TEST(CalibrationPoses, EveryCollectedPoseTellsInsideFromOutside) {
  for (const char* pose :
       {"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"}) {
    // Each pose is tried with both hands, and the frame and the evaluation must agree on which:
    // ranges are mirrored for the right hand.
    for (const bool right : {false, true}) {
      EXPECT_TRUE(evaluate_pose_constraints(constraints_of(pose), pose_frame(pose, {.right = right}), right))
          << pose << " right=" << right;
      EXPECT_FALSE(
          evaluate_pose_constraints(constraints_of(pose), pose_frame(pose, {.right = right, .inside = false}), right))
          << pose << " right=" << right;
    }
  }
}

TEST(CalibrationPoses, ABentHandMirrorsItsRoll) {
  struct Case {
    double roll;
    bool right;
    bool accepted;
  };
  const auto bend = constraints_of("four_finger_bend_90");
  // The bend's roll range is [-135, -45] for the left hand and [45, 135] for the right. A roll of
  // 90 therefore passes only as right, and -90 only as left.
  for (const Case c : {Case{90, true, true}, Case{-90, true, false}, Case{90, false, false}, Case{-90, false, true}}) {
    auto frame = frame_of({{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.02f, 0}, {0.1f, 0.04f, 0}, {0.1f, 0.06f, 0}},
                          roll_quaternion(c.roll));
    EXPECT_EQ(evaluate_pose_constraints(bend, frame, c.right), c.accepted) << c.roll << " right=" << c.right;
  }
  // Mirroring negates both ends and swaps them, so that min stays below max.
  EXPECT_EQ(mirrored(AngleRange{-135, -45}), (AngleRange{45, 135}));
}

TEST(CalibrationPoses, FailuresAreLoggedAtDebug) {
  kivo::log::ScopedCapture capture(Level::Debug);
  // With four fingers the highest index is 3, so the pinky at index 4 is missing. This counts as a
  // failed constraint, not as one to skip.
  EXPECT_FALSE(
      evaluate_pose_constraints(constraints_of("pinch_pinky"), pose_frame("pinch_pinky", {.fingers = 4}), false));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "FingertipDistance: finger index out of range (a=0, b=4, len=4)"));
  EXPECT_FALSE(
      evaluate_pose_constraints(constraints_of("pinch_index"), pose_frame("pinch_index", {.inside = false}), false));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "FingertipDistance failed: fingers (0, 1) dist=0.0900m > max=0.0500m"));
  EXPECT_FALSE(evaluate_pose_constraints(constraints_of("four_finger_bend_90"),
                                         pose_frame("four_finger_bend_90", {.fingers = 4}), false));
  EXPECT_TRUE(
      capture->contains(Level::Debug, kPosesLogTarget, "OrientationRpy: finger index out of range (finger=4, len=4)"));
  EXPECT_FALSE(
      evaluate_pose_constraints(constraints_of("flat_open"), pose_frame("flat_open", {.inside = false}), false));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "OrientationRpy failed: finger 1 roll=90.0 not in [-40.0, 35.0]"));
}

TEST(CalibrationPoses, TheOtherKindsOfConstraint) {
  // One constraint of each remaining kind, all met by the first frame: the relative roll is 75 -
  // 70 = 5°, the thumb to index angle is 70° within [50, 95], and the index finger's z is 0 within
  // ±0.01. Each later step breaks one of them and leaves those before it satisfied, so the
  // expected log line comes from that constraint.
  const std::vector<PoseConstraint> cs{
      RelativeOrientationRpy{1, 2, AngleRange{-10, 10}, std::nullopt, std::nullopt},
      FingerAxisAngle{0, 1, 50, 95},
      PositionRange{1, 2, -0.01f, 0.01f},
  };
  auto frame = frame_of({{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.02f, 0}});
  frame.poses[1].pose.orientation = roll_quaternion(70);
  frame.poses[2].pose.orientation = roll_quaternion(75);
  EXPECT_TRUE(evaluate_pose_constraints(cs, frame, false));
  // The relative roll 5° mirrors to the range [-10, 10] unchanged; 25° fails it.
  frame.poses[2].pose.orientation = roll_quaternion(95);
  kivo::log::ScopedCapture capture(Level::Debug);
  EXPECT_FALSE(evaluate_pose_constraints(cs, frame, true));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "RelativeOrientationRpy failed: (1->2) roll=25.0 not in [-10.0, 10.0]"));
  frame.poses[2].pose.orientation = roll_quaternion(75);
  // Both fingers turn together, so the relative roll stays 5° and passes, while the angle from the
  // unrotated thumb falls to 20°.
  frame.poses[1].pose.orientation = roll_quaternion(20);
  frame.poses[2].pose.orientation = roll_quaternion(25);
  EXPECT_FALSE(evaluate_pose_constraints(cs, frame, false));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "FingerAxisAngle failed: (0->1) angle=20.0 not in [50.0, 95.0]"));
  // Back to the passing angles, so that only the position can fail.
  frame.poses[1].pose.orientation = roll_quaternion(70);
  frame.poses[2].pose.orientation = roll_quaternion(75);
  frame.poses[1].pose.position[2] = 0.02f;
  EXPECT_FALSE(evaluate_pose_constraints(cs, frame, false));
  EXPECT_TRUE(capture->contains(Level::Debug, kPosesLogTarget,
                                "PositionRange failed: finger 1 axis 2 val=0.0200 not in [-0.0100, 0.0100]"));
  // Axes run from 0 to 2. In the log line below, len=3 is the number of fingers in the frame, not
  // of axes.
  const std::vector<PoseConstraint> bad_axis{PositionRange{1, 3, 0, 1}};
  EXPECT_FALSE(evaluate_pose_constraints(bad_axis, frame, false));
  EXPECT_TRUE(
      capture->contains(Level::Debug, kPosesLogTarget, "PositionRange: index out of range (finger=1, axis=3, len=3)"));
  // A constraint with an index out of range adds neither a field nor a metric, although evaluation
  // counts it as failed.
  EXPECT_TRUE(diagnostic_metrics(ExecuteFeedback("calibrate"), bad_axis, frame, false).fields.empty());
}

TEST(CalibrationPoses, AZeroQuaternionFailsNothing) {
  auto frame = pose_frame("flat_open");
  // A zero quaternion has no direction, so its angles are NaN. NaN compares false with both ends
  // of a range, so it is found neither below nor above it and the constraint passes.
  for (auto& p : frame.poses) p.pose.orientation = {0, 0, 0, 0};
  const Rpy v = quaternion_rpy({0, 0, 0, 0});
  EXPECT_TRUE(std::isnan(v.roll) && std::isnan(v.pitch) && std::isnan(v.yaw));
  EXPECT_TRUE(evaluate_pose_constraints(constraints_of("flat_open"), frame, false));
  const auto r = diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("flat_open"), frame, false);
  const auto metrics = metrics_of(r);
  ASSERT_EQ(metrics.size(), 12u);
  // JSON has no NaN, and nlohmann writes it as null. The error stays a plain 0 and the hint empty,
  // as for a value in range.
  EXPECT_TRUE(metrics[0]["value"].is_null());
  EXPECT_EQ(metrics[0]["error"], 0);
  EXPECT_EQ(metrics[0]["hint"], "");
}

TEST(CalibrationPoses, AnEmptyListPassesAndAddsNothing) {
  EXPECT_TRUE(evaluate_pose_constraints({}, pose_frame("pinch_index", {.inside = false}), false));
  const auto r = diagnostic_metrics(ExecuteFeedback("calibrate").with_str("state", "collecting"), {},
                                    pose_frame("pinch_index"), false);
  // Only the "state" field set above remains: with no constraints, not even an empty metrics text
  // is added.
  EXPECT_EQ(r.fields.size(), 1u);
}

TEST(CalibrationDiagnostics, RollBelowInsideAndADistance) {
  // flat_open's roll range is [-40, 35]: -50° is 10° below it.
  auto frame = pose_frame("flat_open");
  frame.poses[1].pose.orientation = roll_quaternion(-50);
  const auto r = diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("flat_open"), frame, false);
  // The flat diag_ fields hold one value per name, here the index finger's roll. The metrics text
  // lists every finger.
  EXPECT_NEAR(*r.get_f32("diag_roll"), -50.0f, 1e-4);
  EXPECT_EQ(*r.get_f32("diag_roll_min"), -40.0f);
  EXPECT_EQ(*r.get_f32("diag_roll_max"), 35.0f);
  // The error is the distance to the nearer end of the range, not a signed offset: -40 - (-50) =
  // 10.
  EXPECT_NEAR(*r.get_f32("diag_roll_error"), 10.0f, 1e-4);
  const auto metrics = metrics_of(r);
  ASSERT_EQ(metrics.size(), 12u);  // four fingers, three ranges each
  EXPECT_EQ(metrics[0]["label"], "Roll");
  EXPECT_EQ(metrics[0]["finger"], "index");
  // Constraints on one finger still carry the key finger_b, with null as its value.
  EXPECT_TRUE(metrics[0]["finger_b"].is_null());
  EXPECT_NEAR(metrics[0]["error"].get<double>(), 10.0, 1e-4);
  EXPECT_EQ(metrics[0]["hint"], "rotate to increase roll");
  EXPECT_EQ(metrics[1]["label"], "Pitch");
  // Metrics are grouped by finger with three entries each, so entry 3 is the middle finger's roll.
  EXPECT_EQ(metrics[3]["finger"], "middle");  // inside its range
  EXPECT_EQ(metrics[3]["error"], 0);
  EXPECT_EQ(metrics[3]["hint"], "");

  const auto d =
      diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("pinch_index"), pose_frame("pinch_index"), false);
  EXPECT_NEAR(*d.get_f32("diag_dist"), 0.03f, 1e-6);
  EXPECT_EQ(*d.get_f32("diag_dist_max"), 0.05f);
  EXPECT_EQ(*d.get_f32("diag_dist_error"), 0.0f);
  // This constraint has only an upper limit, so no minimum is reported, neither as a field nor in
  // the JSON text.
  EXPECT_FALSE(d.get_f32("diag_dist_min"));
  // Compact, keys ascending, f32 values at their own precision, no "min".
  EXPECT_EQ(*d.get_string("diag_metrics_json"),
            "[{\"error\":0,\"finger\":\"thumb\",\"finger_b\":\"index\",\"hint\":\"move the two fingertips "
            "closer\",\"label\":\"Fingertip distance\",\"max\":0.05,\"unit\":\"m\",\"value\":0.03}]");
}

TEST(CalibrationDiagnostics, MissingFingersAddNoMetric) {
  const auto r = diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("pinch_pinky"),
                                    pose_frame("pinch_pinky", {.fingers = 4}), false);
  // A distance needs both fingertips. Without the pinky there is no value, so not even the metrics
  // text is added.
  EXPECT_TRUE(r.fields.empty());
  // An orientation constraint keeps the fingers that are there.
  const auto o = diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("flat_open"),
                                    pose_frame("flat_open", {.fingers = 4}), false);
  // Fingers 1 to 3 remain, with three ranges each: 9 metrics instead of 12.
  EXPECT_EQ(metrics_of(o).size(), 9u);
  EXPECT_TRUE(o.get_f32("diag_roll"));
}

TEST(CalibrationDiagnostics, RightHandUsesMirroredRangesAndOtherKinds) {
  const auto r = diagnostic_metrics(ExecuteFeedback("calibrate"), constraints_of("four_finger_bend_90"),
                                    pose_frame("four_finger_bend_90", {.right = true}), true);
  // The reported limits are the mirrored ones that the right hand is checked against, not the
  // left-hand values of the table.
  EXPECT_EQ(*r.get_f32("diag_roll_min"), 45.0f);
  EXPECT_EQ(*r.get_f32("diag_roll_max"), 135.0f);
  EXPECT_EQ(*r.get_f32("diag_yaw_min"), -40.0f);
  EXPECT_EQ(*r.get_f32("diag_pitch_min"), -38.0f);
  EXPECT_EQ(*r.get_f32("diag_roll_error"), 0.0f);

  // Only the pitch range is set in the relative constraint, so it gives one metric and the three
  // constraints give three.
  const std::vector<PoseConstraint> cs{RelativeOrientationRpy{1, 2, std::nullopt, AngleRange{-5, 5}, std::nullopt},
                                       FingerAxisAngle{0, 1, 50, 95}, PositionRange{2, 0, 0.2f, 0.3f}};
  auto frame = frame_of({{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.02f, 0}});
  frame.poses[1].pose.orientation = roll_quaternion(100);
  const auto k = diagnostic_metrics(ExecuteFeedback("calibrate"), cs, frame, false);
  const auto metrics = metrics_of(k);
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0]["label"], "Relative pitch");
  EXPECT_EQ(metrics[0]["finger_b"], "middle");
  // The relative roll is reported as a value even without a range of its own; just its limits are
  // left out.
  EXPECT_TRUE(k.get_f32("diag_rel_roll"));
  EXPECT_FALSE(k.get_f32("diag_rel_roll_min"));
  EXPECT_EQ(metrics[1]["label"], "Finger axis angle");
  EXPECT_EQ(metrics[1]["hint"], "reduce the angle");
  // The index finger is rolled by 100° against an unrotated thumb, 5° above the limit of 95.
  EXPECT_NEAR(metrics[1]["error"].get<double>(), 5.0, 1e-4);
  EXPECT_EQ(metrics[2]["label"], "Position X");
  // The middle finger's x is 0.1, below the range [0.2, 0.3], so the hint asks for more.
  EXPECT_EQ(metrics[2]["hint"], "increase position");
  EXPECT_EQ(*k.get_f32("diag_position_val_min"), 0.2f);
}

// With KIVO_CALIBRATE_ANGLES_OUT set, writes random quaternions (and pairs)
// away from gimbal lock with their angles for reference/pose_angles_scipy.py;
// skipped otherwise.
TEST(PoseAnglesReference, WritesCases) {
  const char* out = std::getenv("KIVO_CALIBRATE_ANGLES_OUT");
  if (!out) GTEST_SKIP() << "KIVO_CALIBRATE_ANGLES_OUT not set";
  // A fixed seed makes repeated runs with the same standard library write the same cases.
  std::mt19937 rng(92);
  std::normal_distribution<double> g(0.0, 1.0);
  // Four independent normal values give a direction spread evenly over all rotations. They are not
  // normalised, so the angle functions get quaternions of any length.
  auto quat = [&] { return std::array<double, 4>{g(rng), g(rng), g(rng), g(rng)}; };
  std::ofstream f(out);
  f << "[";
  for (int i = 0; i < 10000; ++i) {
    const auto a = quat(), b = quat();
    const Rpy v = quaternion_rpy(a), rel = relative_rpy(a, b);
    // Near ±90° pitch, roll and yaw are no longer separately determined, so such draws would not
    // compare well. Stepping i back before continue redraws the case: exactly 10000 are written,
    // and the comma test on i still holds for the first.
    if (std::abs(v.pitch) > 89.0f || std::abs(rel.pitch) > 89.0f) {
      --i;
      continue;
    }
    // 17 significant digits let a double be read back exactly, and 9 do the same for a float.
    f << (i ? ",\n" : "")
      << fmt::format(
             "{{\"a\": [{:.17g}, {:.17g}, {:.17g}, {:.17g}], \"b\": [{:.17g}, {:.17g}, {:.17g}, {:.17g}], "
             "\"rpy\": [{:.9g}, {:.9g}, {:.9g}], \"rel\": [{:.9g}, {:.9g}, {:.9g}], \"axis\": {:.9g}}}",
             a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], v.roll, v.pitch, v.yaw, rel.roll, rel.pitch, rel.yaw,
             axis_angle_deg(a, b));
  }
  f << "]\n";
}

TEST(PoseAngles, GimbalLockBranches) {
  // Pitch exactly ±90°: yaw 0, the whole rotation about x and z folded into roll.
  const double h = M_PI / 4;
  // Quaternions are ordered x, y, z, w. The half angle h is 45°, so this is a turn of 90° about y.
  const Rpy up = quaternion_rpy({0, std::sin(h), 0, std::cos(h)});
  EXPECT_NEAR(up.pitch, 90.0f, 1e-3);
  // Compared exactly, unlike the pitch: in this branch yaw is set to zero, not computed from the
  // quaternion.
  EXPECT_EQ(up.yaw, 0.0f);
  const Rpy down = quaternion_rpy({0, -std::sin(h), 0, std::cos(h)});
  EXPECT_NEAR(down.pitch, -90.0f, 1e-3);
  EXPECT_EQ(down.yaw, 0.0f);
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
