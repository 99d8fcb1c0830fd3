/*
 * Builds the progress records of the tactile calibration and the key names for per-metric
 * diagnostics. Both reporter methods start a fresh record under the same operation name, and the
 * state value in it tells a reader which set of fields to expect.
 */
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::execute::feedback {

// Appends a fixed suffix, so the metric "tilt" gives "tilt_max" here and "tilt_error" from the
// next function.
std::string diag_max_key(std::string_view metric) { return std::string(metric) + "_max"; }
std::string diag_error_key(std::string_view metric) { return std::string(metric) + "_error"; }

ExecuteFeedback TactileProgressReporter::collect(float elapsed_s, std::uint32_t frames) const {
  return ExecuteFeedback(operations::kCalibrateTactile)
      .with_str(keys::kState, states::kCollect)
      .with_u32(keys::kStepIndex, step_index)
      .with_u32(keys::kStepTotal, step_total)
      .with_str(keys::kStepName, step_name)
      .with_f32(keys::kCollectElapsed, elapsed_s)
      .with_f32(keys::kCollectTarget, collect_target)
      .with_u32(keys::kFramesCollected, frames);
}

ExecuteFeedback TactileProgressReporter::train(std::uint32_t epoch, std::uint32_t epoch_total, float best_val) const {
  return ExecuteFeedback(operations::kCalibrateTactile)
      .with_str(keys::kState, states::kTrain)
      .with_u32(keys::kEpoch, epoch)
      .with_u32(keys::kEpochTotal, epoch_total)
      .with_f32(keys::kBestVal, best_val);
}

}  // namespace kivo_sdk::execute::feedback
