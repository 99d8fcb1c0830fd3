// The words of the SDK's progress reports (ExecuteFeedback): operation names,
// the "state" values and the field keys, with the field types in comments.
//
// Every report carries the step fields (step_index, step_total, step_name,
// state), except "calibrate_tactile" in "check", "verify", "install", "done"
// (state only) and "train" (no step fields).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_sdk/execute/feedback.hpp"

namespace kivo_sdk::execute::feedback {

namespace operations {
inline constexpr char kCalibrate[] = "calibrate";
inline constexpr char kCalibrateTactile[] = "calibrate_tactile";
inline constexpr char kCalibrateImuMount[] = "calibrate_imu_mount";
}  // namespace operations

namespace states {
// "calibrate"
inline constexpr char kWaitingMovement[] = "waiting_movement";
inline constexpr char kWaitingStable[] = "waiting_stable";
inline constexpr char kCollecting[] = "collecting";
inline constexpr char kDone[] = "done";  // also "calibrate_tactile"
// "calibrate_tactile"
inline constexpr char kCollect[] = "collect";
inline constexpr char kPoseOk[] = "pose_ok";
inline constexpr char kCheck[] = "check";
inline constexpr char kVerify[] = "verify";
inline constexpr char kInstall[] = "install";
inline constexpr char kTrain[] = "train";
// "calibrate_imu_mount"
inline constexpr char kRecording[] = "recording";
inline constexpr char kWaitingRest[] = "waiting_rest";
inline constexpr char kSolving[] = "solving";
inline constexpr char kStepDone[] = "step_done";
inline constexpr char kStepFailed[] = "step_failed";
}  // namespace states

namespace keys {
// Step fields.
inline constexpr char kStepIndex[] = "step_index";  // u32
inline constexpr char kStepTotal[] = "step_total";  // u32
inline constexpr char kStepName[] = "step_name";    // text
inline constexpr char kState[] = "state";           // text

// "calibrate" and "calibrate_tactile"
inline constexpr char kHoldElapsed[] = "hold_elapsed";           // f32, seconds
inline constexpr char kHoldTarget[] = "hold_target";             // f32, seconds
inline constexpr char kVarianceOk[] = "variance_ok";             // bool
inline constexpr char kConstraintsOk[] = "constraints_ok";       // bool
inline constexpr char kVariance[] = "variance";                  // f32
inline constexpr char kVarianceTarget[] = "variance_target";     // f32
inline constexpr char kCollectElapsed[] = "collect_elapsed";     // f32
inline constexpr char kCollectTarget[] = "collect_target";       // f32
inline constexpr char kFramesCollected[] = "frames_collected";   // u32
inline constexpr char kDiagMetricsJson[] = "diag_metrics_json";  // text
inline constexpr char kEpoch[] = "epoch";                        // u32
inline constexpr char kEpochTotal[] = "epoch_total";             // u32
inline constexpr char kBestVal[] = "best_val";                   // f32

// "calibrate_imu_mount"
inline constexpr char kElapsed[] = "elapsed";                   // f64
inline constexpr char kPhases[] = "phases";                     // u32
inline constexpr char kSweptDeg[] = "swept_deg";                // f64
inline constexpr char kTrailingRestS[] = "trailing_rest_s";     // f64
inline constexpr char kRestElapsed[] = "rest_elapsed";          // f64
inline constexpr char kRestTarget[] = "rest_target";            // f64
inline constexpr char kImuFrames[] = "imu_frames";              // u32
inline constexpr char kAttempt[] = "attempt";                   // u32
inline constexpr char kGravY[] = "grav_y";                      // f64
inline constexpr char kGravFlip[] = "grav_flip";                // bool
inline constexpr char kGravWeak[] = "grav_weak";                // bool
inline constexpr char kSepDeg[] = "sep_deg";                    // f64
inline constexpr char kConeFlexP90Deg[] = "cone_flex_p90_deg";  // f64
inline constexpr char kConeAbdP90Deg[] = "cone_abd_p90_deg";    // f64
inline constexpr char kSweptFlexDeg[] = "swept_flex_deg";       // f64
inline constexpr char kSweptAbdDeg[] = "swept_abd_deg";         // f64
inline constexpr char kStrayMaxDeg[] = "stray_max_deg";         // f64
inline constexpr char kRxSig21[] = "rx_sig21";                  // f64
inline constexpr char kRxResP90Deg[] = "rx_res_p90_deg";        // f64
inline constexpr char kRxN[] = "rx_n";                          // u32
inline constexpr char kSig21[] = "sig21";                       // f64
inline constexpr char kResP50Deg[] = "res_p50_deg";             // f64
inline constexpr char kResP90Deg[] = "res_p90_deg";             // f64
inline constexpr char kNPairs[] = "n_pairs";                    // u32
inline constexpr char kNKept[] = "n_kept";                      // u32
inline constexpr char kMessage[] = "message";                   // text
}  // namespace keys

// The keys of a pose diagnostic of "calibrate" (f32 each): the metric's own key
// ("diag_dist"), "{key}_max" and "{key}_error".
std::string diag_max_key(std::string_view metric);
std::string diag_error_key(std::string_view metric);

// Progress of the tactile collection and training of "calibrate_tactile": knows
// the current step and turns the collector's and trainer's progress into
// reports.
struct TactileProgressReporter {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  float collect_target = 0.0f;

  // "collect" with the step fields, collect_elapsed, collect_target and
  // frames_collected.
  ExecuteFeedback collect(float elapsed_s, std::uint32_t frames) const;
  // "train" with epoch, epoch_total and best_val (no step fields).
  ExecuteFeedback train(std::uint32_t epoch, std::uint32_t epoch_total, float best_val) const;
};

}  // namespace kivo_sdk::execute::feedback
