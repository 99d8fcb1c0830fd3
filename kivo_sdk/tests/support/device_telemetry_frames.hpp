// Device telemetry traffic for tests: fault-code frames as the device sends
// them on `hms_codes`, sub-records in their 32-byte wire layout, and event
// packets (a postcard byte sequence of whole sub-records) as sent on
// `telemetry/events`. Hex of either goes to the emulator's `emit PATH HEX`.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::testing {

using Bytes = std::vector<std::uint8_t>;

struct HmsFrameSpec {
  std::uint32_t power_on_total_s = 0;
  std::uint32_t power_on_s = 0;
  std::uint32_t fault_free_sec = 0;
  bool fault_rising = false;
  std::uint32_t last_fall_s = 0;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> codes;  // (component id, code)
};

inline Bytes hms_codes_frame(const HmsFrameSpec& s) {
  kivo_core::schemas::HmsCodesFrame f{};
  f.power_on_total_s = s.power_on_total_s;
  f.power_on_s = s.power_on_s;
  f.fault_free_sec = s.fault_free_sec;
  f.fault_rising = s.fault_rising;
  f.last_fall_s = s.last_fall_s;
  for (const auto& [id, code] : s.codes) f.codes.push_back({id, code});
  return kivo_core::codec::encode_postcard(f);
}

inline kivo_core::schemas::SubRecord sub_record(std::uint16_t event_id, std::uint8_t seq, std::uint8_t flags,
                                                std::uint8_t node_id = 0, std::uint8_t fill = 0,
                                                std::uint64_t ts_ms = 1000, std::uint32_t active_min = 5) {
  kivo_core::schemas::SubRecord r{};
  r.ts_ms = ts_ms;
  r.node_id = node_id;
  r.active_min = active_min;
  r.event_id = event_id;
  r.seq = seq;
  r.flags = flags;
  for (std::size_t i = 0; i < r.payload.size(); ++i) r.payload[i] = static_cast<std::uint8_t>(fill + i);
  return r;
}

// The 32-byte wire layout: ts_ms at 0, node_id at 8, padding 9..11,
// active_min at 12, event_id at 16, seq at 18, flags at 19, payload at 20.
inline Bytes sub_record_wire(const kivo_core::schemas::SubRecord& r) {
  Bytes b(kivo_core::schemas::SubRecord::kWireSize, 0);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(r.ts_ms >> (8 * i));
  b[8] = r.node_id;
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(r.active_min >> (8 * i));
  b[16] = static_cast<std::uint8_t>(r.event_id);
  b[17] = static_cast<std::uint8_t>(r.event_id >> 8);
  b[18] = r.seq;
  b[19] = r.flags;
  for (std::size_t i = 0; i < r.payload.size(); ++i) b[20 + i] = r.payload[i];
  return b;
}

// The postcard byte sequence around `content`.
inline Bytes event_packet_bytes(const Bytes& content) { return kivo_core::codec::encode_postcard(content); }

inline Bytes event_packet(const std::vector<kivo_core::schemas::SubRecord>& records) {
  Bytes content;
  for (const auto& r : records) {
    const Bytes w = sub_record_wire(r);
    content.insert(content.end(), w.begin(), w.end());
  }
  return event_packet_bytes(content);
}

}  // namespace kivo_sdk::testing
