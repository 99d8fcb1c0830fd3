/*
 * Reads a calibration progress report out of a generic feedback record. Plain fields are copied as
 * optionals, the diagnostic metrics are parsed from a JSON text field, and an overall progress
 * value is worked out from the state and its matching elapsed and target times. Missing or badly
 * typed metric data leaves fields empty instead of failing the whole report.
 */
#include "kivo_sdk/execute/calibrate_progress.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::execute::feedback {
namespace {

using nlohmann::json;

// The flag records that the key was present even if its value has the wrong type, so a null or
// mistyped value can be told apart from a missing key.
void read_text(const json& obj, const char* key, bool& has, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return;
  has = true;
  if (it->is_string()) out = it->get<std::string>();
}

void read_number(const json& obj, const char* key, bool& has, std::optional<double>& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return;
  has = true;
  if (it->is_number()) out = it->get<double>();
}

DiagMetricRecord metric_of(const json& element) {
  DiagMetricRecord m;
  // An element that is not an object still yields an empty record, which keeps the metrics in step
  // with the array positions.
  if (!element.is_object()) return m;
  read_text(element, "label", m.has_label, m.label);
  read_text(element, "finger", m.has_finger, m.finger);
  read_text(element, "finger_b", m.has_finger_b, m.finger_b);
  read_number(element, "value", m.has_value, m.value);
  read_number(element, "min", m.has_min, m.min);
  read_number(element, "max", m.has_max, m.max);
  read_number(element, "error", m.has_error, m.error);
  read_text(element, "unit", m.has_unit, m.unit);
  read_text(element, "hint", m.has_hint, m.hint);
  return m;
}

// elapsed / target clamped to [0, 1]: a missing elapsed counts as 0, a
// missing target as 1, a target of 0 or less gives 0.
float fraction(std::optional<float> elapsed, std::optional<float> target) {
  const float t = target.value_or(1.0f);
  // Written as a negated comparison so that NaN is caught as well.
  if (!(t > 0.0f)) return 0.0f;
  const float q = elapsed.value_or(0.0f) / t;
  if (!(q > 0.0f)) return 0.0f;
  return std::min(q, 1.0f);
}

}  // namespace

CalibrateProgress CalibrateProgress::from_feedback(const ExecuteFeedback& record) {
  CalibrateProgress p;
  if (const auto text = record.get_string(keys::kDiagMetricsJson)) {
    // With exceptions off, bad JSON gives a discarded value that is not an array, so it takes the
    // same warning path as valid JSON of another type.
    const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_array()) {
      p.metrics_present = true;
      for (const auto& element : doc) p.metrics.push_back(metric_of(element));
    } else {
      KIVO_WARN(kFeedbackLogTarget, "Failed to parse calibrate diagnostic metrics");
    }
  }
  p.step_index = record.get_u32(keys::kStepIndex);
  p.step_total = record.get_u32(keys::kStepTotal);
  p.step_name = record.get_string(keys::kStepName);
  p.state = record.get_string(keys::kState);
  p.hold_elapsed = record.get_f32(keys::kHoldElapsed);
  p.hold_target = record.get_f32(keys::kHoldTarget);
  p.collect_elapsed = record.get_f32(keys::kCollectElapsed);
  p.collect_target = record.get_f32(keys::kCollectTarget);
  if (!p.state) {
    p.progress = 0.0f;
  } else if (*p.state == states::kDone) {
    p.progress = 1.0f;
  } else if (*p.state == states::kCollecting) {
    // Collecting 1.5 of 2 seconds gives 0.75. A state not named in this chain leaves progress at
    // its initial value.
    p.progress = fraction(p.collect_elapsed, p.collect_target);
  } else if (*p.state == states::kWaitingStable) {
    p.progress = fraction(p.hold_elapsed, p.hold_target);
  }
  p.frames_collected = record.get_u32(keys::kFramesCollected);
  p.variance_ok = record.get_bool(keys::kVarianceOk);
  p.constraints_ok = record.get_bool(keys::kConstraintsOk);
  p.variance = record.get_f32(keys::kVariance);
  p.variance_target = record.get_f32(keys::kVarianceTarget);
  return p;
}

}  // namespace kivo_sdk::execute::feedback
