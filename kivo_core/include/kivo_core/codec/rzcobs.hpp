// Reverse zero-compressed COBS, the framing of device-log records. Encoded
// data is read from its end; each code byte either marks which of the next
// seven bytes are zeros (0x01..0x7f), or announces a run of n + 7 non-zero
// bytes followed by a zero (0x80..0xfe), or 134 non-zero bytes (0xff). A zero
// byte never occurs in encoded data. Decoded data may end in padding zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo_core::codec {

std::vector<std::uint8_t> rzcobs_encode(std::span<const std::uint8_t> data);
// Nothing for malformed data (a zero byte, or a code that needs more bytes
// than there are).
std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> data);

}  // namespace kivo_core::codec
