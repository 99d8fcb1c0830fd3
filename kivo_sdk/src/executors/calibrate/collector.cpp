/*
 * Collects the frames of one calibration pose by running a small state machine over the EMF
 * stream. Each pose after the first waits until the hand has moved; then the hand must hold still
 * within the pose's constraints, and only then are frames kept. A bad frame while holding or
 * collecting sends the pose back to the start of the hold. The stability window belongs to the
 * caller and carries over between poses, while a single deadline covers all phases of a pose. The
 * waits share one settling step, so a cancel, a timeout and a closed stream are reported alike in
 * each phase.
 */
#include "kivo_sdk/executors/calibrate/collector.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

namespace keys = execute::feedback::keys;
namespace states = execute::feedback::states;
using execute::feedback::ExecuteFeedback;
using Instant = execute::ExecutorClock::Instant;
using Duration = execute::ExecutorClock::Duration;

// Only shown in the progress records. The decision comes from the threshold the stability window
// was built with, so the two must be kept equal for the displayed target to be true.
constexpr float kVarianceTarget = 0.0002f;

// Whole seconds plus nanoseconds / 1e9, as f32.
float seconds_f32(Duration d) {
  // For 1.25 s this gives 1 whole second and 250000000 ns, so 1 + 0.25 = 1.25. The sum is made in
  // double and narrowed once.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9);
}

// The unknown marker is not a measurement; sent as infinity it cannot be mistaken for a low,
// steady value.
float variance_f32(double v) {
  return v == StabilityWindow::kUnknown ? std::numeric_limits<float>::infinity() : static_cast<float>(v);
}

// The step fields and the state of a record of `step`.
ExecuteFeedback record(const PoseStep& step, const char* state) {
  return ExecuteFeedback(std::string(kCalibrateOperation))
      .with_u32(keys::kStepIndex, step.index)
      .with_str(keys::kStepName, step.name)
      .with_u32(keys::kStepTotal, step.total)
      .with_str(keys::kState, state);
}

// Lives inside collect_one_pose and only refers to its environment and step. send() calls the
// callback without testing it, so callers have to ask active() first.
struct Progress {
  const CollectionEnv& env;
  const PoseStep& step;

  void send(const ExecuteFeedback& r) const { env.progress(r); }
  bool active() const { return static_cast<bool>(env.progress); }

  void waiting_stable(Duration hold, bool variance_ok, bool constraints_ok, double variance,
                      const EmfPoseArray& frame) const {
    if (!active()) return;
    send(diagnostic_metrics(record(step, states::kWaitingStable)
                                .with_f32(keys::kHoldElapsed, seconds_f32(hold))
                                .with_f32(keys::kHoldTarget, 1.0f)
                                .with_bool(keys::kVarianceOk, variance_ok)
                                .with_bool(keys::kConstraintsOk, constraints_ok)
                                .with_f32(keys::kVariance, variance_f32(variance))
                                .with_f32(keys::kVarianceTarget, kVarianceTarget),
                            step.constraints, frame, step.mirror));
  }
  // Reports both conditions as true without being told, so it may be called only where the frame
  // is stable and meets the constraints, as both callers ensure.
  void collecting(Duration elapsed, double variance, const EmfPoseArray& frame) const {
    if (!active()) return;
    send(diagnostic_metrics(record(step, states::kCollecting)
                                .with_f32(keys::kCollectElapsed, seconds_f32(elapsed))
                                .with_f32(keys::kCollectTarget, 1.0f)
                                .with_bool(keys::kVarianceOk, true)
                                .with_bool(keys::kConstraintsOk, true)
                                .with_f32(keys::kVariance, variance_f32(variance))
                                .with_f32(keys::kVarianceTarget, kVarianceTarget),
                            step.constraints, frame, step.mirror));
  }
};

template <class T>
T saturating_add(T a, T b) {
  // Compares before adding, so the sum cannot wrap: for 32 bits, a = 4294967295 and b = 1 give
  // 4294967295 > 4294967294, and the maximum is returned.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

}  // namespace

// Shared by the checks, the executor and the collector, so their failures carry the same operation
// name and differ in code and text.
SdkError calibrate_error(std::uint32_t code, std::string message) {
  return SdkError::ExecuteError{std::string(kCalibrateOperation), code, std::move(message)};
}

