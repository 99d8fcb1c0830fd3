/*
 * Runs the IMU mount calibration as a sequence of steps, one per target in the plan. Each attempt
 * opens new streams, records samples until the recording is complete, then solves on a blocking
 * worker. Only a failed identification is retried; cancellation, a timeout, a closed stream or a
 * change of user ends the run. Results gather in memory and are written together after the last
 * step, so a run that fails earlier writes no results. The coroutine owns the streams and the
 * recording that record() uses through raw pointers.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/executor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_sdk/execute/imu_mount_error.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/recording.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/results.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

namespace keys = execute::feedback::keys;
namespace states = execute::feedback::states;
using device::OperationResult;

constexpr std::uint32_t kCancelled = 0x4103;
constexpr std::uint32_t kTimedOut = 0x4301;
constexpr std::uint32_t kStreamClosed = 0x4302;
constexpr std::uint32_t kIdentificationFailed = 0x4304;
constexpr std::uint32_t kSubscribeFailed = 0x4306;
constexpr std::uint32_t kUserChanged = 0x4308;

OperationResult cancelled() {
  return kivo::err(execute::imu_mount_execute_error(kCancelled, "calibrate_imu_mount cancelled"));
}

// The cast truncates to the clock's resolution.
execute::ExecutorClock::Duration seconds(double s) {
  return std::chrono::duration_cast<execute::ExecutorClock::Duration>(std::chrono::duration<double>(s));
}

// Falls back to a fixed word, so the error text is not left blank.
std::string join_error_text(const kivo::rt::JoinError& e) {
  if (!e.message.empty()) return e.message;
  return e.is_cancelled() ? "cancelled" : "panicked";
}

using Identified = kivo::Result<MountIdentification, IdentificationError>;

// Runs on the blocking worker and copies the samples into the job, leaving the caller's vectors
// intact.
Identified identify(const std::shared_ptr<const ImuMountIdentification>& identification, Target target,
                    const std::vector<ImuMountSample>& imu, const std::vector<std::vector<EmfOrientationSample>>& emf,
                    double grav_up_sign, double rho) {
  IdentificationJob job;
  job.target = target;
  job.imu = imu;
  job.emf = emf;
  job.grav_up_sign = grav_up_sign;
  job.rho = rho;
  return identification->identify_step(job);
}

// Only Complete leads on to solving; the other three each end the run with their own error.
enum class Waited { Complete, Cancelled, TimedOut, Closed };

// Feeds the attempt's items to the recording until it is complete, the
// operation is cancelled, the deadline passes or both streams end. A pending
// cancellation wins over queued items.
kivo::rt::Task<Waited> record(StepStreams* streams, StepRecording* rec, kivo::rt::CancellationToken cancel,
                              std::shared_ptr<const execute::ExecutorClock> clock, kivo::rt::Instant deadline) {
  for (;;) {
    if (cancel.is_cancelled()) co_return Waited::Cancelled;
    // Tested before each item is taken, so a steady flow of samples cannot outlast the deadline.
    if (clock->passed(deadline)) co_return Waited::TimedOut;
    std::optional<ImuMountStepStream> item;
    // Queued items are taken directly; the timer task is started only when the queue is empty.
    auto polled = streams->items.try_recv();
    if (polled) {
      item.emplace(std::move(polled).value());
    } else if (polled.error() == kivo::rt::mpsc::TryRecvError::Disconnected) {
      co_return Waited::Closed;
    } else {
      auto stop = cancel.cancelled();
      auto next = streams->items.recv();
      auto timer = kivo::rt::spawn(clock->sleep(deadline - clock->now()));
      // The argument order sets both the priority and the index tested below: 0 is cancellation, 1
      // an item and 2 the timer.
      auto got = co_await kivo::rt::select_biased(std::move(stop), std::move(next), timer);
      // Without this, a sleeping task would be left behind for each item that arrives before the
      // deadline.
      timer.abort();
      if (got.index() == 0) co_return Waited::Cancelled;
      if (got.index() == 2) continue;  // the deadline check above decides
      auto received = std::get<1>(std::move(got));
      if (!received) co_return Waited::Closed;
      item.emplace(std::move(*received));
    }
    if (auto* sample = std::get_if<ImuMountSample>(&*item)) {
      // Only an IMU sample can complete the recording; EMF frames are just added to it.
      if (rec->on_imu(*sample, clock->now())) co_return Waited::Complete;
    } else {
      rec->on_emf(std::get<kivo_core::schemas::EmfPoseArray>(*item));
    }
  }
}

}  // namespace

device::OperationTask run(device::ExecuteContext ctx) { return run_with(std::move(ctx), ImuMountDeps{}); }

device::OperationTask run_with(device::ExecuteContext ctx, ImuMountDeps deps) {
  const device::KivoDevice::Ptr dev = ctx.device;
  if (!dev) co_return kivo::err(SdkError::Internal{"calibrate_imu_mount: no device"});

  // The hand side is a GET over the link: the checks run on a blocking worker.
  auto read = kivo::rt::spawn_blocking([params = ctx, dev]() {
    return read_options(params, [&dev]() { return dev->get<kivo_core::schemas::String>("hand_side"); });
  });
  auto read_done = co_await std::move(read);
  if (!read_done)
    co_return kivo::err(SdkError::Internal{fmt::format("calibrate_imu_mount: {}", join_error_text(read_done.error()))});
  auto checked = std::move(read_done).value();
  if (!checked) co_return kivo::err(std::move(checked).error());
  const ImuMountOptions options = std::move(checked).value();

  const params::SdkParamStore::Ptr store = dev->param_store();
  auto bound = store->bound_user_id();
  if (!bound) co_return kivo::err(std::move(bound).error());
  // Remembered for the whole run, and compared with the store's user before each attempt so that
  // one user's results are not saved for another.
  const std::string user_id = std::move(bound).value();
  const std::string sn = store->device_sn();
  const std::vector<Target> plan = options.plan();
  const auto total = static_cast<std::uint32_t>(plan.size());
  // A clock supplied by the context takes precedence over the system clock.
  const auto clock = ctx.clock ? ctx.clock : execute::system_executor_clock();
  StepResults results;

  for (std::uint32_t index = 0; index < total; ++index) {
    const Target target = plan[index];
    const std::string name(target_name(target));
    const std::string topic = imu_topic(target);
    // Has no end condition: success breaks out, and reaching kMaxAttempts returns.
    for (std::uint32_t attempt = 1;; ++attempt) {
      if (auto same = store->ensure_user(user_id); !same) {
        co_return kivo::err(execute::imu_mount_execute_error(kUserChanged, std::move(same).error()));
      }
      auto opened = deps.open_streams(*dev, topic);
      if (!opened) co_return kivo::err(execute::imu_mount_execute_error(kSubscribeFailed, std::move(opened).error()));
      // Held in an optional so that the streams can be closed before solving starts.
      std::optional<StepStreams> streams(std::move(opened).value());

      // Set anew for each attempt, so the limit applies to one recording and not to the step as a
      // whole.
      const auto deadline = clock->deadline_after(seconds(options.step_timeout_s));
      StepRecording rec({index, total, target}, deps.identification, ctx.progress, clock->now());
      rec.announce();
      auto recording = record(&*streams, &rec, ctx.cancel, clock, deadline);
      const Waited waited = co_await std::move(recording);
      switch (waited) {
        case Waited::Complete: break;
        case Waited::Cancelled: co_return cancelled();
        case Waited::TimedOut:
          co_return kivo::err(execute::imu_mount_execute_error(
              kTimedOut,
              fmt::format("step '{}' timed out after {}s", name, static_cast<long long>(options.step_timeout_s))));
        case Waited::Closed:
          co_return kivo::err(
              execute::imu_mount_execute_error(kStreamClosed, fmt::format("stream closed during step '{}'", name)));
      }
      // Recording is over, so the streams need not stay open while the solver runs.
      streams.reset();

      // The frame count has to be read here, before the samples are moved into the job.
      ctx.emit_feedback(step_feedback(index, total, target, states::kSolving)
                            .with_u32(keys::kImuFrames, static_cast<std::uint32_t>(rec.imu().size())));
      // The palm always uses 1.0; the configured sign applies to the other targets.
      const double sign = target == Target::Palm ? 1.0 : options.grav_up_sign;
      auto job =
          kivo::rt::spawn_blocking([identification = deps.identification, target, imu = std::move(rec).take_imu(),
                                    emf = std::move(rec).take_emf(), sign, rho = options.rho]() {
            return identify(identification, target, imu, emf, sign, rho);
          });
      auto joined = co_await std::move(job);
      // A solver task that did not finish ends the run at once, unlike an identification error,
      // which can be retried.
      if (!joined) {
        co_return kivo::err(execute::imu_mount_execute_error(
            kIdentificationFailed, fmt::format("solve task: {}", join_error_text(joined.error()))));
      }
      Identified identified = std::move(joined).value();
      if (identified) {
        ctx.emit_feedback(
            step_done_feedback(step_feedback(index, total, target, states::kStepDone), attempt, identified.value()));
        results.insert_or_assign(name, std::move(identified).value());
        break;
      }
      const std::string why = identified.error().to_string();
      KIVO_WARN(kLogTarget, "calibrate_imu_mount: step '{}' attempt {} failed: {}", name, attempt, why);
      ctx.emit_feedback(step_feedback(index, total, target, states::kStepFailed)
                            .with_u32(keys::kAttempt, attempt)
                            .with_str(keys::kMessage, why));
      // Tested after the feedback, so the last failure is also reported as a step event before the
      // run ends.
      if (attempt >= kMaxAttempts) {
        co_return kivo::err(execute::imu_mount_execute_error(
            kIdentificationFailed, fmt::format("step '{}' failed {} times: {}", name, kMaxAttempts, why)));
      }
    }
  }

  // The last point at which cancellation is honoured; once the write has started, its result is
  // returned.
  if (ctx.cancel.is_cancelled()) co_return cancelled();
  // The parameter file is written on a blocking worker.
  auto write = kivo::rt::spawn_blocking([store, options, user_id, sn, results = std::move(results)]() {
    // RunRecord points at the lambda's own copy of the options, which lives until write_results
    // returns.
    RunRecord run{&options, user_id, sn, utc_now_text()};
    return write_results(*store, run, results);
  });
  auto written = co_await std::move(write);
  if (!written)
    co_return kivo::err(SdkError::Internal{fmt::format("calibrate_imu_mount: {}", join_error_text(written.error()))});
  auto summary = std::move(written).value();
  if (!summary) co_return kivo::err(std::move(summary).error());
  co_return execute::ExecuteOutcome::with_data(execute::feedback::operations::kCalibrateImuMount,
                                               std::move(summary).value());
}

// May be called repeatedly; only the first call registers, and the result of the registration is
// ignored.
void register_executor() {
  static std::once_flag once;
  std::call_once(
      once, [] { (void)device::register_operation_executor(execute::feedback::operations::kCalibrateImuMount, run); });
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
