/*
 * Computes the CRC-16 of frames and converts their header and short prefixes between bytes and
 * structs. The CRC tables are built at compile time; crc16_ccitt goes through them in blocks of
 * eight and leaves the remainder to crc_byte. Multi-byte fields go through the load and store
 * helpers, which work by shifts, so the result does not depend on the host's byte order or on
 * alignment.
 */
#include "kivo_core/protocol/frame.hpp"

namespace kivo_core::proto {
namespace {

// kCrcTables[0] is the classic 256-entry table (most significant bit first);
// kCrcTables[k][b] is the register after byte b followed by k zero bytes,
// which lets the main loop take eight bytes per step.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    // The byte enters at the top of the register, and 0x1021 is mixed in whenever a set bit is
    // shifted out. For b = 1, seven shifts turn 0x0100 into 0x8000 and the eighth leaves 0x1021.
    auto c = static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint16_t p = t[k - 1][b];
      // Feeds one more zero byte into the previous table's register, so table k - 1 must be
      // complete first. For k = 1, b = 1: p is 0x1021, and 0x2100 ^ t[0][0x10] (0x1231) gives
      // 0x3331.
      t[k][b] = static_cast<std::uint16_t>((p << 8) ^ t[0][p >> 8]);
    }
  }
  return t;
}
constexpr auto kCrcTables = make_crc_tables();

constexpr std::uint16_t crc_byte(std::uint16_t crc, std::uint8_t b) noexcept {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrcTables[0][(crc >> 8) ^ b]);
}

// Pins the polynomial and the bit order: a mirrored table would fail to compile here.
static_assert(kCrcTables[0][1] == 0x1021);

std::uint16_t load_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
  // would run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void store_le16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = kCrcTables;
  while (n >= 8) {
    // The table number is the count of bytes that follow in the block: seven after p[0], none
    // after p[7]. The old register is 16 bits wide, so it touches only the first two bytes.
    crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                     t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- != 0) crc = crc_byte(crc, *p++);
  return crc;
}

// The stored trailer is left out of the sum, so the result is the same before and after it is
// filled in. A frame too short for a trailer gives 0, which can also be a real CRC, so callers who
// need to tell them apart check the length.
std::uint16_t frame_crc16(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < kCrcLen) return 0;
  std::uint16_t crc = crc16_ccitt(frame.first(frame.size() - kCrcLen));
  // The trailer slot counts as two zero bytes.
  crc = crc_byte(crc, 0);
  return crc_byte(crc, 0);
}

kivo::Result<WireHeader, CodecError> WireHeader::decode(std::span<const std::uint8_t> b) noexcept {
  // Comes first because the reads below reach b[17].
  if (b.size() < kHeaderLen) return kivo::err(CodecError::InsufficientData);
  if (b[0] != kMagic) return kivo::err(CodecError::InvalidMagic);
  // Only the high half is compared: 0x10 to 0x1F pass, and the low half is kept in version for the
  // caller.
  if ((b[1] & 0xF0) != 0x10) return kivo::err(CodecError::UnsupportedVersion);
  WireHeader h;
  h.magic = b[0];
  h.version = b[1];
  h.msg_type = b[2];
  h.flags = b[3];
  h.session_id = load_le32(&b[4]);
  h.seq = load_le32(&b[8]);
  h.reserved0 = b[12];
  h.reserved1 = b[13];
  h.node_id = load_le16(&b[14]);
  // Taken as the sender stated it; comparing it with the bytes at hand is left to the caller.
  h.payload_len = load_le16(&b[16]);
  return h;
}

// Mirrors decode's offsets, so a change to one needs the other. Fields are written as they stand,
// magic and version included.
kivo::Result<std::size_t, CodecError> WireHeader::encode(std::span<std::uint8_t> out) const noexcept {
  if (out.size() < kHeaderLen) return kivo::err(CodecError::BufferTooSmall);
  out[0] = magic;
  out[1] = version;
  out[2] = msg_type;
  out[3] = flags;
  store_le32(&out[4], session_id);
  store_le32(&out[8], seq);
  out[12] = reserved0;
  out[13] = reserved1;
  store_le16(&out[14], node_id);
  store_le16(&out[16], payload_len);
  return kHeaderLen;
}

// Same reading as parse_status_prefix, with a short payload reported as an error instead of an
// empty optional.
kivo::Result<ResponseStatus, CodecError> parse_response_status(std::span<const std::uint8_t> payload) noexcept {
  if (auto s = parse_status_prefix(payload)) return *s;
  return kivo::err(CodecError::DeserializeError);
}

std::optional<ResponseStatus> parse_status_prefix(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < kStatusPrefixLen) return std::nullopt;
  // The bytes E8 03 05 give 1000 and 5.
  return ResponseStatus{load_le16(&payload[0]), payload[2]};
}

std::optional<GetResponseStatus> parse_get_response_status(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < kGetPrefixLen) return std::nullopt;
  return GetResponseStatus{load_le16(&payload[0]), payload[2], load_le16(&payload[3])};
}

// Fills out[0] to out[4] unchecked; the caller provides the space.
std::size_t encode_set_header(const SetHeader& prefix, std::span<std::uint8_t> out) noexcept {
  out[0] = prefix.version;
  store_le16(&out[1], prefix.request_id);
  store_le16(&out[3], prefix.resource_id);
  return kSetPrefixLen;
}

}  // namespace kivo_core::proto
