// The encoder task: its wait loop over commands, frames and the tick, pause
// and resume, and the final drain.
#include <chrono>

#include <utility>
#include <variant>
#include "encoder_common.hpp"

#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_recording {
namespace {

using namespace encoder_detail;

// Sets how often on_tick looks for stalls and close_old_chunk for a chunk that is due, as long as
// the loop is not busy with commands or frames.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

template <class T>
void reply_with(kivo::rt::oneshot::Sender<T>& reply, T value) {
  (void)reply.send(std::move(value));  // the requester may be gone
}

}  // namespace

// Must come before run, which dereferences links_. Tracking, stall and sync state start afresh;
// messages_written_ and output_error_ keep their values.
void McapEncoder::attach(EncoderLinks links) {
  links_ = std::make_unique<EncoderLinks>(std::move(links));
  last_log_time_ns_ = 0;
  trackers_.clear();
  channel_tracker_ = StallTracker(links_->stall_policy);
  // Only channels with an expected rate are registered, so the others never report a stall.
  for (const auto& [id, rate] : links_->expected_rates) channel_tracker_.register_channel(id);
  last_metrics_at_ = links_->clock->mono();
  sync_slots_.clear();
  for (std::size_t i = 0; i < links_->channel_ids.size(); ++i) {
    // The slot is the position in channel_ids: with ids {7, 3}, channel 7 gets slot 0 and channel
    // 3 gets slot 1.
    sync_slots_.emplace(links_->channel_ids[i], static_cast<std::uint16_t>(i));
  }
  channel_count_ = links_->channel_ids.size();
  sync_window_ = SyncWindow(channel_count_, kSyncToleranceMs);
  sync_offset_last_ns_ = 0;
  sync_offset_sum_ns_ = 0;
  sync_offset_max_ns_ = 0;
  sync_windows_ = 0;
  sync_windows_complete_ = 0;
}

void McapEncoder::handle_frame(RecordedFrame f, bool paused, FramePhase phase) {
  // The generation test drops a frame stamped before the last pause or resume that surfaces only
  // after the queue was emptied.
  if (paused || f.generation != links_->pause_generation->load()) return;
  if (output_error_) return;  // nothing more is written
  // Keeps log times from decreasing: after 100, a frame received at 90 is logged at 100. The
  // publish time is passed on unchanged.
  const std::uint64_t log_time = std::max(last_log_time_ns_, f.receive_time_ns);
  last_log_time_ns_ = log_time;
  const auto written = write_message(f.channel_id, log_time, f.publish_time_ns, f.payload);
  if (!written.ok()) {
    // A failed output is final and stops later writes through output_error_; any other error costs
    // only this frame.
    if (writer_->output_failed()) {
      fail_output(written.error());
      return;
    }
    if (phase == FramePhase::Running) {
      KIVO_ERROR(log_target::kEncoder, "MCAP write error: {}", written.error().to_string());
    } else {
      KIVO_ERROR(log_target::kEncoder, "MCAP write error during drain: {}", written.error().to_string());
    }
    return;
  }
  after_write(f.channel_id, log_time, phase == FramePhase::Draining);
}

void McapEncoder::close_old_chunk() {
  // A chunk's failed write shows here, written or not: within a tick.
  const auto closed = writer_->close_chunk_if_due();
  if (!closed.ok() && writer_->output_failed() && !output_error_)
    fail_output(RecordingError::from_mcap(closed.error()));
}

void McapEncoder::fail_output(const RecordingError& error) {
  // Set first: it makes later frames return early and supplies the text used by the log, the alert
  // and the status below.
  output_error_ = error.to_string();
  KIVO_ERROR(log_target::kEncoder,
             "recording output failed, nothing more is written (what was written is kept at {}): {}",
             lossy_path_text(staged_.empty() ? path_ : staged_), *output_error_);
  links_->alert_monitor.raise(RecordingAlert{"output_error", *output_error_, 0.0, 0.0});
  publish_status(links_->paused->load(std::memory_order_acquire), started_at_);
}

void McapEncoder::discard_pending_frames() {
  while (links_->frames.try_recv().ok()) {
  }
}

// A repeated pause changes nothing, and run still replies with success. The flag is raised and the
// generation advanced before the queue is emptied, so a frame that arrives late with the old
// generation is refused by handle_frame.
void McapEncoder::pause(MonoInstant started_at, bool& paused) {
  if (paused) return;
  paused = true;
  links_->paused->store(true, std::memory_order_release);
  links_->pause_generation->fetch_add(1);
  discard_pending_frames();
  KIVO_INFO(log_target::kEncoder, "recording paused");
  publish_status(true, started_at);
}

void McapEncoder::resume(MonoInstant started_at, bool& paused) {
  if (!paused) return;
  discard_pending_frames();
  // Advanced before the flag is cleared: a thread that sees the new false through an acquire load
  // also sees the new generation.
  links_->pause_generation->fetch_add(1);
  paused = false;
  links_->paused->store(false, std::memory_order_release);
  KIVO_INFO(log_target::kEncoder, "recording resumed");
  publish_status(false, started_at);
}

