// CalibrateProgress: the reading of one progress report of "calibrate", from
// which the C interface builds the record it hands to the host's progress
// callback. The one place that reads "calibrate" reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::execute::feedback {

inline constexpr std::string_view kFeedbackLogTarget = log_target::kFeedbackTarget;

// One element of "diag_metrics_json". A `has_*` flag is set when the key is
// in the element, whatever its value; the value only when it has the
// expected JSON type. An element that is no object has every flag false.
struct DiagMetricRecord {
  bool has_label = false, has_finger = false, has_finger_b = false, has_value = false, has_min = false, has_max = false,
       has_error = false, has_unit = false, has_hint = false;
  std::optional<std::string> label, finger, finger_b, unit, hint;
  std::optional<double> value, min, max, error;

  bool operator==(const DiagMetricRecord&) const = default;
};

struct CalibrateProgress {
  std::vector<DiagMetricRecord> metrics;  // empty when absent or unreadable
  bool metrics_present = false;           // "diag_metrics_json" present and an array
  std::optional<std::uint32_t> step_index, step_total;
  std::optional<std::string> step_name, state;
  float progress = 0.0f;  // in [0, 1]
  std::optional<float> hold_elapsed, hold_target, collect_elapsed, collect_target;
  std::optional<std::uint32_t> frames_collected;
  std::optional<bool> variance_ok, constraints_ok;
  std::optional<float> variance, variance_target;

  // Never fails: a missing or mistyped field is absent; a metrics text that
  // is no JSON array logs a warning and gives no metrics.
  static CalibrateProgress from_feedback(const ExecuteFeedback& record);

  bool operator==(const CalibrateProgress&) const = default;
};

}  // namespace kivo_sdk::execute::feedback
