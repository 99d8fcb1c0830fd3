// What the encoder does with a written message besides writing it: channel
// tracking, the sync window, stall detection, and the status, metrics and
// summary statistics built from them.
#include <algorithm>

#include <exception>
#include "encoder_common.hpp"

#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

using namespace encoder_detail;

ChannelMetrics channel_metrics(std::uint16_t id, const ChannelTracker& tracker, std::uint64_t now,
                               const StallTracker& stalls,
                               const std::unordered_map<std::uint16_t, std::string>& names) {
  ChannelMetrics m;
  // Left at its default when the tracker has no timestamp; a timestamp ahead of now gives 0 ms.
  if (const auto last = tracker.last_ts()) m.ms_since_last_frame = since(now, *last) / 1'000'000;
  m.last_outage_ms = stalls.last_outage_ms(id);
  if (const auto name = names.find(id); name != names.end()) m.name = name->second;
  m.rate_hz = tracker.rate_hz();
  m.drop_rate = tracker.drop_rate();
  m.jitter_us = tracker.jitter_us();
  m.channel_id = id;
  m.stalled = stalls.is_stalled(id);
  return m;
}

double mean_drop_rate(const ChannelTrackers& trackers) {
  if (trackers.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& [id, t] : trackers) sum += t.drop_rate();
  return sum / static_cast<double>(trackers.size());
}

}  // namespace

// Runs after a successful write, with the log time that was written. While draining, track_only
// keeps the figures for the summary up to date but skips stall transitions and publishing.
void McapEncoder::after_write(std::uint16_t channel_id, std::uint64_t log_time_ns, bool track_only) {
  track_frame(channel_id, log_time_ns);
  sync_frame(channel_id, log_time_ns);
  if (track_only) return;
  bool changed = false;
  try {
    changed = channel_tracker_.on_frame(channel_id, log_time_ns);
  } catch (...) {
    KIVO_ERROR(log_target::kEncoder, "panic in channel tracker: Any {{ .. }}");
  }
  // True for a registered channel's first frame and for the end of a stall, so watchers learn of
  // both without waiting for the tick.
  if (changed) publish_metrics();
  // The timeout is checked against the wall clock, not against this frame's log time.
  flush_stale_sync_window(links_->clock->wall_ns());
}

void McapEncoder::track_frame(std::uint16_t channel_id, std::uint64_t log_time_ns) {
  auto it = trackers_.find(channel_id);
  if (it == trackers_.end()) {
    const auto rate = links_->expected_rates.find(channel_id);
    // A channel without an expected rate gets 0, which disables drop counting; its rate and jitter
    // are still measured.
    it = trackers_.emplace(channel_id, ChannelTracker(rate == links_->expected_rates.end() ? 0 : rate->second)).first;
  }
  it->second.record(log_time_ns);
}

void McapEncoder::sync_frame(std::uint16_t channel_id, std::uint64_t log_time_ns) {
  if (sync_slots_.empty()) return;
  const auto slot = sync_slots_.find(channel_id);
  // A channel without a slot is still written and tracked but takes no part in the sync windows.
  if (slot == sync_slots_.end()) return;
  if (auto window = sync_window_.push(slot->second, log_time_ns, {})) record_sync_window(*window);
}

void McapEncoder::flush_stale_sync_window(std::uint64_t now_ns) {
  if (auto window = sync_window_.check_timeout(now_ns)) record_sync_window(*window);
}

void McapEncoder::record_sync_window(const SyncedWindow& window) {
  const std::uint64_t o = window.offset_ns;
  sync_offset_last_ns_ = o;
  sync_offset_sum_ns_ += o;
  sync_offset_max_ns_ = std::max(sync_offset_max_ns_, o);
  ++sync_windows_;
  const auto filled = static_cast<std::uint64_t>(
      std::count_if(window.slots.begin(), window.slots.end(), [](const auto& s) { return s.has_value(); }));
  // Complete means that every slot holds a frame: with three channels, a window with two filled
  // slots raises sync_windows_ only.
  if (filled >= channel_count_) ++sync_windows_complete_;
}

