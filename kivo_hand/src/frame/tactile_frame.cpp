/*
 * Builds tactile requests and parses responses and data frames, all with little-endian fields and
 * a trailing CRC-16. The CRC leaves out the two leading bytes and itself, so it also protects the
 * length field. Both decoders check the available size before they read the length, then cut the
 * input to one frame so that surplus bytes stay out of the CRC. A bad CRC rejects a data frame,
 * while a response is still returned with crc_ok false.
 */
#include "kivo_hand/frame/tactile_frame.hpp"

#include <bit>
#include <cstring>

namespace kivo_hand {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Slice-by-8 tables: kCrcTables[k][b] is what byte b followed by k zero
// bytes adds to the register.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[0][i] = c;
  }
  // Each table carries the previous one through one more zero byte. For i = 1, t[0] holds 0x1021,
  // so t[1] gets 0x2100 ^ t[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();

// The CRC stored at `total - 2` against the one over bytes 2 .. total - 2.
bool crc_matches(std::span<const std::uint8_t> frame) {
  // The frame must hold at least 4 bytes, or total - 4 wraps around; both decoders check the
  // length before they call this.
  const std::size_t total = frame.size();
  return tactile_crc16(frame.subspan(2, total - 4)) == le16(frame, total - 2);
}

}  // namespace

std::uint16_t tactile_crc16(std::span<const std::uint8_t> bytes) noexcept {
  const auto& t = kCrcTables;
  std::uint16_t crc = 0xFFFF;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The 16-bit register overlaps just the first two bytes of the block. Each byte uses the table
    // for the number of bytes behind it, so p[0] takes t[7] and p[7] takes t[0]. Eight bytes shift
    // the old register out completely, hence no crc << 8 term here.
    crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                     t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  // The last 0 to 7 bytes go one at a time; empty input leaves 0xFFFF.
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
  return crc;
}

kivo::Result<std::vector<std::uint8_t>, TactileFrameError> encode_tactile_request(
    std::uint16_t command, std::uint16_t sequence, std::span<const std::uint8_t> payload) {
  if (payload.size() > kTactileMaxRequestPayload) {
    return kivo::err(TactileFrameError(TactileFrameError::BadLengthField{static_cast<std::uint16_t>(payload.size())}));
  }
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kTactileRequestOverhead);
  out.push_back(kTactileSync);
  out.push_back(kTactileKindRequest);
  put16(out, static_cast<std::uint16_t>(payload.size() + kTactileRequestOverhead));
  put16(out, command);
  put16(out, sequence);
  out.insert(out.end(), payload.begin(), payload.end());
  // This has to come last, as the CRC covers the length, command, sequence and payload already in
  // the buffer.
  put16(out, tactile_crc16(std::span<const std::uint8_t>(out).subspan(2)));
  return out;
}

kivo::Result<TactileResponse, TactileFrameError> decode_tactile_response(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTactileResponseMinSize) {
    return kivo::err(TactileFrameError(TactileFrameError::FrameTruncated{bytes.size()}));
  }
  const std::uint16_t total = le16(bytes, 2);
  if (total < kTactileResponseMinSize || total > kTactileResponseMaxSize) {
    return kivo::err(TactileFrameError(TactileFrameError::BadLengthField{total}));
  }
  // The minimum size may be there while the frame itself is still incomplete, for example 20 bytes
  // received of a declared 30.
  if (bytes.size() < total) return kivo::err(TactileFrameError(TactileFrameError::FrameTruncated{bytes.size()}));
  const auto frame = bytes.first(total);
  TactileResponse r;
  r.command = le16(frame, 4);
  r.sequence = le16(frame, 6);
  r.status_byte = frame[8];
  // The payload lies between the 9 leading bytes and the 2 CRC bytes, so a total of 16 leaves 5
  // bytes.
  r.payload.assign(frame.begin() + 9, frame.end() - 2);
  r.crc_ok = crc_matches(frame);
  return r;
}

kivo::Result<TactileDataFrame, TactileFrameError> decode_tactile_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTactileDataFrameSize) {
    return kivo::err(TactileFrameError(TactileFrameError::FrameTruncated{bytes.size()}));
  }
  const std::uint16_t total = le16(bytes, 2);
  if (total != kTactileDataFrameSize) return kivo::err(TactileFrameError(TactileFrameError::BadLengthField{total}));
  const auto frame = bytes.first(kTactileDataFrameSize);
  if (!crc_matches(frame)) return kivo::err(TactileFrameError(TactileFrameError::CrcMismatch{}));
  TactileDataFrame f;
  f.handedness = frame[4];
  // The floats are copied as raw bytes without swapping, which gives the right values just on a
  // little-endian host.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(f.pressures.data(), frame.data() + 8, kTactilePressureCount * sizeof(float));
  f.sequence = le16(frame, 3080);
  f.timestamp_ms = le32(frame, 3082);
  return f;
}

}  // namespace kivo_hand
