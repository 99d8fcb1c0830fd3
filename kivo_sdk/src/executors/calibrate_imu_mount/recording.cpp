/*
 * Decides from the IMU stream when a calibration step begins and when it holds enough motion, and
 * gathers the samples and EMF poses of that span. on_imu drives the state: while waiting it feeds
 * RestDetector until the rest is long enough, then it switches to recording and calls analyse at
 * intervals until that marks the step complete. on_emf runs beside it, holding frames back before
 * the recording starts and sorting them by finger afterwards. A jump in the IMU timestamps sends
 * an unfinished step back to waiting.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/recording.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

namespace keys = execute::feedback::keys;
namespace states = execute::feedback::states;

constexpr auto kWaitingPeriod = std::chrono::milliseconds(300);
constexpr auto kAnalysisPeriod = std::chrono::milliseconds(500);
constexpr double kRestWindowS = 0.25;
constexpr double kRestSpeed = 0.2;  // rad/s
constexpr double kTrailingRestS = 2.0;
constexpr double kPalmSweepDeg = 400.0;
constexpr double kSecondSweepDeg = 50.0;

bool finite(double x) { return std::isfinite(x); }

}  // namespace

execute::feedback::ExecuteFeedback step_feedback(std::uint32_t step_index, std::uint32_t step_total, Target target,
                                                 std::string_view state) {
  return execute::feedback::ExecuteFeedback(execute::feedback::operations::kCalibrateImuMount)
      .with_u32(keys::kStepIndex, step_index)
      .with_u32(keys::kStepTotal, step_total)
      .with_str(keys::kStepName, std::string(target_name(target)))
      .with_str(keys::kState, std::string(state));
}

void push_emf_frame(std::vector<std::vector<EmfOrientationSample>>& lists,
                    const kivo_core::schemas::EmfPoseArray& frame) {
  if (lists.size() < 5) lists.resize(5);
  const double t = static_cast<double>(frame.header.timestamp_us) * 1e-6;
  const std::size_t n = std::min<std::size_t>(frame.poses.size(), 5);
  for (std::size_t f = 0; f < n; ++f) {
    const auto& pose = frame.poses[f];
    const auto& q = pose.pose.orientation;
    const double x = q.x, y = q.y, z = q.z, w = q.w, c = pose.confidence;
    // One non-finite value drops the pose of that finger only, so the five lists can differ in
    // length.
    if (!finite(x) || !finite(y) || !finite(z) || !finite(w) || !finite(c)) continue;
    lists[f].push_back({Eigen::Vector4d(x, y, z, w), t, c});
  }
}

double RestDetector::feed(double t, double speed) {
  window_.emplace_back(t, speed);
  while (t - window_.front().first > kRestWindowS) window_.pop_front();
  double sum = 0.0;
  for (const auto& [ti, s] : window_) sum += s;
  // The sample just added is still in the window, since its own age is 0, so the divisor is at
  // least 1.
  const double mean = sum / static_cast<double>(window_.size());
  if (mean < kRestSpeed) {
    if (at_rest_) return t - rest_start_;
    at_rest_ = true;
    rest_start_ = t;
    return 0.0;
  }
  at_rest_ = false;
  return 0.0;
}

void RestDetector::reset() {
  window_.clear();
  at_rest_ = false;
  rest_start_ = 0.0;
}

// waiting_clock_ starts one period in the past, so the first waiting sample can report progress at
// once.
StepRecording::StepRecording(StepInfo step, std::shared_ptr<const ImuMountIdentification> identification, Sink sink,
                             Instant start)
    : step_(step),
      identification_(std::move(identification)),
      sink_(std::move(sink)),
      emf_(5),
      waiting_clock_(start - kWaitingPeriod),
      analysis_clock_(start) {}

execute::feedback::ExecuteFeedback StepRecording::report(std::string_view state) const {
  return step_feedback(step_.index, step_.total, step_.target, state);
}

void StepRecording::announce() const {
  emit(report(states::kWaitingRest)
           .with_f64(keys::kRestElapsed, 0.0)
           .with_f64(keys::kRestTarget, rest_target(step_.target)));
}

// Goes back to waiting for rest. previous_t_, the two feedback clocks and complete_ are left as
// they are.
void StepRecording::reset() {
  recording_ = false;
  imu_.clear();
  lead_in_.clear();
  emf_.assign(5, {});
  rest_.reset();
  rest_start_.reset();
  recording_start_.reset();
}

bool StepRecording::on_imu(const ImuMountSample& sample, Instant now) {
  if (complete_) return true;
  const double t = sample.t;
  // Written as a negation so that NaN is turned away along with zero and negative times.
  if (!(t > 0.0)) return false;
  // A jump in either direction would falsify the rest and elapsed times, so the step starts over.
  // The current sample then becomes the first one in the emptied rest window.
  if (previous_t_ && std::abs(t - *previous_t_) > kTimestampJumpS) {
    KIVO_WARN(kLogTarget, "calibrate_imu_mount: IMU timestamp jumped {:.1f}s, step '{}' buffer reset", t - *previous_t_,
              target_name(step_.target));
    reset();
  }
  previous_t_ = t;
  const double rest_elapsed = rest_.feed(t, sample.gyro.norm());

  if (recording_) {
    imu_.push_back(sample);
    // analyse hands over the whole recording on each call, so it is held to one run per 500 ms
    // instead of one per sample.
    if (now - analysis_clock_ >= kAnalysisPeriod) {
      analysis_clock_ = now;
      analyse(t, now);
    }
    return complete_;
  }

  // Samples are kept from the rest onward, so the recording opens with its still stretch; movement
  // before the target time throws them away. The sample that opens the rest returned 0 and is not
  // in the buffer.
  if (rest_elapsed > 0.0) {
    if (!rest_start_) {
      rest_start_ = t;
      imu_.clear();
    }
    imu_.push_back(sample);
  } else {
    rest_start_.reset();
    imu_.clear();
  }
  const double target = rest_target(step_.target);
  if (rest_elapsed >= target) {
    recording_ = true;
    recording_start_ = rest_start_.value_or(t);
    // EMF frames from the rest now belong to the recording, while older ones stem from the
    // movement before it. If a finger step turns to recording at t = 20.0 after 3 s of rest,
    // frames from about 17.0 on are taken over.
    for (const auto& frame : lead_in_) {
      if (static_cast<double>(frame.header.timestamp_us) * 1e-6 >= *recording_start_) push_emf_frame(emf_, frame);
    }
    lead_in_.clear();
    emit(report(states::kRecording)
             .with_f64(keys::kElapsed, 0.0)
             .with_u32(keys::kPhases, 0)
             .with_f64(keys::kSweptDeg, 0.0)
             .with_f64(keys::kTrailingRestS, rest_elapsed));
  } else if (now - waiting_clock_ >= kWaitingPeriod) {
    waiting_clock_ = now;
    emit(report(states::kWaitingRest).with_f64(keys::kRestElapsed, rest_elapsed).with_f64(keys::kRestTarget, target));
  }
  return false;
}

void StepRecording::analyse(double t, Instant) {
  const kf_calib::ImuRecordingSummary summary = identification_->summarize_motion(imu_);
  const double elapsed = t - recording_start_.value_or(t);
  double swept = 0.0;
  bool done = false;
  // The palm is done after 400 degrees of total sweep, a finger once its second phase reaches 50
  // degrees, and both need 2 s of rest at the end. Finger phases of 60 and 45 degrees therefore do
  // not finish the step, however long the rest, although the reported sweep is 105.
  if (step_.target == Target::Palm) {
    swept = summary.total_sweep_deg;
    done = swept >= kPalmSweepDeg && summary.trailing_rest_s >= kTrailingRestS;
  } else {
    for (const auto& phase : summary.phases) swept += phase.sweep_deg;
    swept = std::max(swept, 0.0);
    done = summary.phases.size() >= 2 && summary.phases[1].sweep_deg >= kSecondSweepDeg &&
           summary.trailing_rest_s >= kTrailingRestS;
  }
  emit(report(states::kRecording)
           .with_f64(keys::kElapsed, elapsed)
           .with_u32(keys::kPhases, static_cast<std::uint32_t>(summary.phases.size()))
           .with_f64(keys::kSweptDeg, swept)
           .with_f64(keys::kTrailingRestS, summary.trailing_rest_s));
  complete_ = done;
}

void StepRecording::on_emf(const kivo_core::schemas::EmfPoseArray& frame) {
  // A frame with timestamp 0 cannot be placed against the start of the recording.
  if (complete_ || frame.header.timestamp_us == 0) return;
  if (recording_) {
    push_emf_frame(emf_, frame);
    return;
  }
  // Only the newest kLeadInFrames are held, so a long wait for rest does not grow the buffer
  // without limit.
  lead_in_.push_back(frame);
  while (lead_in_.size() > kLeadInFrames) lead_in_.pop_front();
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
