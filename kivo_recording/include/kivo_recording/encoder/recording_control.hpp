// What the recording handle asks of the encoder task, and what a stop
// answers: the recording's summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_rt/oneshot.hpp"

namespace kivo_recording {

struct ChannelSummary {
  // The MCAP topic (with its leading "/").
  std::string name;
  std::uint64_t message_count = 0;
  std::uint16_t channel_id = 0;
  bool operator==(const ChannelSummary&) const = default;
};

// The finished file: its size, the encoder's count and the channels by ID.
struct FinishReport {
  std::uint64_t file_size_bytes = 0;
  std::uint64_t messages_written = 0;
  std::vector<ChannelSummary> channels;
};

// The recording's totals from the channel trackers and the sync window.
struct SummaryStatistics {
  std::uint64_t total_frames = 0;
  std::uint64_t total_drops = 0;
  double frame_drop_rate = 0.0;
  double sync_offset_mean_ms = 0.0;
  double sync_offset_max_ms = 0.0;
  double sync_completeness = 0.0;
  double duration_s = 0.0;
  std::uint32_t alerts_raised = 0;
  bool operator==(const SummaryStatistics&) const = default;
};

struct RecordingSummary {
  std::vector<ChannelSummary> channels;
  std::uint64_t messages_written = 0;
  std::uint64_t file_size_bytes = 0;
  // Seconds from the encoder's start to the end of its final drain.
  double duration_s = 0.0;
  SummaryStatistics statistics;
};

using ControlReply = kivo::rt::oneshot::Sender<kivo::Result<kivo::Unit, RecordingError>>;
using StopReply = kivo::rt::oneshot::Sender<kivo::Result<RecordingSummary, RecordingError>>;

namespace recording_control {
struct Pause {
  ControlReply reply;
};
struct Resume {
  ControlReply reply;
};
struct Stop {
  StopReply reply;
};
}  // namespace recording_control

// Pause and Resume are always answered with success; Stop with the summary
// or RecordingError::McapFinish.
using RecordingControl = std::variant<recording_control::Pause, recording_control::Resume, recording_control::Stop>;

// Commands the control channel holds.
inline constexpr std::size_t kControlQueueCapacity = 8;

}  // namespace kivo_recording
