/*
 * Copies the engine's monitor values and stop summary into plain C records. A monitor value's
 * strings and channel array belong to its CValue object, and the record only points into them, so
 * those pointers last no longer than the object. A summary's arrays instead pass to the caller as
 * raw new[] memory, which free_summary releases with the matching delete[].
 */
#include "recording/c_values.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kivo_sdk_c {

// A C reader stops at the first NUL, so the three bytes 'a', NUL, 'b' would read as "a"; here they
// become "a b", with the length unchanged.
std::string blank_nuls(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// The status's error text has no place in this record; the monitor sends it as an error event
// instead.
CValue<kivo_recording::RecordingStatus>::CValue(const kivo_recording::RecordingStatus& s) {
  rec_.paused = s.paused ? 1u : 0u;
  rec_.messages_written = s.messages_written;
  rec_.elapsed_s = s.elapsed_s;
}

CValue<kivo_recording::RecordingMetrics>::CValue(const kivo_recording::RecordingMetrics& m) {
  names_.reserve(m.channels.size());
  // All names are stored before the loop below takes any c_str(), since a vector that grew later
  // could move its strings and leave those pointers dangling.
  for (const auto& c : m.channels) names_.push_back(blank_nuls(c.name));
  channels_.resize(m.channels.size());
  for (std::size_t i = 0; i < m.channels.size(); ++i) {
    const auto& c = m.channels[i];
    KivoRecordingChannelMetrics& out = channels_[i];
    out.name = names_[i].c_str();
    out.channel_id = c.channel_id;
    out.rate_hz = c.rate_hz;
    out.drop_rate = c.drop_rate;
    // The flag tells "no value" from a real zero: no frame yet gives flag 0 and value 0, a frame 0
    // ms ago gives flag 1 and value 0. The outage pair works the same way.
    out.has_ms_since_last_frame = c.ms_since_last_frame.has_value() ? 1 : 0;
    out.ms_since_last_frame = c.ms_since_last_frame.value_or(0);
    out.jitter_us = c.jitter_us;
    out.healthy = c.stalled ? 0 : 1;
    out.has_last_outage_ms = c.last_outage_ms.has_value() ? 1 : 0;
    out.last_outage_ms = c.last_outage_ms.value_or(0);
  }
  rec_.frame_drop_rate = m.frame_drop_rate;
  rec_.frame_jitter_us = m.frame_jitter_us;
  rec_.sync_offset_ms = m.sync_offset_ms;
  rec_.sync_completeness = m.sync_completeness;
  rec_.timestamp_ns = m.timestamp_ns;
  rec_.channels = channels_.empty() ? nullptr : channels_.data();
  rec_.channels_len = channels_.size();
}

CValue<kivo_recording::RecordingAlert>::CValue(const kivo_recording::RecordingAlert& a)
    : metric_(blank_nuls(a.metric)), message_(blank_nuls(a.message)) {
  rec_.metric = metric_.c_str();
  rec_.value = a.value;
  rec_.threshold = a.threshold;
  rec_.message = message_.c_str();
}

namespace {

// A new C string of `name`, or null when it holds a NUL byte.
std::unique_ptr<char[]> c_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  auto out = std::make_unique<char[]>(name.size() + 1);
  // The extra byte copies the terminator that c_str() guarantees.
  std::memcpy(out.get(), name.c_str(), name.size() + 1);
  return out;
}

}  // namespace

void fill_summary(const kivo_recording::RecordingSummary& summary, KivoRecordingSummary& out) {
  const std::size_t n = summary.channels.size();
  std::unique_ptr<KivoRecordingChannelSummary[]> channels;
  if (n > 0) {
    channels = std::make_unique<KivoRecordingChannelSummary[]>(n);
    std::memset(channels.get(), 0, n * sizeof(KivoRecordingChannelSummary));  // the padding too
    // The names stay in owning pointers until the last allocation has succeeded. If the third name
    // throws, the first two and the channel array are freed, and `out` has not been written yet.
    std::vector<std::unique_ptr<char[]>> names;
    names.reserve(n);
    for (const auto& c : summary.channels) names.push_back(c_name(c.name));
    for (std::size_t i = 0; i < n; ++i) {
      channels[i].channel_id = summary.channels[i].channel_id;
      channels[i].message_count = summary.channels[i].message_count;
      channels[i].name = names[i].release();
    }
  }
  const auto& st = summary.statistics;
  out.messages_written = summary.messages_written;
  out.file_size_bytes = summary.file_size_bytes;
  out.duration_s = summary.duration_s;
  out.total_frames = st.total_frames;
  out.total_drops = st.total_drops;
  out.frame_drop_rate = st.frame_drop_rate;
  out.sync_offset_mean_ms = st.sync_offset_mean_ms;
  out.sync_offset_max_ms = st.sync_offset_max_ms;
  out.sync_completeness = st.sync_completeness;
  out.alerts_raised = st.alerts_raised;
  out.stats_duration_s = st.duration_s;
  // With no channels this is null, matching the count of 0.
  out.channels = channels.release();
  out.channel_count = n;
}

void free_summary(KivoRecordingSummary& summary) noexcept {
  if (summary.channels != nullptr) {
    // A name may be null here, which delete[] accepts. The zeroing below clears the pointer and
    // the count, so a second call on the same summary frees nothing.
    for (std::size_t i = 0; i < summary.channel_count; ++i) delete[] summary.channels[i].name;
    delete[] summary.channels;
  }
  std::memset(&summary, 0, sizeof summary);
}

}  // namespace kivo_sdk_c
