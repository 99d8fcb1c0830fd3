// The values a running recording publishes on its two latest-value channels:
// its status and its metrics snapshot. The encoder task computes and sends
// them; the recording handle hands out receivers; the alert monitor reads the
// snapshot. The defaults are the channels' values before the first send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo_recording {

struct RecordingStatus {
  std::uint64_t messages_written = 0;
  // Seconds since the encoder task started.
  double elapsed_s = 0.0;
  bool paused = false;
  // Once the output failed (nothing more is written): its text; empty while
  // the recording writes.
  std::string error = {};
  bool operator==(const RecordingStatus&) const = default;
};

struct ChannelMetrics {
  // Snapshot time minus the newest log time of the channel's window, in ms;
  // absent when the window is empty.
  std::optional<std::uint64_t> ms_since_last_frame;
  // The most recent stall's length in ms, once a stall has ended.
  std::optional<std::uint64_t> last_outage_ms;
  std::string name;
  double rate_hz = 0.0;
  // Gaps counted / messages recorded.
  double drop_rate = 0.0;
  // Population standard deviation of the recent intervals, in us.
  double jitter_us = 0.0;
  std::uint16_t channel_id = 0;
  bool stalled = false;
  bool operator==(const ChannelMetrics&) const = default;
};

struct RecordingMetrics {
  // One entry per channel that has written a message, in no fixed order.
  std::vector<ChannelMetrics> channels;
  double frame_drop_rate = 0.0;
  double frame_jitter_us = 0.0;
  double sync_offset_ms = 0.0;
  double sync_completeness = 1.0;
  // Wall-clock time of the snapshot, ns since the Unix epoch.
  std::uint64_t timestamp_ns = 0;
  bool operator==(const RecordingMetrics&) const = default;
};

}  // namespace kivo_recording
