/*
 * Controls a running recording: pause and resume go to the encoder as commands with a one-shot
 * reply, while ending it means joining the channel tasks and then the encoder task. Ownership of
 * those tasks sits in the optional tasks_, and whoever empties it runs the shutdown, so it happens
 * once per recording. An explicit stop returns the result to the caller; destroying or overwriting
 * a handle that still has tasks runs the same shutdown in the background and only logs a failure.
 */
#include "kivo_recording/handle/recording_handle.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_recording {
namespace {

using kivo::log::Level;

// Sends one command that carries its own reply sender, then waits for the answer. The sender is
// taken by value because the coroutine may outlive the caller's reference.
template <class Command>
kivo::rt::Task<ControlResult> send_command(kivo::rt::mpsc::Sender<RecordingControl> control) {
  auto [reply, answer] = kivo::rt::oneshot::channel<ControlResult>();
  {
    auto send = control.send(RecordingControl(Command{std::move(reply)}));
    auto sent = co_await send;
    // Undelivered: the command (with its reply) comes back and goes here.
    if (!sent.ok()) co_return kivo::err(RecordingError::NotRecording{});
  }
  auto wait = answer.recv();
  auto got = co_await wait;
  // The command was queued, but its reply sender was dropped without an answer; the caller sees
  // the same NotRecording as for an undelivered command.
  if (!got.ok()) co_return kivo::err(RecordingError::NotRecording{});
  co_return std::move(got).value();
}

kivo::rt::Task<void> drop_cleanup(RecordingTasks tasks) {
  auto shutdown = shutdown_recording(std::move(tasks));
  auto result = co_await std::move(shutdown);
  if (!result.ok()) KIVO_ERROR(log_target::kHandle, "Recording drop cleanup failed: {}", result.error().to_string());
}

}  // namespace

