// Timing of the recorded channels, kept by the encoder task from the log times
// of the messages it writes.
//
// ChannelTracker: a 5-second window of one channel's log times, with the
// measured rate, the jitter and a count of gaps (dropped frames) against the
// expected rate. StallTracker: which channels have gone silent for longer
// than a timeout derived from their rate, and how long the last outage was.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace kivo_recording {

class ChannelTracker {
 public:
  static constexpr std::uint64_t kWindowNs = 5'000'000'000;
  static constexpr std::uint64_t kWarmupNs = 1'000'000'000;

  // The expected interval is 1,000,000 / rate us (0: no expected rate).
  explicit ChannelTracker(std::uint32_t expected_rate_hz);

  void record(std::uint64_t log_time_ns);

  std::optional<std::uint64_t> last_ts() const;
  // 0.0 with fewer than two entries and until the warm-up second is over.
  double rate_hz() const;
  // Population standard deviation of the intervals of the window, in us.
  double jitter_us() const;

  std::optional<std::uint64_t> warmup_deadline_ns() const noexcept { return warmup_deadline_ns_; }
  const std::deque<std::uint64_t>& window() const noexcept { return window_; }
  std::uint64_t expected_interval_us() const noexcept { return expected_interval_us_; }
  std::uint64_t drops() const noexcept { return drops_; }
  std::uint64_t frames() const noexcept { return frames_; }
  // drops / frames, 0.0 before the first message.
  double drop_rate() const noexcept;

 private:
  std::optional<std::uint64_t> warmup_deadline_ns_;
  std::deque<std::uint64_t> window_;
  std::uint64_t expected_interval_us_;
  std::uint64_t window_ns_ = kWindowNs;
  std::uint64_t drops_ = 0;
  std::uint64_t frames_ = 0;
};

using ChannelTrackers = std::unordered_map<std::uint16_t, ChannelTracker>;

// How long a channel may be silent: `factor` expected intervals, clamped to
// [min_ms, max_ms]. Invariant: min_ms <= max_ms.
struct StallPolicy {
  double factor = 48.0;
  std::uint64_t min_ms = 300;
  std::uint64_t max_ms = 5000;
};

// The stall timeout in ms for a rate in Hz (max_ms for a rate <= 0). For a
// positive rate, a policy that breaks its invariant throws std::logic_error
// "min > max. min = {}, max = {}".
std::uint64_t stall_timeout_ms(const StallPolicy& policy, double rate_hz);

struct ChannelLiveness {
  // Wall-clock ns at which the stall was detected.
  std::optional<std::uint64_t> stalled_since;
  std::optional<std::uint64_t> last_outage_ms;
  bool stalled = false;
  bool seen = false;
};

class StallTracker {
 public:
  explicit StallTracker(StallPolicy policy) : policy_(policy) {}

  void register_channel(std::uint16_t channel_id);
  // True on a channel's first message and on the first message after a stall
  // whose log time is later than the detection.
  bool on_frame(std::uint16_t channel_id, std::uint64_t log_time_ns);
  // Marks stalled every seen channel silent for longer than its timeout at
  // `now_ns` (wall clock); true when one was marked.
  bool check_timeouts(std::uint64_t now_ns, const ChannelTrackers& trackers);

  bool is_stalled(std::uint16_t channel_id) const;
  std::optional<std::uint64_t> last_outage_ms(std::uint16_t channel_id) const;
  const StallPolicy& policy() const noexcept { return policy_; }

 private:
  std::unordered_map<std::uint16_t, ChannelLiveness> liveness_;
  StallPolicy policy_;
};

}  // namespace kivo_recording
