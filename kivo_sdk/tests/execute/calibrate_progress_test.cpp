/*
 * Checks how CalibrateProgress::from_feedback turns a loosely typed feedback record into plain
 * fields, a progress value and a list of diagnostic metrics. The state picks which pair of elapsed
 * and target times gives the progress, if any. A field that is missing or stored with another type
 * reads as absent and does not fail the conversion. Metrics arrive as JSON text inside a string
 * field; text that is no array costs a warning and the metrics, but leaves the progress intact.
 */
#include "kivo_sdk/execute/calibrate_progress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::execute::feedback {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

// Sets nothing but the state, so every other field a test does not add is absent from the record.
ExecuteFeedback calibrate(std::string state) {
  return ExecuteFeedback(operations::kCalibrate).with_str(keys::kState, std::move(state));
}

struct ProgressCase {
  const char* what;
  ExecuteFeedback record;
  float progress;
};

TEST(CalibrateProgressTest, ProgressFromStateAndTimes) {
  // Progress is elapsed over target, held between 0 and 1: 3/6 gives 0.5, and 9/6 is capped at 1.
  // A zero or negative target gives 0 instead of a division. A missing hold target acts like 1, so
  // 0.25 held gives 0.25.
  const ProgressCase cases[] = {
      {"no state", ExecuteFeedback(operations::kCalibrate).with_f32(keys::kCollectElapsed, 3.0f), 0.0f},
      {"done", calibrate(states::kDone), 1.0f},
      {"collecting 3/6",
       calibrate(states::kCollecting).with_f32(keys::kCollectElapsed, 3.0f).with_f32(keys::kCollectTarget, 6.0f), 0.5f},
      {"collecting, target 0",
       calibrate(states::kCollecting).with_f32(keys::kCollectElapsed, 3.0f).with_f32(keys::kCollectTarget, 0.0f), 0.0f},
      {"collecting, elapsed past the target",
       calibrate(states::kCollecting).with_f32(keys::kCollectElapsed, 9.0f).with_f32(keys::kCollectTarget, 6.0f), 1.0f},
      {"collecting, no elapsed", calibrate(states::kCollecting).with_f32(keys::kCollectTarget, 6.0f), 0.0f},
      {"waiting_stable without target", calibrate(states::kWaitingStable).with_f32(keys::kHoldElapsed, 0.25f), 0.25f},
      {"waiting_stable, negative target",
       calibrate(states::kWaitingStable).with_f32(keys::kHoldElapsed, 0.25f).with_f32(keys::kHoldTarget, -1.0f), 0.0f},
      {"waiting_movement ignores the times",
       calibrate(states::kWaitingMovement)
           .with_f32(keys::kHoldElapsed, 1.0f)
           .with_f32(keys::kHoldTarget, 1.0f)
           .with_f32(keys::kCollectElapsed, 1.0f)
           .with_f32(keys::kCollectTarget, 1.0f),
       0.0f},
      {"collect time stored as f64 is absent",
       calibrate(states::kCollecting).with_f64(keys::kCollectElapsed, 3.0).with_f32(keys::kCollectTarget, 6.0f), 0.0f},
  };
  for (const auto& c : cases) {
    // The case text is added to the message because the loop would otherwise not show which record
    // failed.
    EXPECT_FLOAT_EQ(CalibrateProgress::from_feedback(c.record).progress, c.progress) << c.what;
  }
}

TEST(CalibrateProgressTest, ReadsTheStepAndValueFields) {
  const auto p = CalibrateProgress::from_feedback(calibrate(states::kWaitingStable)
                                                      .with_u32(keys::kStepIndex, 2)
                                                      .with_u32(keys::kStepTotal, 7)
                                                      .with_str(keys::kStepName, "fist")
                                                      .with_f32(keys::kHoldElapsed, 0.5f)
                                                      .with_f32(keys::kHoldTarget, 2.0f)
                                                      .with_u32(keys::kFramesCollected, 40)
                                                      .with_bool(keys::kVarianceOk, true)
                                                      .with_bool(keys::kConstraintsOk, false)
                                                      .with_f32(keys::kVariance, 0.125f)
                                                      .with_f32(keys::kVarianceTarget, 0.5f)
                                                      // A u32 where an f32 belongs reads as absent.
                                                      .with_u32(keys::kCollectTarget, 6));
  EXPECT_EQ(p.step_index, 2u);
  EXPECT_EQ(p.step_total, 7u);
  EXPECT_EQ(p.step_name, "fist");
  EXPECT_EQ(p.state, "waiting_stable");
  // In the waiting_stable state the hold times count: 0.5 of 2.0 gives 0.25.
  EXPECT_FLOAT_EQ(p.progress, 0.25f);
  EXPECT_EQ(p.hold_elapsed, 0.5f);
  EXPECT_EQ(p.hold_target, 2.0f);
  // Was never added to the record, while collect_target below was added with the wrong type; both
  // end up as nullopt.
  EXPECT_EQ(p.collect_elapsed, std::nullopt);
  EXPECT_EQ(p.collect_target, std::nullopt);
  EXPECT_EQ(p.frames_collected, 40u);
  EXPECT_EQ(p.variance_ok, true);
  EXPECT_EQ(p.constraints_ok, false);
  EXPECT_EQ(p.variance, 0.125f);
  EXPECT_EQ(p.variance_target, 0.5f);
  // Without the metrics field the flag is false, which sets "not sent" apart from an empty list
  // that was sent.
  EXPECT_FALSE(p.metrics_present);
  EXPECT_TRUE(p.metrics.empty());
}