namespace {

// The next frame, the cancellation or the deadline, whichever comes first
// (cancellation before a frame that is ready, a frame before the deadline).
// The pose loops await it in place rather than through a task per frame: in
// a build without tail calls (-O0) every frame that is already queued would
// otherwise nest two more coroutine frames on the stack.
auto next_frame_or_end(const CollectionEnv& env, Instant deadline) {
  // The order here also fixes the indexes that settle_frame tests: 0 for the cancel, 1 for the
  // frame, 2 for the deadline. Changing one means changing the other.
  return kivo::rt::select_biased(env.cancel.cancelled(), env.source->next(),
                                 execute::DeadlineWait(*env.clock, deadline));
}

// What one wake of next_frame_or_end gives the pose: its frame or the error
// that ends it.
template <class Woke>
kivo::Result<EmfPoseArray, SdkError> settle_frame(const CollectionEnv& env, Woke woke, const std::string& pose) {
  if (woke.index() == 0) {
    KIVO_WARN(kCollectorLogTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
    return kivo::err(calibrate_error(0x4103, "Calibration cancelled by user"));
  }
  if (woke.index() == 2) {
    const auto secs = kPoseDeadline.count();
    KIVO_WARN(kCollectorLogTarget, "[calibrate] Pose '{}' timed out after {}s", pose, secs);
    return kivo::err(calibrate_error(0x4101, fmt::format("Pose '{}' timed out after {}s", pose, secs)));
  }
  auto got = std::get<1>(std::move(woke));
  if (!got) {
    SdkError e = std::move(got).error();
    // A closed stream and a lost device look the same to the user and share 0x4102. Other errors
    // are passed on as they are, without a calibrate code.
    if (e.get_if<SdkError::StreamClosed>() || e.get_if<SdkError::Disconnected>()) {
      KIVO_WARN(kCollectorLogTarget, "[calibrate] EMF data stream closed during pose '{}'", pose);
      return kivo::err(calibrate_error(0x4102, fmt::format("EMF data stream closed during pose '{}'", pose)));
    }
    KIVO_WARN(kCollectorLogTarget, "[calibrate] Unexpected error during pose '{}': {}", pose, e);
    return kivo::err(std::move(e));
  }
  // Runs for each frame received, also while waiting for movement and for frames discarded later,
  // so a recording holds more than the frames kept for the fit.
  if (env.on_frame) env.on_frame(*got);
  return std::move(got).value();
}

}  // namespace

// The same wait and settling as in the pose loops, for a single frame. The arguments are
// references and must outlive the task.
kivo::rt::Task<kivo::Result<EmfPoseArray, SdkError>> collect_pose(const CollectionEnv& env, Instant deadline,
                                                                  const std::string& pose) {
  co_return settle_frame(env, co_await next_frame_or_end(env, deadline), pose);
}

kivo::rt::Task<kivo::Result<CollectedPose, SdkError>> collect_one_pose(const CollectionEnv& env, const PoseStep& step,
                                                                       StabilityWindow& stability) {
  const execute::ExecutorClock& clock = *env.clock;
  const Progress progress{env, step};
  // Set once, before the wait for movement. A hold that starts over does not extend it, so a hand
  // that never settles ends in the timeout.
  const Instant deadline = clock.deadline_after(kPoseDeadline);
  const std::uint32_t shown = step.index + 1;

  // The first pose has no earlier one to move away from, so it starts directly with the hold.
  if (step.index > 0) {
    if (progress.active()) progress.send(record(step, states::kWaitingMovement));
    KIVO_INFO(kCollectorLogTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement", shown, step.total, step.name);
    StabilityWindow movement(kMovementWindowFrames, kMovementThreshold);
    for (;;) {
      auto frame = settle_frame(env, co_await next_frame_or_end(env, deadline), step.name);
      if (!frame) co_return kivo::err(std::move(frame).error());
      movement.push(emf_positions(*frame));
      const double v = movement.last_variance();
      // A window that has no variance yet must not count as movement, hence the test for the
      // unknown marker first.
      if (v != StabilityWindow::kUnknown && v > kMovementThreshold) {
        KIVO_INFO(kCollectorLogTarget, "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6f})", shown,
                  step.total, step.name, v);
        // Drops the steady frames of the previous pose; with them still in the window, the new
        // pose would be judged partly by the old one.
        stability.clear();
        break;
      }
    }
  }

  KIVO_INFO(kCollectorLogTarget, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1f}s, collect {:.1f}s)",
            shown, step.total, step.name, static_cast<double>(kHoldTime.count()),
            static_cast<double>(kCollectTime.count()));
  // The two optionals are the state: both empty while waiting for a steady hand, only the first
  // set during the hold, both set while collecting.
  std::optional<Instant> hold_start;
  std::optional<Instant> collect_start;
  Instant last_progress = clock.now();
  CollectedPose out;

