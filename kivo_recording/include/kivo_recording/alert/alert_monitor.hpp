// AlertMonitor: raises a RecordingAlert when a quality metric of a running
// recording stays above its limit. Three fixed rules, evaluated in order on
// every metrics snapshot (times are the snapshots' own):
//
//   frame_drop_rate > 0.05, sync_offset_ms > 10.0, frame_jitter_us > 5000.0
//
// A rule fires once its breach has lasted 1 s, and again at most every 30 s
// while it lasts; alerts go out on a broadcast channel of 64. An alert nobody
// receives is logged, but still counts and still starts the cooldown.
//
// A channel that has gone silent (stalled: its device or source is gone)
// loses every frame from then on. The first snapshot that shows it stalled
// raises a frame_drop_rate alert for that channel at once, value 1.0, its
// stall being hold enough; the next one comes with its next stall, after
// messages have flowed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo_recording/alert/recording_status.hpp"
#include "kivo_rt/broadcast.hpp"

namespace kivo_recording {

struct RecordingAlert {
  std::string metric;
  // "{metric} = {value:.4} exceeded threshold {threshold:.4}"
  std::string message;
  double value = 0.0;
  double threshold = 0.0;
  bool operator==(const RecordingAlert&) const = default;
};

struct AlertRule {
  // Snapshot time at which the current breach was first seen.
  std::optional<std::uint64_t> breach_since;
  std::optional<std::uint64_t> last_alert_at;
  std::string metric;
  // Breached while the value is strictly greater.
  double threshold = 0.0;
  std::uint64_t hold_ns = 1'000'000'000;
  std::uint64_t cooldown_ns = 30'000'000'000;
};

inline constexpr std::size_t kAlertChannelCapacity = 64;

class AlertMonitor {
 public:
  // The monitor with the three rules, and the alert channel's first receiver.
  static std::pair<AlertMonitor, kivo::rt::broadcast::Receiver<RecordingAlert>> with_default_rules();

  // A further sender of the same channel (for the recording handle).
  kivo::rt::broadcast::Sender<RecordingAlert> alert_sender() const { return sender_; }

  // Runs every rule on one snapshot (reads frame_drop_rate, sync_offset_ms,
  // frame_jitter_us and timestamp_ns), then alerts for every channel the
  // snapshot shows newly stalled.
  void evaluate(const RecordingMetrics& snapshot);
  // Sends an alert and counts it (a warning when nobody watches).
  void raise(RecordingAlert alert);

  std::uint32_t alerts_raised() const noexcept { return alerts_raised_; }
  const std::vector<AlertRule>& rules() const noexcept { return rules_; }

 private:
  AlertMonitor(std::vector<AlertRule> rules, kivo::rt::broadcast::Sender<RecordingAlert> sender);

  std::vector<AlertRule> rules_;
  kivo::rt::broadcast::Sender<RecordingAlert> sender_;
  std::uint32_t alerts_raised_ = 0;
  // The channels alerted for in their current stall.
  std::unordered_set<std::uint16_t> stalled_;
};

}  // namespace kivo_recording
