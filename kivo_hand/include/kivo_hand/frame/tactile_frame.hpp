// The tactile glove's frames: requests ('V', host to glove), responses ('W')
// and pressure data frames ('U', 3088 bytes), each starting 0xAA and the kind
// byte, little-endian fields, and a CRC-16/CCITT-FALSE over the bytes from
// the length field up to the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/frame/tactile_data_frame.hpp"
#include "kivo_hand/tactile/wire_status.hpp"

namespace kivo_hand {

inline constexpr std::uint8_t kTactileSync = 0xAA;
inline constexpr std::uint8_t kTactileKindRequest = 'V';
inline constexpr std::uint8_t kTactileKindResponse = 'W';
inline constexpr std::uint8_t kTactileKindData = 'U';

inline constexpr std::size_t kTactileRequestOverhead = 10;
inline constexpr std::size_t kTactileMaxRequestPayload = 500;
inline constexpr std::size_t kTactileResponseMinSize = 11;
inline constexpr std::size_t kTactileResponseMaxSize = 512;
// Requests seen on the incoming stream are skipped when their length field
// lies in this range.
inline constexpr std::size_t kTactileRequestMinSize = 4;
inline constexpr std::size_t kTactileRequestMaxSize = 512;
inline constexpr std::size_t kTactileDataFrameSize = 3088;

inline constexpr std::uint16_t kTactileCmdDeviceInfo = 0x0101;
inline constexpr std::uint16_t kTactileCmdHandedness = 0x0103;
inline constexpr std::uint16_t kTactileCmdDiagnostics = 0x0301;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR.
std::uint16_t tactile_crc16(std::span<const std::uint8_t> bytes) noexcept;

struct TactileResponse {
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;
  std::uint8_t status_byte = 0;
  std::vector<std::uint8_t> payload;
  bool crc_ok = false;

  // The status, or none for a byte that is no known status.
  std::optional<TactileWireStatus> status() const noexcept { return tactile_wire_status_from_u8(status_byte); }
};

// A request frame; a payload over 500 bytes is BadLengthField with the
// payload's length.
kivo::Result<std::vector<std::uint8_t>, TactileFrameError> encode_tactile_request(
    std::uint16_t command, std::uint16_t sequence, std::span<const std::uint8_t> payload);

// A response from its 0xAA on. A CRC mismatch does not fail the decode; it
// leaves crc_ok false.
kivo::Result<TactileResponse, TactileFrameError> decode_tactile_response(std::span<const std::uint8_t> bytes);

// A data frame from its 0xAA on.
kivo::Result<TactileDataFrame, TactileFrameError> decode_tactile_data(std::span<const std::uint8_t> bytes);

}  // namespace kivo_hand
