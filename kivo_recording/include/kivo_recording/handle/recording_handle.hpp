// RecordingHandle: what a running recording gives its owner. It pauses and
// resumes the recording through the control queue, stops it (the shutdown
// below) and hands back the summary, and hands out receivers of the status
// and metrics and a sender to subscribe to alerts on. Discarded while the
// recording runs, it cancels the stop token at once and leaves the shutdown
// to a task of the recording's runtime; it never waits.
//
// The shutdown, shared by stop and discard: cancel the stop token, wait for
// every channel task in order (a failed one is logged, the first failure
// kept), send Stop (waiting for room), wait for the encoder task, then for
// its answer. A summary is reported by one "data.recording_stop" event,
// unless a channel failure is returned in its place. No wait has a time
// limit. Log target "kivo_recording::handle".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_recording/alert/alert_monitor.hpp"
#include "kivo_recording/alert/recording_status.hpp"
#include "kivo_recording/encoder/recording_control.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/watch.hpp"

namespace kivo_recording {

using ChannelTaskResult = kivo::Result<kivo::Unit, RecordingError>;
using ChannelTaskHandle = kivo::rt::JoinHandle<ChannelTaskResult>;
using StopResult = kivo::Result<RecordingSummary, RecordingError>;
using ControlResult = kivo::Result<kivo::Unit, RecordingError>;

// What the shutdown needs of a running recording.
struct RecordingTasks {
  // In the order the tasks were started (the configuration's).
  std::vector<ChannelTaskHandle> channel_tasks;
  // The sender Stop goes through.
  kivo::rt::mpsc::Sender<RecordingControl> control;
  // The parent of every channel task's token.
  kivo::rt::CancellationToken stop_token;
  kivo::rt::JoinHandle<void> encoder_task;
};

// The stop event's duration: seconds times 1000, truncated toward zero;
// NaN and negative values give 0, values beyond the range the largest u64.
std::uint64_t duration_ms_of(double duration_s) noexcept;

// The shutdown sequence; sends the stop event when it ends with a summary.
kivo::rt::Task<StopResult> shutdown_recording(RecordingTasks tasks);

class RecordingHandle {
 public:
  // `runtime` is where the shutdown tasks run: the recording's runtime.
  RecordingHandle(kivo::rt::Handle runtime, kivo::rt::mpsc::Sender<RecordingControl> control,
                  kivo::rt::watch::Receiver<RecordingStatus> status,
                  kivo::rt::watch::Receiver<RecordingMetrics> metrics,
                  kivo::rt::broadcast::Sender<RecordingAlert> alert_sender, kivo::rt::CancellationToken stop_token,
                  std::vector<ChannelTaskHandle> channel_tasks, kivo::rt::JoinHandle<void> encoder_task);
  RecordingHandle(RecordingHandle&& o) noexcept;
  RecordingHandle& operator=(RecordingHandle&& o) noexcept;
  RecordingHandle(const RecordingHandle&) = delete;
  RecordingHandle& operator=(const RecordingHandle&) = delete;
  // The discard: see the top of this file.
  ~RecordingHandle();

  // Sends the command and waits for its answer: NotRecording when the
  // encoder no longer takes commands or drops one unanswered. Waits for
  // room while the queue is full. The task holds its own sender, so the
  // handle may go meanwhile.
  kivo::rt::Task<ControlResult> pause() const;
  kivo::rt::Task<ControlResult> resume() const;

  // Stops the recording: NotRecording when it was already stopped, the
  // runtime's failure text in EncoderTaskPanicked when the shutdown task
  // failed, else the shutdown's result. The shutdown runs on the
  // recording's runtime and goes on when the caller gives up waiting.
  static kivo::rt::Task<StopResult> stop(RecordingHandle handle);

  bool is_running() const noexcept { return tasks_.has_value(); }

  kivo::rt::watch::Receiver<RecordingStatus> status() const { return status_; }
  kivo::rt::watch::Receiver<RecordingMetrics> metrics() const { return metrics_; }
  kivo::rt::broadcast::Sender<RecordingAlert> alert_sender() const { return alert_sender_; }

 private:
  void discard() noexcept;

  kivo::rt::Handle runtime_;
  std::optional<RecordingTasks> tasks_;
  kivo::rt::mpsc::Sender<RecordingControl> control_;
  kivo::rt::watch::Receiver<RecordingStatus> status_;
  kivo::rt::watch::Receiver<RecordingMetrics> metrics_;
  kivo::rt::broadcast::Sender<RecordingAlert> alert_sender_;
};

}  // namespace kivo_recording
