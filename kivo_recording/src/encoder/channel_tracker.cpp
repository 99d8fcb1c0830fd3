/*
 * Measures the frame timing of a channel and decides when it has gone silent. ChannelTracker keeps
 * a sliding window of timestamps, from which rate, jitter and gaps are computed. StallTracker
 * keeps a small liveness state per registered channel and reads the trackers' newest timestamps to
 * mark a stall, which a later frame ends. Times are in nanoseconds, and a backward step counts as
 * no time elapsed.
 */
#include "kivo_recording/encoder/channel_tracker.hpp"

#include "encoder_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kivo_recording {
namespace {

using namespace encoder_detail;

// The negated test sends NaN to 0 along with zero and negatives. The upper bound is 2^64, the
// first double that no longer fits; casting it or anything larger would be undefined behaviour.
std::uint64_t saturating_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// An interval of 0 means no usable rate and turns drop counting off; rates above 1,000,000 Hz also
// divide down to 0.
ChannelTracker::ChannelTracker(std::uint32_t expected_rate_hz)
    : expected_interval_us_(expected_rate_hz == 0 ? 0 : 1'000'000 / expected_rate_hz) {}

void ChannelTracker::record(std::uint64_t t) {
  if (!warmup_deadline_ns_) {
    warmup_deadline_ns_ = t > std::numeric_limits<std::uint64_t>::max() - kWarmupNs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : t + kWarmupNs;
  }
  ++frames_;
  while (!window_.empty() && since(t, window_.front()) > window_ns_) window_.pop_front();
  if (!window_.empty() && expected_interval_us_ != 0) {
    const std::uint64_t gap_us = since(t, window_.back()) / 1000;
    // At 30 Hz the interval is 33333 us and the limit 49999 us, so a 50 ms gap counts. A gap adds
    // one drop, however many frames it swallowed.
    if (gap_us > (3 * expected_interval_us_) / 2 && t > *warmup_deadline_ns_) ++drops_;
  }
  window_.push_back(t);
}

std::optional<std::uint64_t> ChannelTracker::last_ts() const {
  if (window_.empty()) return std::nullopt;
  return window_.back();
}

double ChannelTracker::rate_hz() const {
  if (window_.size() < 2) return 0.0;
  // Until the newest frame reaches the warm-up deadline the rate reads 0, which stall_timeout_ms
  // answers with the longest wait.
  if (warmup_deadline_ns_ && window_.back() < *warmup_deadline_ns_) return 0.0;
  // A newest entry earlier than the oldest (a clock stepped back) spans 0.
  const double span = static_cast<double>(since(window_.back(), window_.front())) / 1e9;
  // The window's n timestamps bound n - 1 intervals: 31 frames across one second give 30 Hz.
  if (span > 0.0) return static_cast<double>(window_.size() - 1) / span;
  return 0.0;
}

// Population standard deviation of the intervals: gaps of 10 ms and 20 ms have a mean of 15000 us
// and give 5000.
double ChannelTracker::jitter_us() const {
  if (window_.size() < 2) return 0.0;
  const auto n = static_cast<double>(window_.size() - 1);
  double sum = 0.0;
  for (std::size_t i = 1; i < window_.size(); ++i)
    sum += static_cast<double>(since(window_[i], window_[i - 1])) / 1000.0;
  const double mean = sum / n;
  double sq = 0.0;
  for (std::size_t i = 1; i < window_.size(); ++i) {
    const double d = static_cast<double>(since(window_[i], window_[i - 1])) / 1000.0 - mean;
    sq += d * d;
  }
  return std::sqrt(sq / n);
}

double ChannelTracker::drop_rate() const noexcept {
  return frames_ == 0 ? 0.0 : static_cast<double>(drops_) / static_cast<double>(frames_);
}

std::uint64_t stall_timeout_ms(const StallPolicy& policy, double rate_hz) {
  if (!(rate_hz > 0.0)) return policy.max_ms;
  // std::clamp is undefined when its lower bound exceeds the upper, hence the throw, which
  // McapEncoder::on_tick catches.
  if (policy.min_ms > policy.max_ms) {
    throw std::logic_error(fmt::format("min > max. min = {}, max = {}", policy.min_ms, policy.max_ms));
  }
  const std::uint64_t ms = saturating_u64(std::ceil(1000.0 / rate_hz * policy.factor));
  return std::clamp(ms, policy.min_ms, policy.max_ms);
}

void StallTracker::register_channel(std::uint16_t channel_id) {
  liveness_.insert_or_assign(channel_id, ChannelLiveness{});
}

bool StallTracker::on_frame(std::uint16_t channel_id, std::uint64_t t) {
  const auto it = liveness_.find(channel_id);
  if (it == liveness_.end()) return false;
  auto& l = it->second;
  if (!l.seen) {
    l.seen = true;
    return true;
  }
  if (l.stalled && l.stalled_since && t > *l.stalled_since) {
    l.last_outage_ms = (t - *l.stalled_since) / 1'000'000;
    l.stalled = false;
    l.stalled_since.reset();
    return true;
  }
  return false;
}

bool StallTracker::check_timeouts(std::uint64_t now_ns, const ChannelTrackers& trackers) {
  bool result = false;
  for (auto& [id, l] : liveness_) {
    if (!l.seen || l.stalled || trackers.empty()) continue;
    const auto t = trackers.find(id);
    if (t == trackers.end()) continue;
    const auto last = t->second.last_ts();
    if (!last) continue;
    const std::uint64_t interval = t->second.expected_interval_us();
    double rate = interval != 0 ? 1'000'000.0 / static_cast<double>(interval) : 0.0;
    if (!(rate > 0.0)) rate = t->second.rate_hz();
    const std::uint64_t timeout = stall_timeout_ms(policy_, rate);
    const std::uint64_t silent_ms = since(now_ns, *last) / 1'000'000;
    if (silent_ms > timeout) {
      l.stalled = true;
      // The outage is counted from detection, not from the last frame: detected at 10.5 s and
      // ended by a frame at 12 s, it lasts 1500 ms.
      l.stalled_since = now_ns;
      result = true;
    }
  }
  return result;
}

bool StallTracker::is_stalled(std::uint16_t channel_id) const {
  const auto it = liveness_.find(channel_id);
  return it != liveness_.end() && it->second.stalled;
}

std::optional<std::uint64_t> StallTracker::last_outage_ms(std::uint16_t channel_id) const {
  const auto it = liveness_.find(channel_id);
  if (it == liveness_.end()) return std::nullopt;
  return it->second.last_outage_ms;
}

}  // namespace kivo_recording
