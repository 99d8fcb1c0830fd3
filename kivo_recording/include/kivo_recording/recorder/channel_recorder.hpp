// The channel recorder: the task of one recording channel. It receives the
// channel's messages one at a time from its TypedReceiver, stamps each as a
// RecordedFrame (channel ID, wall-clock receive time, publish time, pause
// generation) and offers it to the frame queue the encoder task reads,
// never waiting for room: a frame that does not fit is dropped. It drops
// what arrives while the recording is paused or across a pause or resume
// edge, drains the receiver's backlog whenever the pause generation moves,
// ends on the stop token, at the end of the channel's source or when the
// encoder is gone, and gives up after ten receive errors in a row. Log
// target "kivo_recording::recorder"; every event carries `channel_id`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_recording/encoder/recorded_frame.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_recording {

// Receive errors in a row after which a channel gives up.
inline constexpr std::uint32_t kRecvErrorThreshold = 10;

// What a channel recorder task owns, handed over at spawn.
struct ChannelRecorderInputs {
  schema_dispatch::TypedReceiverPtr receiver;
  kivo::rt::mpsc::Sender<RecordedFrame> frames;
  // Written by the encoder task only.
  std::shared_ptr<const std::atomic<bool>> paused;
  std::shared_ptr<const std::atomic<std::uint64_t>> pause_generation;
  // pause_generation's value when the task was spawned.
  std::uint64_t generation_at_spawn = 0;
  // A child of the recording's stop token.
  kivo::rt::CancellationToken stop;
  std::uint16_t channel_id = 0;
};

class ChannelRecorder {
 public:
  // Success, or ChannelRecorderFailed at the tenth receive error in a row.
  // The receiver is released when the task ends.
  static kivo::rt::Task<kivo::Result<kivo::Unit, RecordingError>> run(ChannelRecorderInputs inputs);
};

// Wall-clock ns since the Unix epoch; 0 when the clock reads before it.
std::uint64_t wall_clock_ns() noexcept;

}  // namespace kivo_recording
