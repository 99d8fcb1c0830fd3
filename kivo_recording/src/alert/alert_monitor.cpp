/*
 * Judges each metrics snapshot against threshold rules and broadcasts an alert when a breach
 * lasts. Time is taken from the snapshot, never from a clock, and breach times, last-alert times
 * and the set of stalled channels carry over between evaluate calls. Stalled channels take a
 * second path that ignores the rules' hold and cooldown; both paths end in raise.
 */
#include "kivo_recording/alert/alert_monitor.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

constexpr std::string_view kFrameDropRate = "frame_drop_rate";

AlertRule rule(std::string metric, double threshold) {
  AlertRule r;
  r.metric = std::move(metric);
  r.threshold = threshold;
  return r;
}

// A timestamp that runs backwards gives age 0 rather than wrapping to a huge age that would pass
// hold and cooldown.
std::uint64_t alert_age(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

}  // namespace

AlertMonitor::AlertMonitor(std::vector<AlertRule> rules, kivo::rt::broadcast::Sender<RecordingAlert> sender)
    : rules_(std::move(rules)), sender_(std::move(sender)) {}

std::pair<AlertMonitor, kivo::rt::broadcast::Receiver<RecordingAlert>> AlertMonitor::with_default_rules() {
  auto [tx, rx] = kivo::rt::broadcast::channel<RecordingAlert>(kAlertChannelCapacity);
  std::vector<AlertRule> rules;
  rules.push_back(rule(std::string(kFrameDropRate), 0.05));
  rules.push_back(rule("sync_offset_ms", 10.0));
  rules.push_back(rule("frame_jitter_us", 5000.0));
  return {AlertMonitor(std::move(rules), std::move(tx)), std::move(rx)};
}

void AlertMonitor::evaluate(const RecordingMetrics& snapshot) {
  const std::uint64_t now = snapshot.timestamp_ns;
  const std::array<std::pair<std::string_view, double>, 3> values{{
      {"frame_drop_rate", snapshot.frame_drop_rate},
      {"sync_offset_ms", snapshot.sync_offset_ms},
      {"frame_jitter_us", snapshot.frame_jitter_us},
  }};
  for (auto& r : rules_) {
    double value = 0.0;
    for (const auto& [name, v] : values) {
      if (name == r.metric) value = v;
    }
    // Negated so that NaN, like a value equal to the threshold, ends the breach.
    if (!(value > r.threshold)) {
      r.breach_since.reset();
      continue;
    }
    // The first breaching snapshot only starts the hold, even one of 0. With hold_ns at 2 s, a
    // breach first seen at 10 s can alert from 12 s on.
    if (!r.breach_since) {
      r.breach_since = now;
      continue;
    }
    if (alert_age(now, *r.breach_since) < r.hold_ns) continue;
    // last_alert_at outlives the breach, so a new breach still waits out the cooldown.
    if (r.last_alert_at && alert_age(now, *r.last_alert_at) < r.cooldown_ns) continue;
    RecordingAlert alert{r.metric, fmt::format("{} = {:.4f} exceeded threshold {:.4f}", r.metric, value, r.threshold),
                         value, r.threshold};
    raise(std::move(alert));
    r.last_alert_at = now;
  }
  for (const auto& ch : snapshot.channels) {
    if (!ch.stalled) {
      stalled_.erase(ch.channel_id);
      continue;
    }
    // Only the first snapshot of a stall alerts; the erase above rearms the channel on recovery.
    if (!stalled_.insert(ch.channel_id).second) continue;
    constexpr double kAllLost = 1.0;
    double threshold = 0.0;
    for (const auto& r : rules_) {
      if (r.metric == kFrameDropRate) threshold = r.threshold;
    }
    const std::string name = ch.name.empty() ? fmt::format("#{}", ch.channel_id) : ch.name;
    raise(
        RecordingAlert{std::string(kFrameDropRate),
                       fmt::format("{} = {:.4f} exceeded threshold {:.4f}: channel '{}' stalled, no message for {} ms",
                                   kFrameDropRate, kAllLost, threshold, name, ch.ms_since_last_frame.value_or(0)),
                       kAllLost, threshold});
  }
}

void AlertMonitor::raise(RecordingAlert alert) {
  ++alerts_raised_;
  // Copied before the move below, for the warning.
  std::string metric = alert.metric;
  if (!sender_.send(std::move(alert)).ok()) {
    KIVO_WARN(log_target::kAlert, "Failed to send recording alert: no active receivers (channel closed) metric={}",
              metric);
  }
}

}  // namespace kivo_recording