void McapEncoder::on_tick(bool paused, MonoInstant started_at) {
  const std::uint64_t now = links_->clock->wall_ns();
  bool stalled = false;
  // Contained here so that a throw, such as stall_timeout_ms rejecting its policy, does not end
  // the encoder task.
  try {
    stalled = channel_tracker_.check_timeouts(now, trackers_);
  } catch (...) {
    KIVO_ERROR(log_target::kEncoder, "panic in channel_tracker.check_timeouts: Any {{ .. }}");
  }
  // A new stall is published at once, otherwise metrics go out about once a second.
  // publish_metrics restarts that second, also when after_write calls it.
  if (stalled || seconds_between(last_metrics_at_, links_->clock->mono()) >= 1.0) {
    publish_metrics();
    publish_status(paused, started_at);
  }
}

void McapEncoder::publish_metrics() {
  send_metrics();
  last_metrics_at_ = links_->clock->mono();
}

void McapEncoder::send_metrics() {
  if (trackers_.empty()) return;
  RecordingMetrics snapshot;
  snapshot.frame_drop_rate = mean_drop_rate(trackers_);
  for (const auto& [id, t] : trackers_) {
    const double j = t.jitter_us();
    if (j > snapshot.frame_jitter_us) snapshot.frame_jitter_us = j;
  }
  // One timestamp serves all channels, so their silence is measured up to the same moment.
  snapshot.timestamp_ns = links_->clock->wall_ns();
  snapshot.sync_offset_ms = static_cast<double>(sync_offset_last_ns_) / 1e6;
  // With no window yet this reports 1.0, which also avoids a division by zero.
  snapshot.sync_completeness =
      sync_windows_ == 0 ? 1.0 : static_cast<double>(sync_windows_complete_) / static_cast<double>(sync_windows_);
  snapshot.channels.reserve(trackers_.size());
  for (const auto& [id, t] : trackers_) {
    snapshot.channels.push_back(channel_metrics(id, t, snapshot.timestamp_ns, channel_tracker_, links_->channel_names));
  }
  // Must come before the send, which moves the snapshot away.
  links_->alert_monitor.evaluate(snapshot);
  (void)links_->metrics.send(std::move(snapshot));  // nobody watching: dropped
}

void McapEncoder::publish_status(bool paused, MonoInstant started_at) {
  RecordingStatus status{messages_written_, seconds_between(started_at, links_->clock->mono()), paused,
                         output_error_.value_or(std::string())};
  (void)links_->status.send(status);  // nobody watching: dropped
}

// Call it while links_ is still set, or alerts_raised is reported as 0; drain_and_finish therefore
// calls it before its reset.
SummaryStatistics McapEncoder::summary_statistics(double duration_s) const {
  SummaryStatistics s;
  for (const auto& [id, t] : trackers_) {
    s.total_frames += t.frames();
    s.total_drops += t.drops();
  }
  s.frame_drop_rate = mean_drop_rate(trackers_);
  if (sync_windows_ != 0) {
    s.sync_offset_mean_ms = (static_cast<double>(sync_offset_sum_ns_) / static_cast<double>(sync_windows_)) / 1e6;
    s.sync_completeness = static_cast<double>(sync_windows_complete_) / static_cast<double>(sync_windows_);
  } else {
    // Without a single window the result is 1.0 if frames were tracked and 0.0 if none were.
    s.sync_completeness = trackers_.empty() ? 0.0 : 1.0;
  }
  s.sync_offset_max_ms = static_cast<double>(sync_offset_max_ns_) / 1e6;
  s.duration_s = duration_s;
  s.alerts_raised = links_ ? links_->alert_monitor.alerts_raised() : 0;
  return s;
}

}  // namespace kivo_recording
