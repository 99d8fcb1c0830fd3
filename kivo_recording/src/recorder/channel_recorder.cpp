/*
 * Pumps one channel: it waits for a message or a stop request, stamps each accepted message with
 * its times and pause generation, and offers it to the shared frame queue. The shared pause flag
 * and generation counter decide which messages are discarded. The loop ends normally on stop, end
 * of stream or a closed queue, and with an error after too many receive errors in a row.
 */
#include "kivo_recording/recorder/channel_recorder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/select.hpp"

namespace kivo_recording {

namespace {

using kivo::log::Level;
using schema_dispatch::EndOfStream;
using schema_dispatch::ReceivedMessage;

}  // namespace

// Nanoseconds since the system clock's epoch; a clock set before the epoch yields 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t wall_clock_ns() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

kivo::rt::Task<kivo::Result<kivo::Unit, RecordingError>> ChannelRecorder::run(ChannelRecorderInputs in) {
  const unsigned channel = in.channel_id;
  std::uint64_t last_generation = in.generation_at_spawn;
  std::uint32_t consecutive_errors = 0;
  for (;;) {
    if (in.stop.is_cancelled()) break;
    const std::uint64_t generation = in.pause_generation->load(std::memory_order_acquire);
    if (generation != last_generation) {
      // The generation moved since the last round, say from 3 to 4, so whatever the receiver has
      // buffered belongs to the earlier phase and is thrown away.
      in.receiver->drain();
      last_generation = generation;
    }
    auto stopped = in.stop.cancelled();
    auto receive = in.receiver->recv();
    // Waiting on both lets a stop request wake a recorder whose channel is silent; index 0 is the
    // stop branch.
    auto wait = kivo::rt::select_biased(stopped, receive);
    auto got = co_await wait;
    if (got.index() == 0) {
      log_event(Level::Debug, log_target::kRecorder, "Stop requested, canceling channel recorder",
                field("channel_id", channel));
      break;
    }
    auto& outcome = std::get<1>(got);
    if (std::holds_alternative<EndOfStream>(outcome)) break;
    if (const auto* error = std::get_if<RecordingError>(&outcome)) {
      ++consecutive_errors;
      const std::string text = error->to_string();
      log_event(Level::Error, log_target::kRecorder, "Subscription recv error", field("channel_id", channel),
                field("error", text), field("consecutive_errors", consecutive_errors));
      // Only an unbroken run of errors counts, because a received message resets the counter.
      // Reaching the threshold makes this task fail, and shutdown_recording reports that later.
      if (consecutive_errors >= kRecvErrorThreshold) {
        log_event(Level::Error, log_target::kRecorder,
                  "Stopping channel recorder after too many consecutive recv errors", field("channel_id", channel),
                  field("error", text), field("consecutive_errors", consecutive_errors));
        co_return kivo::err(RecordingError(RecordingError::ChannelRecorderFailed{
            fmt::format("channel {} exceeded recv error threshold after {} consecutive failures: {}", channel,
                        consecutive_errors, text)}));
      }
      continue;
    }
    auto& message = std::get<ReceivedMessage>(outcome);
    consecutive_errors = 0;
    // Checked again because the wait may have spanned a pause. The generation comparison also
    // catches a pause and resume that both happened meanwhile, when paused already reads false
    // again.
    if (in.pause_generation->load(std::memory_order_acquire) != generation ||
        in.paused->load(std::memory_order_acquire)) {
      continue;
    }
    const std::uint64_t receive_time = wall_clock_ns();
    // Without a source timestamp the receive time fills both time fields, so they are equal.
    RecordedFrame frame{std::move(message.json), generation, receive_time,
                        message.source_timestamp_ns.value_or(receive_time), in.channel_id};
    // try_send does not wait: when the encoder falls behind, a full queue costs this frame but
    // does not hold up the receiver. A closed queue means nobody will take frames any more, so the
    // loop ends without an error.
    auto offered = in.frames.try_send(std::move(frame));
    if (offered.ok()) continue;
    if (offered.error().is_full()) {
      log_event(Level::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped", field("channel_id", channel));
      continue;
    }
    log_event(Level::Debug, log_target::kRecorder, "Frame channel closed, stopping channel recorder",
              field("channel_id", channel));
    break;
  }
  log_event(Level::Debug, log_target::kRecorder, "Channel subscription ended", field("channel_id", channel));
  co_return kivo::Unit{};
}

}  // namespace kivo_recording
