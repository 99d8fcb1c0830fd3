// Collection of one calibration pose: wait until the hand has left the
// previous pose, then until it is held still and meets the pose's
// constraints for the hold time, then collect frames for the collection
// time; moving or leaving the pose while collecting discards the frames and
// starts the hold again. Progress goes to the operation's sink as
// "calibrate" records. Log target
// "kivo_sdk::execute::executors::calibrate::collector".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/executors/calibrate/emf_source.hpp"
#include "kivo_sdk/executors/calibrate/poses.hpp"
#include "kivo_sdk/executors/calibrate/stability.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::executors::calibrate {

inline constexpr std::string_view kCollectorLogTarget = log_target::kCalibrateCollectorTarget;
inline constexpr std::string_view kCalibrateOperation = "calibrate";

inline constexpr std::chrono::seconds kPoseDeadline{120};
inline constexpr std::chrono::seconds kHoldTime{1};
inline constexpr std::chrono::seconds kCollectTime{1};
// The f32 0.3 as a duration.
inline constexpr std::chrono::nanoseconds kProgressInterval{300'000'012};

inline constexpr std::size_t kMovementWindowFrames = 10;
inline constexpr double kMovementThreshold = 2e-5;  // m²
inline constexpr std::size_t kStabilityWindowFrames = 20;
inline constexpr double kStabilityThreshold = 2e-4;  // m²

// The ExecuteError of this operation.
SdkError calibrate_error(std::uint32_t code, std::string message);

// What every pose of one run shares.
struct CollectionEnv {
  const execute::ExecutorClock* clock = nullptr;
  kivo::rt::CancellationToken cancel;
  EmfFrameSource* source = nullptr;
  std::function<void(const execute::feedback::ExecuteFeedback&)> progress;  // empty: no records are built
  std::function<void(const EmfPoseArray&)> on_frame;                        // every received frame; may be empty
};

// One pose of the run.
struct PoseStep {
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string name;
  std::span<const PoseConstraint> constraints;  // empty when constraints are skipped
  bool mirror = false;                          // a right hand
};

struct CollectedPose {
  std::vector<EmfPoseArray> frames;  // in arrival order
  std::uint32_t attempts = 0;        // collection starts
  std::uint64_t discarded = 0;       // frames thrown away by restarts
};

// The next frame: the first of cancellation (0x4103), a frame, and the
// deadline (0x4101), taken in that order when several are ready; the end of
// the stream or of the device is 0x4102, another stream error is returned
// as it is. A frame goes to `env.on_frame` first.
kivo::rt::Task<kivo::Result<EmfPoseArray, SdkError>> collect_pose(const CollectionEnv& env,
                                                                  execute::ExecutorClock::Instant deadline,
                                                                  const std::string& pose);

// Collects pose `step` (the movement wait only for a pose after the first);
// `stability` is the run's stability window. Borrows every argument.
kivo::rt::Task<kivo::Result<CollectedPose, SdkError>> collect_one_pose(const CollectionEnv& env, const PoseStep& step,
                                                                       StabilityWindow& stability);

}  // namespace kivo_sdk::executors::calibrate