  for (;;) {
    auto received = settle_frame(env, co_await next_frame_or_end(env, deadline), step.name);
    if (!received) co_return kivo::err(std::move(received).error());
    EmfPoseArray frame = std::move(received).value();
    // The push and the constraint check run for each frame, before either result is tested, since
    // the window needs a gapless series and the progress record shows both results.
    const bool stable = stability.push(emf_positions(frame));
    const bool ok = evaluate_pose_constraints(step.constraints, frame, step.mirror);
    const Instant now = clock.now();
    const bool progress_due = now - last_progress >= kProgressInterval;

    if (stable && ok && !collect_start) {
      // The hold counts from the first good frame. With a hold time of 1 s and a start at 10.0 s,
      // a frame at 10.9 s still waits and one at 11.0 s starts the collection.
      if (!hold_start) hold_start = now;
      if (now - *hold_start < kHoldTime) {
        if (progress_due) {
          last_progress = now;
          progress.waiting_stable(now - *hold_start, true, true, stability.last_variance(), frame);
        }
        continue;
      }
      KIVO_INFO(kCollectorLogTarget, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6f}), collecting",
                shown, step.total, step.name, stability.last_variance());
      // The frame that completes the hold is also the first one kept. An attempt is counted here,
      // at the start of a collection, so one that is broken off later counts too.
      collect_start = now;
      out.attempts = saturating_add<std::uint32_t>(out.attempts, 1);
      out.frames.clear();
      // Sent without regard to the progress interval so that the change of state shows at once,
      // and before the next line moves the frame away.
      progress.collecting(Duration::zero(), stability.last_variance(), frame);
      out.frames.push_back(std::move(frame));
      continue;
    }
    if (stable && ok) {
      if (progress_due) {
        last_progress = now;
        progress.collecting(now - *collect_start, stability.last_variance(), frame);
      }
      // Added before the time is tested, so the frame that reaches the collection time is part of
      // the result.
      out.frames.push_back(std::move(frame));
      const Duration elapsed = now - *collect_start;
      if (elapsed >= kCollectTime) {
        KIVO_INFO(kCollectorLogTarget, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1f}s)", shown,
                  step.total, step.name, out.frames.size(), static_cast<double>(seconds_f32(elapsed)));
        if (progress.active()) {
          progress.send(record(step, states::kDone)
                            .with_u32(keys::kFramesCollected, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                                  out.frames.size(), UINT32_MAX))));
        }
        co_return out;
      }
      continue;
    }
    // The frames of a pose must come from one unbroken steady stretch, so a bad frame throws away
    // all that were gathered. After 40 frames, `discarded` grows by 40 and the next collection
    // counts as a new attempt.
    if (collect_start) {
      KIVO_WARN(kCollectorLogTarget,
                "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold", step.name,
                out.frames.size());
      out.discarded = saturating_add<std::uint64_t>(out.discarded, out.frames.size());
      collect_start.reset();
      out.frames.clear();
    }
    if (progress_due) {
      last_progress = now;
      progress.waiting_stable(Duration::zero(), stable, ok, stability.last_variance(), frame);
    }
    // Reached only when the frame was unsteady or broke a constraint. The hold has to be
    // continuous, so one such frame sets it back to zero, which is also what the record above
    // reports.
    hold_start.reset();
  }
}

}  // namespace kivo_sdk::executors::calibrate
