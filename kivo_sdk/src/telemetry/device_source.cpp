/*
 * Turns the event packets of a device into self-test reports. EventStream::on_packet removes the
 * outer postcard layer, splits the bytes into fixed-size sub-records and feeds them in order to
 * the reassembler, which joins the pieces until an event has its full length. report_event then
 * decides whether a finished event is emitted or just logged. Partial events survive from one
 * packet to the next, so on_lag has to clear them when packets were lost.
 */
#include "kivo_sdk/telemetry/device_source.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/config.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::telemetry {

bool reporting_enabled() {
  (void)env_flag("KIVO_DEVICE_TELEMETRY_FORCE");  // on by default already; it never overrides DISABLE
  return !env_flag("KIVO_DEVICE_TELEMETRY_DISABLE");
}

// True only while the registry entry is still connection n and open. After a reconnect the serial
// has a new number, so work left over from the earlier connection gets false.
bool session_live(std::string_view serial, std::uint64_t n) {
  const auto ctx = context::device_context(serial);
  return ctx && ctx->connection_number == n && !ctx->closed;
}

const EventLengths& event_lengths() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto* lengths = new EventLengths{{0x0001, 12}, {0xFF01, 12}, {0xFF02, 12}, {0xFF03, 20}, {0xFF04, 28}};
  return *lengths;
}

std::string debug_text(const DropCounts& d) {
  return fmt::format(
      "DropCounts {{ orphan_continuation: {}, seq_gap: {}, replaced_incomplete: {}, unknown_event: {}, "
      "lagged_partial: {} }}",
      d.orphan_continuation, d.seq_gap, d.replaced_incomplete, d.unknown_event, d.lagged_partial);
}

SubRecordReassembler::SubRecordReassembler(EventLengths lengths) : lengths_(std::move(lengths)) {}

std::optional<AssembledEvent> SubRecordReassembler::push(const SubRecord& record) {
  const auto length = lengths_.find(record.event_id);
  if (length == lengths_.end()) {
    ++drops_.unknown_event;
    return std::nullopt;
  }
  // Pieces are collected per node and event id, so events from two nodes, or two ids from one
  // node, may interleave without mixing.
  const std::pair<std::uint8_t, std::uint16_t> key{record.node_id, record.event_id};
  auto slot = slots_.find(key);
  if ((record.flags & kFlagContinuation) == 0) {
    // A new first piece while the slot is still open means the earlier event will not be
    // completed, so it is discarded and counted.
    if (slot != slots_.end()) {
      slots_.erase(slot);
      ++drops_.replaced_incomplete;
    }
    // The whole first record is kept because the finished event takes its timestamp, sequence
    // number and flags from it, not from later pieces.
    Slot fresh{std::vector<std::uint8_t>(record.payload.begin(), record.payload.end()), record, record.seq};
    slot = slots_.emplace(key, std::move(fresh)).first;
  } else {
    if (slot == slots_.end()) {
      ++drops_.orphan_continuation;
      return std::nullopt;
    }
    // The sum is an int, so the cast back to 8 bits is what lets 255 be followed by 0: 255 + 1 =
    // 256 becomes 0.
    if (record.seq != static_cast<std::uint8_t>(slot->second.last_seq + 1)) {
      ++drops_.seq_gap;
      // With the slot gone, further pieces of this event count as orphan_continuation until a new
      // first piece arrives.
      slots_.erase(slot);
      return std::nullopt;
    }
    slot->second.buffer.insert(slot->second.buffer.end(), record.payload.begin(), record.payload.end());
    slot->second.last_seq = record.seq;
  }
  if (slot->second.buffer.size() < length->second) return std::nullopt;
  // Moved out before the erase, which destroys the slot and makes the iterator unusable.
  Slot done = std::move(slot->second);
  slots_.erase(slot);
  // Records can overshoot the event's length. If it is 20 and two pieces bring 12 bytes each, the
  // buffer holds 24 and the last 4 are cut.
  done.buffer.resize(length->second);  // the last record's padding
  AssembledEvent event;
  event.payload = std::move(done.buffer);
  event.ts_ms = done.first.ts_ms;
  event.active_min = done.first.active_min;
  event.event_id = done.first.event_id;
  event.node_id = done.first.node_id;
  event.seq = done.first.seq;
  event.local_only = (done.first.flags & kFlagLocalOnly) != 0;
  event.important = (done.first.flags & kFlagImportant) != 0;
  return event;
}

void SubRecordReassembler::clear_partial() { slots_.clear(); }

DeviceSelftest selftest_record(const AssembledEvent& event) {
  DeviceSelftest selftest;
  selftest.event_id = event.event_id;
  selftest.node_id = event.node_id;
  selftest.active_min = event.active_min;
  // An unsynced clock leaves the field unset, which is later written to JSON as null, not as a
  // misleading time.
  if (event.ts_ms != SubRecord::TS_UNSYNCED) selftest.occurred_at_ms = event.ts_ms;
  selftest.data_len = static_cast<std::uint32_t>(event.payload.size());
  selftest.important = event.important;
  return selftest;
}

bool report_event(const AssembledEvent& event, std::string_view serial, bool reporting) {
  if (reporting && !event.local_only) {
    // This event id is not emitted from here, and the early return also skips the log line below.
    // Returning false keeps it out of the reported count.
    if (event.event_id == kFaultEdgeEvent) return false;
    emit_device_selftest(selftest_record(event), serial);
    return true;
  }
  KIVO_DEBUG(kDeviceTarget, "[telemetry] 设备事件不上报 node={} id=0x{:04X} seq={} {} 字节 重要={} 合成={}",
             event.node_id, event.event_id, event.seq, event.payload.size(), event.important, event.local_only);
  return false;
}

void EventStream::on_packet(std::span<const std::uint8_t> payload) {
  // The decoder checks the length prefix against the bytes present before
  // it allocates.
  auto bytes = kivo_core::codec::decode_postcard<std::vector<std::uint8_t>>(payload);
  if (!bytes) {
    KIVO_WARN(kDeviceTarget, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃");
    return;
  }
  auto records = SubRecord::parse_list(*bytes);
  if (!records) {
    KIVO_WARN(kDeviceTarget, "[telemetry] 设备埋点事件流一包 {} 字节, 不是 {} 的整数倍, 整包丢弃", bytes->size(),
              SubRecord::kWireSize);
    return;
  }
  for (const SubRecord& record : *records) {
    // push yields an event only on the record that completes one. The reporting flag is read again
    // for each finished event, so it is not fixed at the start of the stream.
    auto event = reassembler_.push(record);
    if (event && report_event(*event, serial_, reporting_enabled())) ++reported_;
  }
  received_ += records->size();
}

void EventStream::on_lag(std::uint64_t lost) {
  const std::size_t k = reassembler_.partial_slots();
  reassembler_.clear_partial();
  auto& lagged = reassembler_.drops().lagged_partial;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Adds without overflow by comparing against the room that is left. With lagged at kMax - 2 and
  // k = 5, the sum would wrap, so the counter stops at kMax.
  lagged = k >= kMax - lagged ? kMax : lagged + static_cast<std::uint32_t>(k);
  KIVO_WARN(kDeviceTarget, "[telemetry] 埋点事件流落后丢 {} 包, 清掉 {} 个未凑满的槽后继续", lost, k);
}

void EventStream::on_end() const {
  KIVO_DEBUG(kDeviceTarget, "[telemetry] 设备埋点流结束, 收 {} 条报 {} 条 丢 {}", received_, reported_,
             debug_text(reassembler_.drops()));
}

}  // namespace kivo_sdk::telemetry
