// Delivery statistics of the real device streams the SDK forwards, one
// record per (device, topic) in one process-wide registry: messages that
// arrived, that the device's sequence numbers show as missed, that came twice
// or out of order, and that the SDK's own slow receivers dropped.
//
// The subscription hub creates and feeds the records as it forwards a
// stream (observe_seq with each payload's leading varint) and sets the
// expected sequence step when a stream's rate changes; recorder tasks and
// the C subscription pump add their lag counts; the device's comm-diag poll
// reads the totals of one device. Any thread may call any of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivo_sdk::stream_stats {

// One stream's record. The counters only grow, except that a sequence number
// going backwards takes one back from `missed`; they are read without the
// record's lock, so counters read together may come from slightly different
// instants.
class StreamStats {
 public:
  StreamStats() = default;
  StreamStats(const StreamStats&) = delete;
  StreamStats& operator=(const StreamStats&) = delete;

  // Counts one forwarded message carrying sequence number `seq` (its low 16
  // bits). With a previous number, the difference d (modulo 65536) against
  // the step s: 0 is a duplicate, s is in order, 0x8000 or more went
  // backwards (reordered, and one fewer missed), a multiple k*s means k - 1
  // missed; a backwards or duplicate number is not remembered.
  void observe_seq(std::uint32_t seq);
  // Forgets the previous sequence number: the next message counts only as
  // received (after a lag, so the gap is not counted again as missed).
  void reset_seq();
  // The sequence step between consecutive forwarded messages (0 is 1), and
  // reset_seq().
  void set_expected_step(std::uint16_t step);
  void add_lagged(std::uint64_t count) noexcept { lagged_.fetch_add(count, std::memory_order_relaxed); }

  std::uint64_t received() const noexcept { return received_.load(std::memory_order_relaxed); }
  std::uint64_t missed() const noexcept { return missed_.load(std::memory_order_relaxed); }
  std::uint64_t duplicates() const noexcept { return duplicates_.load(std::memory_order_relaxed); }
  std::uint64_t reordered() const noexcept { return reordered_.load(std::memory_order_relaxed); }
  std::uint64_t lagged() const noexcept { return lagged_.load(std::memory_order_relaxed); }

  // The sequence state, read under the record's lock.
  std::uint16_t expected_step() const;
  std::optional<std::uint16_t> last_seq() const;

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::uint64_t> duplicates_{0};
  std::atomic<std::uint64_t> reordered_{0};
  std::atomic<std::uint64_t> lagged_{0};

  mutable std::mutex seq_m_;
  std::uint16_t expected_step_ = 1;
  bool has_last_seq_ = false;
  std::uint16_t last_seq_ = 0;
};

// The five counters summed over the records of one device.
struct DeviceStreamTotals {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t lagged = 0;

  bool operator==(const DeviceStreamTotals&) const = default;
};

// The records by (device name, topic path). It never shrinks: a later
// subscription to the same device and topic continues the counters. Its lock
// is held for a lookup, an insertion or a walk, never while a message is
// counted.
class StreamStatsRegistry {
 public:
  // The one registry of the process, made on first use.
  static StreamStatsRegistry& global();

  // The pair's record, made if missing, with reset_seq().
  std::shared_ptr<StreamStats> stats_for(std::string_view device, std::string_view topic);
  // Makes the record if missing and sets its expected step (0 is 1).
  void set_rate_step(std::string_view device, std::string_view topic, std::uint16_t step);
  // Makes the record if missing and adds `count` to its lagged counter.
  void record_lagged(std::string_view device, std::string_view topic, std::uint64_t count);
  // Sums over the records whose device name is exactly `device`; zeros when
  // there is none.
  DeviceStreamTotals device_totals(std::string_view device) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };

  // Finds the record under the shared lock; else inserts it under the
  // exclusive lock (unless another caller just did) and runs `act` there,
  // with the record's shared reference.
  template <class Act>
  void with_record(std::string_view device, std::string_view topic, Act&& act);

  mutable std::shared_mutex m_;
  std::map<Key, std::shared_ptr<StreamStats>, KeyLess> records_;
};

// The process-wide registry's operations.
std::shared_ptr<StreamStats> stream_stats_for(std::string_view device, std::string_view topic);
void set_stream_rate_stat(std::string_view device, std::string_view topic, std::uint16_t step);
void record_lagged_messages(std::string_view device, std::string_view topic, std::uint64_t count);
DeviceStreamTotals device_stream_totals(std::string_view device);

// The sequence step that brings a stream of `native_hz` down to about
// `requested_hz`: the ratio rounded (halves up), at least 1; 1 when the
// requested rate is 0 or not below the native one.
std::uint16_t rate_decimation(std::uint16_t native_hz, std::uint16_t requested_hz) noexcept;

// An unsigned little-endian base-128 number at the start of a payload.
struct LeadingVarint {
  std::uint32_t value = 0;
  std::size_t length = 0;  // bytes it takes, 1 to 5

  bool operator==(const LeadingVarint&) const = default;
};

// At most five bytes, the fifth below 0x10; none for empty input, input that
// ends inside the number, or a fifth byte of 0x10 or more.
std::optional<LeadingVarint> read_leading_varint(std::span<const std::uint8_t> payload) noexcept;

}  // namespace kivo_sdk::stream_stats
