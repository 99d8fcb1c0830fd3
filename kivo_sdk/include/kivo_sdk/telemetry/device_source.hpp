// Device-side telemetry, the part that needs no device: the reporting
// switch, whether a connection is still live, and the reassembly of a
// device's 32-byte event sub-records into events with what becomes of each
// (reported as "status.device_selftest", or only logged). The tasks that
// read a device live in device_telemetry/. Log target
// "kivo_sdk::telemetry::device_source".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::telemetry {

inline constexpr std::string_view kDeviceTarget = log_target::kDeviceTelemetryTarget;

// Device events go to the cloud unless KIVO_DEVICE_TELEMETRY_DISABLE is set
// (read at each call). KIVO_DEVICE_TELEMETRY_FORCE is read too and changes
// nothing: the default is on already.
bool reporting_enabled();

// The connection context of `serial` exists, has connection number `n` and
// is not closed.
bool session_live(std::string_view serial, std::uint64_t n);

using kivo_core::schemas::SubRecord;

// Event id -> length of its assembled payload in bytes.
using EventLengths = std::map<std::uint16_t, std::size_t>;
const EventLengths& event_lengths();

// The id of the fault-edge event, which reaches the cloud through the
// fault-code frames, never as an event.
inline constexpr std::uint16_t kFaultEdgeEvent = 0x0001;

// Flag bits of a sub-record.
inline constexpr std::uint8_t kFlagContinuation = 1u << 0;
inline constexpr std::uint8_t kFlagLocalOnly = 1u << 2;
inline constexpr std::uint8_t kFlagImportant = 1u << 3;

struct DropCounts {
  std::uint32_t orphan_continuation = 0;
  std::uint32_t seq_gap = 0;
  std::uint32_t replaced_incomplete = 0;
  std::uint32_t unknown_event = 0;
  std::uint32_t lagged_partial = 0;
  bool operator==(const DropCounts&) const = default;
};

// "DropCounts { orphan_continuation: 0, seq_gap: 0, ... }"
std::string debug_text(const DropCounts& d);

struct AssembledEvent {
  std::vector<std::uint8_t> payload;  // exactly the table's length
  std::uint64_t ts_ms = 0;            // this and the rest: of the event's first record
  std::uint32_t active_min = 0;
  std::uint16_t event_id = 0;
  std::uint8_t node_id = 0;
  std::uint8_t seq = 0;
  bool local_only = false;
  bool important = false;
};

// Puts events together from their sub-records, one partial event per
// (node, event id); what it has to drop it counts.
class SubRecordReassembler {
 public:
  explicit SubRecordReassembler(EventLengths lengths = event_lengths());

  // The event this record completes, if any.
  std::optional<AssembledEvent> push(const SubRecord& record);
  // Drops every partial event.
  void clear_partial();

  std::size_t partial_slots() const noexcept { return slots_.size(); }
  const DropCounts& drops() const noexcept { return drops_; }
  DropCounts& drops() noexcept { return drops_; }

 private:
  struct Slot {
    std::vector<std::uint8_t> buffer;
    SubRecord first;
    std::uint8_t last_seq = 0;
  };
  EventLengths lengths_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, Slot> slots_;
  DropCounts drops_;
};

// The record an event is reported with; `occurred_at_ms` is absent for a
// record written before the device clock was synchronised.
DeviceSelftest selftest_record(const AssembledEvent& event);

// Reports `event` for `serial` as "status.device_selftest" when `reporting`
// and the event is not local-only (a fault edge is neither reported nor
// logged); otherwise writes its debug line. True when reported.
bool report_event(const AssembledEvent& event, std::string_view serial, bool reporting);

// One event task's handling of the device's event stream.
class EventStream {
 public:
  explicit EventStream(std::string serial) : serial_(std::move(serial)) {}

  // One message: a postcard byte sequence holding whole sub-records; a
  // packet that is not is dropped with its warning.
  void on_packet(std::span<const std::uint8_t> payload);
  // The stream lost `lost` messages: the partial events are dropped.
  void on_lag(std::uint64_t lost);
  // The end-of-stream line.
  void on_end() const;

  std::uint64_t received() const noexcept { return received_; }
  std::uint64_t reported() const noexcept { return reported_; }
  const SubRecordReassembler& reassembler() const noexcept { return reassembler_; }

 private:
  std::string serial_;
  SubRecordReassembler reassembler_;
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace kivo_sdk::telemetry
