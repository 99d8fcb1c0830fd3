/*
 * Drives one recording for the host: pause and resume, watching, and the single stop. A stop moves
 * the state away from Running before it takes the engine's handle under handle_m_, and the other
 * operations check both before they use the handle. A watch lists its monitor only weakly; the
 * stop turns the entries still alive into strong references, closes them with the recording's
 * outcome and only then records Stopped.
 */
#include "recording/active_recording.hpp"

#include <utility>

#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "recording/recording_errors.hpp"

namespace kivo_sdk_c {

namespace {

using kivo_recording::RecordingError;
using kivo_recording::StopResult;

}  // namespace

// The receivers and the alert sender are read in the initialiser list because the body then moves
// the handle away.
ActiveRecording::ActiveRecording(kivo_recording::RecordingHandle handle)
    : status_(handle.status()), metrics_(handle.metrics()), alerts_(handle.alert_sender()) {
  handle_.emplace(std::move(handle));
}

kivo::Result<kivo_recording::RecordingSummary, std::int32_t> ActiveRecording::stop() {
  auto stopped = stop_if_running();
  if (!stopped) return kivo::err(fail(kErrInvalidArg, "recording is stopping or already stopped"));
  return std::move(*stopped);
}

std::optional<kivo::Result<kivo_recording::RecordingSummary, std::int32_t>> ActiveRecording::stop_if_running() {
  std::uint8_t running = static_cast<std::uint8_t>(StopState::Running);
  // When two callers race, one changes 0 to 1 and goes on; the other finds 1 and returns at once,
  // without waiting for the first to finish.
  if (!stop_state_.compare_exchange_strong(running, static_cast<std::uint8_t>(StopState::Stopping))) {
    return std::nullopt;
  }
  std::optional<kivo_recording::RecordingHandle> handle;
  {
    std::lock_guard l(handle_m_);
    handle = std::move(handle_);
    // A moved-from optional still counts as engaged, so without this reset control and watch would
    // take the emptied handle for a usable one.
    handle_.reset();
  }
  StopResult result = kivo::err(RecordingError::NotRecording{});
  if (handle) {
    auto stopped = block_on_sdk_in_place(kivo_sdk::runtimes::sdk_runtime(),
                                         kivo_recording::RecordingHandle::stop(std::move(*handle)));
    // A stop task that gave no answer is folded into the engine's own error type, so the code
    // below has a single result to report.
    if (stopped) result = std::move(stopped).value();
    else result = kivo::err(RecordingError::EncoderTaskPanicked{stopped.error().message});
  }
  handle.reset();

  // No monitor is missed here: a watch that saw Running holds handle_m_ until its monitor is
  // listed, so the handle was taken after that, and later watches are refused. Closing happens
  // outside monitors_m_ because close joins a thread.
  std::vector<std::shared_ptr<RecordingMonitor>> live;
  {
    std::lock_guard l(monitors_m_);
    for (const auto& w : monitors_) {
      if (auto m = w.lock()) live.push_back(std::move(m));
    }
  }
  const MonitorState end = result.ok() ? MonitorState{MonitorState::Kind::Ended, {}}
                                       : MonitorState{MonitorState::Kind::Failed, result.error().to_string()};
  for (const auto& m : live) m->close(end);
  live.clear();
  stop_state_.store(static_cast<std::uint8_t>(StopState::Stopped));

  if (!result.ok())
    return kivo::Result<kivo_recording::RecordingSummary, std::int32_t>(
        kivo::err(report_recording_error(result.error())));
  return kivo::Result<kivo_recording::RecordingSummary, std::int32_t>(std::move(result).value());
}

std::int32_t ActiveRecording::control(bool pause) {
  if (stop_state() != StopState::Running) return fail(kErrInvalidArg, "recording is stopping or stopped");
  std::lock_guard l(handle_m_);
  // A stop may have taken the handle between the state check and the lock, so it is tested again.
  if (!handle_) return fail(kErrInvalidArg, "recording already stopped");
  auto answered =
      block_on_sdk_in_place(kivo_sdk::runtimes::sdk_runtime(), pause ? handle_->pause() : handle_->resume());
  if (!answered)
    return report_block_error(pause ? "kivo_recording_handle_pause" : "kivo_recording_handle_resume", answered.error());
  if (!answered.value().ok()) return report_recording_error(answered.value().error());
  return kOk;
}

kivo::Result<std::shared_ptr<RecordingMonitor>, std::int32_t> ActiveRecording::watch(
    MonitorKind kind, KivoRecordingCallback cb, void* user_data,
    const std::function<void(std::shared_ptr<RecordingMonitor>)>& publish) {
  std::lock_guard l(handle_m_);
  if (stop_state() != StopState::Running || !handle_) {
    return kivo::err(fail(kErrInvalidArg, "recording is not active"));
  }
  MonitorSource source = [&]() -> MonitorSource {
    switch (kind) {
      case MonitorKind::Status: return status_;
      case MonitorKind::Metrics: return metrics_;
      case MonitorKind::Alerts: break;
    }
    return alerts_.subscribe();
  }();
  // The new thread waits at this gate until the monitor is listed and published, so no callback
  // can run before the host has been given the monitor.
  auto gate = std::make_shared<StartGate>();
  GateOpener opener(gate);
  auto monitor = start_monitor(id(), std::move(source), cb, user_data, gate);
  if (!monitor) return monitor;
  {
    std::lock_guard ml(monitors_m_);
    // Entries of monitors that are gone are dropped at each registration, which keeps the list
    // from growing as the host opens and closes monitors.
    std::erase_if(monitors_, [](const auto& w) { return w.expired(); });
    monitors_.push_back(*monitor);
  }
  publish(*monitor);
  opener.open();
  return monitor;
}

}  // namespace kivo_sdk_c
