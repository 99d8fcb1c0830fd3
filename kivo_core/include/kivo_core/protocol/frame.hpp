// Frames of the native device protocol (USB serial and UDP): an 18-byte
// little-endian header, a payload of at most 1480 bytes and a CRC-16 trailer.
//
//   0  magic 0x57        8  seq u32           16 payload_len u16
//   1  version 0x1?     12  reserved0 u8      18 payload
//   2  msg_type         13  reserved1 u8      18 + payload_len: crc u16
//   3  flags            14  node_id u16
//   4  session_id u32
//
// Also here: the status prefix that opens every response payload, the GET
// response prefix and the fixed SET request prefix. Everything is a value;
// nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_core/status.hpp"

namespace kivo_core::proto {

inline constexpr std::uint8_t kMagic = 0x57;
inline constexpr std::uint8_t kProtocolVersion = 0x10;
inline constexpr std::size_t kHeaderLen = 18;
inline constexpr std::size_t kCrcLen = 2;
inline constexpr std::size_t kFrameOverhead = kHeaderLen + kCrcLen;
// Largest payload a received frame may carry.
inline constexpr std::size_t kMaxPayloadLen = 1480;
// Every frame is encoded into (and decoded from at most) this many bytes.
inline constexpr std::size_t kMaxFrameLen = 1500;
// Payload capacities of the two frame sizes.
inline constexpr std::size_t kFrameCapacity = 1500;
inline constexpr std::size_t kCompactFrameCapacity = 64;
// Header flag bit set in a retransmitted request.
inline constexpr std::uint8_t kFlagRetransmit = 0x01;

// Message types: requests are even, their responses request + 1.
namespace msg {
inline constexpr std::uint8_t kDiscover = 0x00;
inline constexpr std::uint8_t kDiscoverResp = 0x01;
inline constexpr std::uint8_t kHello = 0x02;
inline constexpr std::uint8_t kHelloResp = 0x03;
inline constexpr std::uint8_t kHeartbeat = 0x04;
inline constexpr std::uint8_t kHeartbeatResp = 0x05;
inline constexpr std::uint8_t kDisconnect = 0x06;
inline constexpr std::uint8_t kDisconnectResp = 0x07;
inline constexpr std::uint8_t kNodeTypePage = 0x08;
inline constexpr std::uint8_t kNodeTypePageResp = 0x09;
inline constexpr std::uint8_t kNodeListPage = 0x0A;
inline constexpr std::uint8_t kNodeListPageResp = 0x0B;
inline constexpr std::uint8_t kTimeSync = 0x0C;
inline constexpr std::uint8_t kTimeSyncResp = 0x0D;
inline constexpr std::uint8_t kTimeApply = 0x0E;
inline constexpr std::uint8_t kTimeApplyResp = 0x0F;
inline constexpr std::uint8_t kGet = 0x20;
inline constexpr std::uint8_t kGetResp = 0x21;
inline constexpr std::uint8_t kSet = 0x22;
inline constexpr std::uint8_t kSetResp = 0x23;
inline constexpr std::uint8_t kPub = 0x30;
inline constexpr std::uint8_t kPubResp = 0x31;
inline constexpr std::uint8_t kSub = 0x32;
inline constexpr std::uint8_t kSubResp = 0x33;
inline constexpr std::uint8_t kCancel = 0x34;
inline constexpr std::uint8_t kCancelResp = 0x35;
inline constexpr std::uint8_t kStreamData = 0x50;
inline constexpr std::uint8_t kStreamFragment = 0x51;
}  // namespace msg

struct WireHeader {
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  std::uint16_t node_id = 0;
  std::uint16_t payload_len = 0;
  std::uint8_t magic = kMagic;
  std::uint8_t version = kProtocolVersion;
  std::uint8_t msg_type = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved0 = 0;
  std::uint8_t reserved1 = 0;

