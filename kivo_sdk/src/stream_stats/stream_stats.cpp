/*
 * Counts received, missed, duplicate, reordered and lagged messages per device and topic.
 * StreamStats judges each sequence number against the previous one, while the registry maps a
 * device and topic to a shared record, made on first use. The free functions at the end forward to
 * the one global registry, apart from two stateless helpers for choosing a decimation step and
 * reading a varint at the start of a payload.
 */
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::stream_stats {

// ---- one record ------------------------------------------------------------------

void StreamStats::observe_seq(std::uint32_t seq) {
  // Only the low 16 bits count, so distances wrap: from 65534 to 2 is 4, which with step 1 means 3
  // missed.
  const auto s = static_cast<std::uint16_t>(seq);
  received_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(seq_m_);
  if (has_last_seq_) {
    const std::uint16_t step = expected_step_ < 2 ? 1 : expected_step_;
    const auto d = static_cast<std::uint16_t>(s - last_seq_);
    if (d == 0) {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A distance of half the range or more means an older message arrived late. It was probably
    // counted as missed when the gap appeared, so one miss is taken back: 10, 13, 11 gives 2
    // missed, then 1 missed and 1 reordered. The newest number stays the reference.
    if (d >= 0x8000) {
      reordered_.fetch_add(1, std::memory_order_relaxed);
      // Only this lock's holder changes `missed`: no other writer in between.
      if (missed_.load(std::memory_order_relaxed) > 0) missed_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    // With step 4 a distance of 12 means 2 missed. A distance that is no multiple of the step adds
    // nothing, but the reference still moves on.
    if (d != step && d % step == 0) missed_.fetch_add(d / step - 1, std::memory_order_relaxed);
  }
  has_last_seq_ = true;
  last_seq_ = s;
}

// Keeps the counters and the step; the next number only becomes the new reference, so no gap is
// counted across a resubscription.
void StreamStats::reset_seq() {
  std::lock_guard lk(seq_m_);
  has_last_seq_ = false;
}

void StreamStats::set_expected_step(std::uint16_t step) {
  std::lock_guard lk(seq_m_);
  expected_step_ = step == 0 ? 1 : step;
  // A distance spanning the change of step would be judged by the wrong step, so the sequence
  // starts afresh.
  has_last_seq_ = false;
}

std::uint16_t StreamStats::expected_step() const {
  std::lock_guard lk(seq_m_);
  return expected_step_;
}

std::optional<std::uint16_t> StreamStats::last_seq() const {
  std::lock_guard lk(seq_m_);
  if (!has_last_seq_) return std::nullopt;
  return last_seq_;
}

// ---- the registry ------------------------------------------------------------------

StreamStatsRegistry& StreamStatsRegistry::global() {
  static auto* registry = new StreamStatsRegistry;  // read by device tasks that may outlive static destruction
  return *registry;
}

// Runs act on the record while the registry lock is held, so act must not call back into the
// registry. Existing records need only the shared lock, and the lookup by views builds no strings.
template <class Act>
void StreamStatsRegistry::with_record(std::string_view device, std::string_view topic, Act&& act) {
  const std::pair<std::string_view, std::string_view> key(device, topic);
  {
    std::shared_lock lk(m_);
    if (auto it = records_.find(key); it != records_.end()) {
      act(it->second);
      return;
    }
  }
  std::unique_lock lk(m_);
  // Looked up again, since another thread may have added the record between the two locks.
  auto it = records_.find(key);
  if (it == records_.end()) {
    it = records_.emplace(Key(device, topic), std::make_shared<StreamStats>()).first;
  }
  act(it->second);
}

std::shared_ptr<StreamStats> StreamStatsRegistry::stats_for(std::string_view device, std::string_view topic) {
  std::shared_ptr<StreamStats> out;
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& s) {
    // A step set earlier through set_rate_step survives this, as only the sequence reference is
    // dropped.
    s->reset_seq();
    out = s;
  });
  return out;
}

void StreamStatsRegistry::set_rate_step(std::string_view device, std::string_view topic, std::uint16_t step) {
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& s) { s->set_expected_step(step); });
}

void StreamStatsRegistry::record_lagged(std::string_view device, std::string_view topic, std::uint64_t count) {
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& s) { s->add_lagged(count); });
}

DeviceStreamTotals StreamStatsRegistry::device_totals(std::string_view device) const {
  DeviceStreamTotals t;
  std::shared_lock lk(m_);
  // Records sort by device, then topic: one device's records are one run,
  // starting at the empty topic.
  const std::pair<std::string_view, std::string_view> first(device, std::string_view());
  for (auto it = records_.lower_bound(first); it != records_.end() && it->first.first == device; ++it) {
    const StreamStats& s = *it->second;
    t.received += s.received();
    t.missed += s.missed();
    t.duplicates += s.duplicates();
    t.reordered += s.reordered();
    t.lagged += s.lagged();
  }
  return t;
}

std::shared_ptr<StreamStats> stream_stats_for(std::string_view device, std::string_view topic) {
  return StreamStatsRegistry::global().stats_for(device, topic);
}

void set_stream_rate_stat(std::string_view device, std::string_view topic, std::uint16_t step) {
  StreamStatsRegistry::global().set_rate_step(device, topic, step);
}

void record_lagged_messages(std::string_view device, std::string_view topic, std::uint64_t count) {
  StreamStatsRegistry::global().record_lagged(device, topic, count);
}

DeviceStreamTotals device_stream_totals(std::string_view device) {
  return StreamStatsRegistry::global().device_totals(device);
}

// ---- helpers of the forwarder and the rate control ----------------------------------

std::uint16_t rate_decimation(std::uint16_t native_hz, std::uint16_t requested_hz) noexcept {
  if (requested_hz == 0 || requested_hz >= native_hz) return 1;
  // Rounds to the nearest step: 100 Hz native and 30 Hz requested give 115 / 30 = 3. The sum is
  // taken in 32 bits so that it cannot overflow.
  const std::uint32_t step = (std::uint32_t{native_hz} + requested_hz / 2u) / requested_hz;
  return static_cast<std::uint16_t>(step < 1 ? 1 : step);
}

std::optional<LeadingVarint> read_leading_varint(std::span<const std::uint8_t> payload) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 5 && i < payload.size(); ++i) {
    const std::uint8_t b = payload[i];
    // The fifth byte has room for only the top 4 of 32 bits; a larger one, or a continuation bit,
    // is refused.
    if (i == 4 && b >= 0x10) return std::nullopt;
    value |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    // The length comes along so that the caller can find what follows: AC 02 gives 44 + 256 = 300
    // and length 2.
    if (b < 0x80) return LeadingVarint{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace kivo_sdk::stream_stats