TEST(CalibrateProgressTest, MetricsTextThatIsNoArrayWarnsAndGivesNone) {
  // Two ways to fail with one outcome: "{}" and "3" are valid JSON but no arrays, while the other
  // two do not parse at all.
  for (const char* text : {"{}", "not json", "[1, 2", "3"}) {
    // Created anew for each text, so a warning from an earlier round cannot satisfy the check of a
    // later one.
    ScopedCapture cap(Level::Warn);
    const auto p = CalibrateProgress::from_feedback(calibrate(states::kDone).with_str(keys::kDiagMetricsJson, text));
    EXPECT_FALSE(p.metrics_present) << text;
    EXPECT_TRUE(p.metrics.empty()) << text;
    // The state is still evaluated, so broken metrics do not disturb the progress.
    EXPECT_EQ(p.progress, 1.0f) << text;
    EXPECT_TRUE(cap->contains(Level::Warn, kFeedbackLogTarget, "Failed to parse calibrate diagnostic metrics")) << text;
  }
}

TEST(CalibrateProgressTest, MetricsArrayElementsAndTheirFlags) {
  ScopedCapture cap(Level::Warn);
  const auto empty = CalibrateProgress::from_feedback(calibrate(states::kDone).with_str(keys::kDiagMetricsJson, "[]"));
  // An empty array counts as present metrics, unlike a missing field or unreadable text.
  EXPECT_TRUE(empty.metrics_present);
  EXPECT_TRUE(empty.metrics.empty());

  const auto p = CalibrateProgress::from_feedback(
      calibrate(states::kDone)
          .with_str(
              keys::kDiagMetricsJson,
              R"([{"label": 5}, 7, {"label": "span", "finger": "index", "finger_b": "middle", "value": 1.5, "min": 0,)"
              R"( "max": 2, "error": null, "unit": "cm", "hint": "spread"}])"));
  ASSERT_TRUE(p.metrics_present);
  // The bare 7 keeps its place as a default record, so positions in the result match those in the
  // JSON array.
  ASSERT_EQ(p.metrics.size(), 3u);
  // The label was the number 5: the flag records that the key was there, while the value stays at
  // its default because it is no string.
  DiagMetricRecord label_only;
  label_only.has_label = true;
  EXPECT_EQ(p.metrics[0], label_only);
  EXPECT_EQ(p.metrics[1], DiagMetricRecord{});  // no object
  const auto& full = p.metrics[2];
  EXPECT_EQ(full.label, "span");
  EXPECT_EQ(full.finger, "index");
  EXPECT_EQ(full.finger_b, "middle");
  EXPECT_EQ(full.value, 1.5);
  // Written as the integer 0 in the JSON, which is accepted for a floating-point field.
  EXPECT_EQ(full.min, 0.0);
  EXPECT_EQ(full.max, 2.0);
  // A null error still sets the flag, so "error given as null" can be told from "no error key".
  EXPECT_TRUE(full.has_error);
  EXPECT_EQ(full.error, std::nullopt);
  EXPECT_EQ(full.unit, "cm");
  EXPECT_EQ(full.hint, "spread");
  // The capture spans both conversions, so neither the empty array nor the odd elements may cause
  // the parse warning.
  EXPECT_FALSE(cap->contains(Level::Warn, kFeedbackLogTarget, "Failed to parse calibrate diagnostic metrics"));
}

}  // namespace
}  // namespace kivo_sdk::execute::feedback