  // A fresh header: magic, version 0x10, flags and reserved bytes 0, no payload.
  static constexpr WireHeader make(std::uint8_t msg_type, std::uint32_t session_id, std::uint32_t seq,
                                   std::uint16_t node_id) noexcept {
    WireHeader h;
    h.msg_type = msg_type;
    h.session_id = session_id;
    h.seq = seq;
    h.node_id = node_id;
    return h;
  }

  // Reads the first 18 bytes (the rest is ignored): InsufficientData,
  // InvalidMagic, or UnsupportedVersion when the version's high nibble is not 1.
  static kivo::Result<WireHeader, CodecError> decode(std::span<const std::uint8_t> bytes) noexcept;
  // Writes every field as stored; always 18, or BufferTooSmall.
  kivo::Result<std::size_t, CodecError> encode(std::span<std::uint8_t> out) const noexcept;

  bool operator==(const WireHeader&) const = default;
};

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, not reflected) of `bytes`
// continued from `crc`; table driven.
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF) noexcept;

// Checksum of a whole frame, trailer included: the CRC over everything but
// the trailer followed by two zero bytes (the trailer's content never enters).
// 0 for fewer than 2 bytes.
std::uint16_t frame_crc16(std::span<const std::uint8_t> frame) noexcept;

inline bool packet_crc16_matches(std::span<const std::uint8_t> frame, std::uint16_t received) noexcept {
  return frame_crc16(frame) == received;
}

// Whether `bytes`, whose first 18 bytes decode as `h`, hold the whole frame
// that `h` describes with a matching CRC trailer: none, or InsufficientData,
// PayloadTooLarge (over 1480 bytes) or ChecksumError.
inline std::optional<CodecError> frame_fault(const WireHeader& h, std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = h.payload_len;
  if (bytes.size() < n + kFrameOverhead) return CodecError::InsufficientData;
  if (n > kMaxPayloadLen) return CodecError::PayloadTooLarge;
  const auto received = static_cast<std::uint16_t>(bytes[kHeaderLen + n] | (bytes[kHeaderLen + n + 1] << 8));
  if (!packet_crc16_matches(bytes.first(n + kFrameOverhead), received)) return CodecError::ChecksumError;
  return std::nullopt;
}

// A header plus an inline payload buffer of `Capacity` bytes. Invariant:
// after set_payload, append or encode, header.payload_len is the payload
// length.
template <std::size_t Capacity>
class BasicWireFrame {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  WireHeader header;

  BasicWireFrame() = default;
  explicit BasicWireFrame(const WireHeader& h) noexcept : header(h) { header.payload_len = 0; }

  std::span<const std::uint8_t> payload() const noexcept { return {buf_.data(), len_}; }
  std::size_t payload_size() const noexcept { return len_; }

  // Replaces the payload; PayloadTooLarge leaves it empty.
  kivo::Result<kivo::Unit, CodecError> set_payload(std::span<const std::uint8_t> bytes) noexcept {
    len_ = 0;
    header.payload_len = 0;
    return append(bytes);
  }

