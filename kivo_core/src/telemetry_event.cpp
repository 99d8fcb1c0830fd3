// Readers of the fixed 32-byte little-endian layout of a telemetry event
// record.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kivo_core/schemas/records.hpp"

namespace kivo_core::schemas {
namespace {

// Needs offset + sizeof(T) bytes; the caller checks this. The bytes 2C 01 read as a 16-bit value
// give 0x012C, or 300.
template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  }
  return value;
}

}  // namespace

// Needs at least one full record; bytes after it are ignored, so only parse_list is strict about
// the length.
std::optional<SubRecord> SubRecord::from_le_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kWireSize) return std::nullopt;
  SubRecord r;
  r.ts_ms = read_le<u64>(bytes, 0);
  r.node_id = bytes[8];
  // Bytes 9..11 are alignment padding.
  r.active_min = read_le<u32>(bytes, 12);
  r.event_id = read_le<u16>(bytes, 16);
  r.seq = bytes[18];
  r.flags = bytes[19];
  // The size check covers this copy only while 20 plus the payload's size stays within kWireSize.
  std::copy_n(bytes.begin() + 20, r.payload.size(), r.payload.begin());
  return r;
}

// All or nothing: 64 bytes give two records, while 40 bytes give nullopt rather than one record
// and a remainder. Empty input is refused too, so a returned list has at least one record.
std::optional<std::vector<SubRecord>> SubRecord::parse_list(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % kWireSize != 0) return std::nullopt;
  std::vector<SubRecord> records;
  records.reserve(bytes.size() / kWireSize);
  for (std::size_t off = 0; off < bytes.size(); off += kWireSize) {
    // Every full piece decodes.
    records.push_back(*from_le_bytes(bytes.subspan(off, kWireSize)));
  }
  return records;
}

}  // namespace kivo_core::schemas