// Passes the queued frames to handle_frame, which discards them if the recording is paused, then
// finishes the file and replies. links_ is gone afterwards, so the caller must return right away.
void McapEncoder::drain_and_finish(StopReply reply, MonoInstant started_at) {
  const bool p = links_->paused->load(std::memory_order_acquire);
  for (;;) {
    auto f = links_->frames.try_recv();
    if (!f.ok()) break;
    handle_frame(std::move(f).value(), p, FramePhase::Draining);
  }
  // Taken before finish, so the time spent closing the file is not part of the duration.
  const double duration_s = seconds_between(started_at, links_->clock->mono());
  const SummaryStatistics statistics = summary_statistics(duration_s);
  auto finished = finish();
  if (!finished.ok()) {
    const std::string text = finished.error().to_string();
    // A failed output was already logged by fail_output; the requester still gets the error.
    if (!output_error_) KIVO_ERROR(log_target::kEncoder, "MCAP finish error: {}", text);
    reply_with(reply, kivo::Result<RecordingSummary, RecordingError>(kivo::err(RecordingError::McapFinish{text})));
  } else {
    FinishReport r = std::move(finished).value();
    RecordingSummary summary{std::move(r.channels), r.messages_written, r.file_size_bytes, duration_s, statistics};
    reply_with(reply, kivo::Result<RecordingSummary, RecordingError>(std::move(summary)));
  }
  links_.reset();  // the queues, the status and metrics senders, the monitor
}

// Takes the encoder by value so that it lives in the coroutine frame across every co_await. The
// reference links dangles once drain_and_finish resets links_, so each such call is followed by
// co_return.
kivo::rt::Task<void> McapEncoder::run(McapEncoder encoder) {
  EncoderLinks& links = *encoder.links_;
  const MonoInstant started_at = links.clock->mono();
  encoder.started_at_ = started_at;
  bool paused = false;
  bool frames_closed = false;
  kivo::rt::Interval tick(kTickPeriod, kivo::rt::MissedTick::Skip);
  for (;;) {
    // Commands before frames before the tick, every time the task wakes.
    std::optional<std::optional<RecordingControl>> command;
    // As with command, the outer optional tells whether this branch woke the loop, and the inner
    // one is empty when the queue is closed.
    std::optional<std::optional<RecordedFrame>> frame;
    bool ticked = false;
    bool exiting = false;
    // A closed queue would be ready at every wait and, ranked above the tick, would starve it, so
    // it is left out from then on.
    if (frames_closed) {
      auto wait = kivo::rt::select_biased(links.control.recv(), links.exit_token.cancelled(), tick.tick());
      auto woke = co_await wait;
      if (woke.index() == 0) {
        command = std::get<0>(std::move(woke));
      } else if (woke.index() == 1) {
        exiting = true;
      } else {
        ticked = true;
      }
    } else {
      auto wait =
          kivo::rt::select_biased(links.control.recv(), links.exit_token.cancelled(), links.frames.recv(), tick.tick());
      auto woke = co_await wait;
      if (woke.index() == 0) {
        command = std::get<0>(std::move(woke));
      } else if (woke.index() == 1) {
        exiting = true;
      } else if (woke.index() == 2) {
        frame = std::get<2>(std::move(woke));
      } else {
        ticked = true;
      }
    }
    if (exiting) {
      // The process exits: finished as at a stop; the summary goes nowhere.
      auto [reply, unheard] = kivo::rt::oneshot::channel<kivo::Result<RecordingSummary, RecordingError>>();
      encoder.drain_and_finish(std::move(reply), started_at);
      co_return;
    }
    if (command) {
      // Control closed without a Stop: nobody waits for a summary, so the file is finished
      // directly, without draining the frame queue.
      if (!*command) {
        auto finished = encoder.finish();
        if (!finished.ok()) {
          KIVO_ERROR(log_target::kEncoder, "MCAP finish on closed control: {}", finished.error().to_string());
        }
        co_return;
      }
      RecordingControl& c = **command;
      if (auto* p = std::get_if<recording_control::Pause>(&c)) {
        encoder.pause(started_at, paused);
        reply_with(p->reply, kivo::Result<kivo::Unit, RecordingError>(kivo::Unit{}));
      } else if (auto* r = std::get_if<recording_control::Resume>(&c)) {
        encoder.resume(started_at, paused);
        reply_with(r->reply, kivo::Result<kivo::Unit, RecordingError>(kivo::Unit{}));
      } else {
        auto& stop = std::get<recording_control::Stop>(c);
        encoder.drain_and_finish(std::move(stop.reply), started_at);
        co_return;
      }
    } else if (frame) {
      if (!*frame) {
        frames_closed = true;
      } else {
        encoder.handle_frame(std::move(**frame), paused, FramePhase::Running);
      }
    } else if (ticked) {
      encoder.on_tick(paused, started_at);
      encoder.close_old_chunk();
    }
  }
}

}  // namespace kivo_recording