std::uint64_t duration_ms_of(double duration_s) noexcept {
  const double ms = duration_s * 1000.0;
  if (!(ms > 0.0)) return 0;  // NaN, negative or zero
  // 2^64: the first value past the range.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Ends the recording in a fixed order: cancel, join the channel recorders, send Stop, join the
// encoder, read its reply. When several things fail, an encoder panic wins, then a missing
// delivery or reply, then the encoder's own error, and last the first channel failure.
kivo::rt::Task<StopResult> shutdown_recording(RecordingTasks tasks) {
  tasks.stop_token.cancel();

  std::optional<RecordingError> failure;
  // Joining the recorders before Stop is sent means none of them can queue another frame behind
  // it. A failed task does not end the loop, so the others are still joined and the encoder still
  // gets its Stop.
  for (std::size_t i = 0; i < tasks.channel_tasks.size(); ++i) {
    auto joined = co_await tasks.channel_tasks[i];
    std::optional<RecordingError> this_failure;
    if (!joined.ok()) {
      const std::string text = joined.error().text();
      log_event(Level::Warn, log_target::kHandle, "Channel recorder task terminated with panic", field("task_index", i),
                field("error", text));
      this_failure.emplace(RecordingError::ChannelRecorderFailed{fmt::format("channel task {} panicked: {}", i, text)});
    } else if (!joined.value().ok()) {
      const std::string text = joined.value().error().to_string();
      log_event(Level::Error, log_target::kHandle, "Channel recorder task reported a permanent failure",
                field("task_index", i), field("error", text));
      this_failure.emplace(std::move(joined).value().error());
    }
    // Later failures are logged above, but only the first is kept for the result.
    if (this_failure && !failure) failure = std::move(this_failure);
  }

  auto [reply, answer] = kivo::rt::oneshot::channel<StopResult>();
  bool delivered = false;
  {
    auto send = tasks.control.send(RecordingControl(recording_control::Stop{std::move(reply)}));
    auto sent = co_await send;
    delivered = sent.ok();
  }

  // The encoder is joined even if Stop could not be delivered, since a panic explains the closed
  // channel better than NotRecording does.
  auto encoder = co_await tasks.encoder_task;
  if (!encoder.ok()) co_return kivo::err(RecordingError::EncoderTaskPanicked{encoder.error().text()});
  if (!delivered) co_return kivo::err(RecordingError::NotRecording{});

  auto wait = answer.recv();
  auto got = co_await wait;
  if (!got.ok()) co_return kivo::err(RecordingError::NotRecording{});
  StopResult result = std::move(got).value();
  if (!result.ok()) co_return result;
  // The encoder finished well, yet a channel failure still turns the result into an error, and no
  // stop event is emitted.
  if (failure) co_return kivo::err(std::move(*failure));
  kivo_sdk::telemetry::emit_recording_stop(duration_ms_of(result.value().duration_s), std::nullopt);
  co_return result;
}

// control is copied into tasks_ and then moved into control_, so tasks_ must be initialized first;
// member declaration order decides that, not the order of this list.
RecordingHandle::RecordingHandle(kivo::rt::Handle runtime, kivo::rt::mpsc::Sender<RecordingControl> control,
                                 kivo::rt::watch::Receiver<RecordingStatus> status,
                                 kivo::rt::watch::Receiver<RecordingMetrics> metrics,
                                 kivo::rt::broadcast::Sender<RecordingAlert> alert_sender,
                                 kivo::rt::CancellationToken stop_token, std::vector<ChannelTaskHandle> channel_tasks,
                                 kivo::rt::JoinHandle<void> encoder_task)
    : runtime_(std::move(runtime)),
      tasks_(RecordingTasks{std::move(channel_tasks), control, std::move(stop_token), std::move(encoder_task)}),
      control_(std::move(control)),
      status_(std::move(status)),
      metrics_(std::move(metrics)),
      alert_sender_(std::move(alert_sender)) {}

// Only tasks_ is taken from the source; the other members are copied. The moved-from handle can
// still send commands, but its destructor has nothing to shut down.
RecordingHandle::RecordingHandle(RecordingHandle&& o) noexcept
    : runtime_(o.runtime_),
      tasks_(std::exchange(o.tasks_, std::nullopt)),
      control_(o.control_),
      status_(o.status_),
      metrics_(o.metrics_),
      alert_sender_(o.alert_sender_) {}

RecordingHandle& RecordingHandle::operator=(RecordingHandle&& o) noexcept {
  if (this == &o) return *this;
  // The recording held so far must be shut down before tasks_ is overwritten.
  discard();
  runtime_ = o.runtime_;
  tasks_ = std::exchange(o.tasks_, std::nullopt);
  control_ = o.control_;
  status_ = o.status_;
  metrics_ = o.metrics_;
  alert_sender_ = o.alert_sender_;
  return *this;
}

RecordingHandle::~RecordingHandle() { discard(); }

void RecordingHandle::discard() noexcept {
  if (!tasks_) return;
  RecordingTasks tasks = std::move(*tasks_);
  tasks_.reset();
  // Cancelling here tells the recorders to stop at once, without waiting for the cleanup task to
  // be scheduled.
  tasks.stop_token.cancel();
  // Nobody waits for the cleanup: its handle is dropped at once.
  (void)runtime_.spawn(drop_cleanup(std::move(tasks)));
}

kivo::rt::Task<ControlResult> RecordingHandle::pause() const {
  return send_command<recording_control::Pause>(control_);
}

kivo::rt::Task<ControlResult> RecordingHandle::resume() const {
  return send_command<recording_control::Resume>(control_);
}

// Takes the handle by value, so the caller gives it up. A handle whose tasks were already taken
// returns NotRecording.
kivo::rt::Task<StopResult> RecordingHandle::stop(RecordingHandle handle) {
  if (!handle.tasks_) co_return kivo::err(RecordingError::NotRecording{});
  RecordingTasks tasks = std::move(*handle.tasks_);
  handle.tasks_.reset();
  // Runs as its own task, so the shutdown goes on even if the caller abandons this coroutine while
  // waiting.
  auto shutdown = handle.runtime_.spawn(shutdown_recording(std::move(tasks)));
  auto joined = co_await shutdown;
  if (!joined.ok()) co_return kivo::err(RecordingError::EncoderTaskPanicked{joined.error().text()});
  co_return std::move(joined).value();
}

}  // namespace kivo_recording
