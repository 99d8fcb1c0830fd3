// One attempt's recording of a calibration step: wait until the target has
// rested long enough, then record its IMU samples and the EMF poses until
// the motion summary says the protocol is complete. Pure bookkeeping over
// the items the executor hands it, with the executor clock's time of each;
// it reports progress through the sink it is given.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/identification.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

inline constexpr std::string_view kLogTarget = log_target::kCalibrateImuMountTarget;

inline constexpr std::size_t kLeadInFrames = 600;
inline constexpr double kTimestampJumpS = 5.0;

// The common part of a progress report: step_index, step_total, step_name
// and state.
execute::feedback::ExecuteFeedback step_feedback(std::uint32_t step_index, std::uint32_t step_total, Target target,
                                                 std::string_view state);

// Appends the orientation samples of the first five poses of `frame` to the
// per-finger lists (five lists, finger order); poses with a non-finite
// orientation or confidence are skipped.
void push_emf_frame(std::vector<std::vector<EmfOrientationSample>>& lists,
                    const kivo_core::schemas::EmfPoseArray& frame);

// Mean angular speed over the last 0.25 s below 0.2 rad/s counts as rest;
// feed() gives the seconds the current rest has lasted (0 on its first
// sample and whenever the target moves).
class RestDetector {
 public:
  double feed(double t, double speed);
  void reset();

 private:
  std::deque<std::pair<double, double>> window_;
  bool at_rest_ = false;
  double rest_start_ = 0.0;
};

struct StepInfo {
  std::uint32_t index = 0;
  std::uint32_t total = 1;
  Target target = Target::Palm;
};

class StepRecording {
 public:
  using Instant = kivo::rt::Instant;
  using Sink = std::function<void(const execute::feedback::ExecuteFeedback&)>;

  // `start` is the attempt's start on the executor clock.
  StepRecording(StepInfo step, std::shared_ptr<const ImuMountIdentification> identification, Sink sink, Instant start);

  // The first report of the attempt: "waiting_rest" with rest_elapsed 0.
  void announce() const;
  // Handles one IMU sample received at `now`; true once the recording is
  // complete (later samples are ignored).
  bool on_imu(const ImuMountSample& sample, Instant now);
  void on_emf(const kivo_core::schemas::EmfPoseArray& frame);

  bool recording() const noexcept { return recording_; }
  bool complete() const noexcept { return complete_; }
  const std::vector<ImuMountSample>& imu() const noexcept { return imu_; }
  const std::vector<std::vector<EmfOrientationSample>>& emf() const noexcept { return emf_; }
  std::size_t lead_in_frames() const noexcept { return lead_in_.size(); }

  std::vector<ImuMountSample> take_imu() && { return std::move(imu_); }
  std::vector<std::vector<EmfOrientationSample>> take_emf() && { return std::move(emf_); }

 private:
  void reset();
  void analyse(double t, Instant now);
  void emit(const execute::feedback::ExecuteFeedback& record) const {
    if (sink_) sink_(record);
  }
  execute::feedback::ExecuteFeedback report(std::string_view state) const;

  StepInfo step_;
  std::shared_ptr<const ImuMountIdentification> identification_;
  Sink sink_;

  bool recording_ = false;
  bool complete_ = false;
  std::vector<ImuMountSample> imu_;
  std::deque<kivo_core::schemas::EmfPoseArray> lead_in_;
  std::vector<std::vector<EmfOrientationSample>> emf_;
  std::optional<double> previous_t_, rest_start_, recording_start_;
  RestDetector rest_;
  Instant waiting_clock_;
  Instant analysis_clock_;
};

}  // namespace kivo_sdk::executors::calibrate_imu_mount