  // Appends to the payload; PayloadTooLarge leaves it unchanged.
  kivo::Result<kivo::Unit, CodecError> append(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > Capacity - len_) return kivo::err(CodecError::PayloadTooLarge);
    if (!bytes.empty()) std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    header.payload_len = static_cast<std::uint16_t>(len_);
    return kivo::Unit{};
  }

  // Writes header, payload and CRC trailer; the frame length (payload + 20),
  // or BufferTooSmall when `out` is shorter.
  kivo::Result<std::size_t, CodecError> encode(std::span<std::uint8_t> out) noexcept {
    const std::size_t n = len_;
    if (out.size() < n + kFrameOverhead) return kivo::err(CodecError::BufferTooSmall);
    header.payload_len = static_cast<std::uint16_t>(n);
    (void)header.encode(out);
    if (n != 0) std::memcpy(out.data() + kHeaderLen, buf_.data(), n);
    const std::uint16_t crc = frame_crc16(out.first(n + kFrameOverhead));
    out[kHeaderLen + n] = static_cast<std::uint8_t>(crc);
    out[kHeaderLen + n + 1] = static_cast<std::uint8_t>(crc >> 8);
    return n + kFrameOverhead;
  }

  // Reads one frame from the start of `bytes` (bytes after its trailer are
  // ignored): the header's error, then InsufficientData, PayloadTooLarge
  // (over 1480 bytes) or ChecksumError.
  static kivo::Result<BasicWireFrame, CodecError> decode(std::span<const std::uint8_t> bytes) noexcept
      requires(Capacity >= kMaxPayloadLen) {
    BasicWireFrame f;
    if (auto e = f.decode_from(bytes)) return kivo::err(*e);
    return f;
  }

  // The same as decode(), into this frame; on failure the frame is unchanged.
  kivo::Result<kivo::Unit, CodecError> decode_into(std::span<const std::uint8_t> bytes) noexcept
      requires(Capacity >= kMaxPayloadLen) {
    if (auto e = decode_from(bytes)) return kivo::err(*e);
    return kivo::Unit{};
  }

  bool operator==(const BasicWireFrame& o) const noexcept {
    return header == o.header && len_ == o.len_ && std::memcmp(buf_.data(), o.buf_.data(), len_) == 0;
  }

 private:
  std::optional<CodecError> decode_from(std::span<const std::uint8_t> bytes) noexcept {
    auto h = WireHeader::decode(bytes);
    if (!h) return h.error();
    if (auto fault = frame_fault(*h, bytes)) return fault;
    const std::size_t n = h->payload_len;
    header = *h;
    std::memcpy(buf_.data(), bytes.data() + kHeaderLen, n);
    len_ = n;
    return std::nullopt;
  }

  std::array<std::uint8_t, Capacity> buf_{};
  std::size_t len_ = 0;
};

// Every decoded frame and most request frames.
using WireFrame = BasicWireFrame<kFrameCapacity>;
// The compact request frames of stream control (SUB, PUB, CANCEL).
using CompactWireFrame = BasicWireFrame<kCompactFrameCapacity>;

// ---- response prefixes -----------------------------------------------------

inline constexpr std::size_t kStatusPrefixLen = 3;
inline constexpr std::size_t kGetPrefixLen = 5;

// The three bytes that open every response payload.
struct ResponseStatus {
  std::uint16_t status = 0;
  std::uint8_t protocol_version = 0;
  bool operator==(const ResponseStatus&) const = default;
};

// The five-byte GET response prefix; the value follows at offset 5.
struct GetResponseStatus {
  std::uint16_t status = 0;
  std::uint8_t protocol_version = 0;
  std::uint16_t reserved = 0;  // the u16 at offset 3, not used
  bool operator==(const GetResponseStatus&) const = default;
};

// DeserializeError when the payload is shorter than 3 bytes.
kivo::Result<ResponseStatus, CodecError> parse_response_status(std::span<const std::uint8_t> payload) noexcept;
// None when the payload is shorter than 3 bytes.
std::optional<ResponseStatus> parse_status_prefix(std::span<const std::uint8_t> payload) noexcept;
// None when the payload is shorter than 5 bytes.
std::optional<GetResponseStatus> parse_get_response_status(std::span<const std::uint8_t> payload) noexcept;

constexpr bool status_is_success(std::uint16_t status) noexcept { return status == 0; }

// ---- SET request prefix ------------------------------------------------------

inline constexpr std::size_t kSetPrefixLen = 5;
// Room in which a SET payload (prefix and value) is staged.
inline constexpr std::size_t kSetStagingLen = 2048;

struct SetHeader {
  std::uint8_t version = 1;
  std::uint16_t request_id = 0;
  std::uint16_t resource_id = 0;
  bool operator==(const SetHeader&) const = default;
};

// Writes version, request_id (LE) and resource_id (LE) into the first 5
// bytes of `out`, which must hold at least 5; returns 5.
std::size_t encode_set_header(const SetHeader& prefix, std::span<std::uint8_t> out) noexcept;

}  // namespace kivo_core::proto
