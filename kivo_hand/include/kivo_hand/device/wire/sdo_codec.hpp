// The SDO entries of an SDO frame's payload. Requests (host to hand): read
// 30 II ii ss, write <control> II ii ss <value>. Replies (hand to host):
// <control> II ii ss [value or error code]. The index is big-endian, values
// and error codes little-endian; entries follow each other without separator
// and a control byte 00 (the frame's padding) ends the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"

namespace kivo_hand {

// The control bytes of one value width, in SdoWidth order.
struct SdoWidthCodes {
  std::uint8_t write;    // write request
  std::uint8_t read_ok;  // ReadOk reply
};
inline constexpr std::array<SdoWidthCodes, 4> kSdoWidthCodes = {
    {{0x20, 0x35}, {0x22, 0x37}, {0x24, 0x39}, {0x28, 0x3D}}};
inline constexpr std::uint8_t kSdoReadControl = 0x30;
inline constexpr std::uint8_t kSdoWriteOkControl = 0x21;
inline constexpr std::uint8_t kSdoWriteErrControl = 0x23;
inline constexpr std::uint8_t kSdoReadErrControl = 0x33;
inline constexpr std::uint8_t kSdoEndControl = 0x00;

// Bytes of an entry's head: control, index (2), sub-index.
inline constexpr std::size_t kSdoEntryHead = 4;
// The longest request entry, a U64 write.
inline constexpr std::size_t kSdoMaxRequestEntry = kSdoEntryHead + 8;

// One request entry, 4 to 12 bytes.
struct SdoRequestEntry {
  std::array<std::uint8_t, kSdoMaxRequestEntry> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};

// 30 II ii ss.
SdoRequestEntry sdo_read_request(SdoKey key) noexcept;
// 20/22/24/28 II ii ss and the value's 1, 2, 4 or 8 bytes.
SdoRequestEntry sdo_write_request(SdoKey key, SdoValue value) noexcept;

// The replies of a payload in order, up to the first control byte 00 or the
// payload's end. An unknown control byte or an entry that runs past the end
// fails the whole payload: nothing of it is returned.
kivo::Result<std::vector<SdoReply>, SdoEntryError> parse_sdo_replies(std::span<const std::uint8_t> payload);

}  // namespace kivo_hand
