// HandFrame: what every bulk transfer to and from the hand carries. An 8-byte
// header (AA 55 00 A0, the block field 0xA000 | (n << 2) little-endian with
// n = total / 16 - 1, the frame type, 00), the payload, then zero padding to
// the smallest multiple of 16 bytes that leaves at least two zero bytes after
// the payload. No checksum and no sequence number: the transfer is the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"

namespace kivo_hand {

struct HandFrame {
  static constexpr std::uint8_t kTypePdo = 0x11;
  static constexpr std::uint8_t kTypeSdo = 0x21;
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kMaxPayload = 502;
  static constexpr std::size_t kMaxSize = 512;

  // The frame type (offset 6).
  std::uint8_t type = 0;
  // Everything after the header, padding included; a view into the received
  // bytes.
  std::span<const std::uint8_t> payload;

  // Bytes of the frame that carries `payload_len` bytes: 16 × (⌊(len + 9) / 16⌋ + 1).
  static constexpr std::size_t encoded_size(std::size_t payload_len) noexcept {
    return (payload_len + 9) / 16 * 16 + 16;
  }

  // A new frame; TooLong for a payload above kMaxPayload bytes.
  static kivo::Result<std::vector<std::uint8_t>, HandFrameError> encode(std::uint8_t type,
                                                                        std::span<const std::uint8_t> payload);

  // The type and payload of one received transfer, copying nothing. Checks
  // only the length (at least the header) and the two magic bytes; the block
  // field and bytes 2, 3 and 7 are not compared.
  static kivo::Result<HandFrame, HandFrameError> decode(std::span<const std::uint8_t> transfer);
};

}  // namespace kivo_hand
