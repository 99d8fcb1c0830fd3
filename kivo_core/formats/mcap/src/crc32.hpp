// CRC-32 (ISO-HDLC, the one of zlib and MCAP), computed by zlib.
#pragma once

#include <cstdint>
#include <span>

namespace kivo_mcap::detail {

// Continues `crc` (0 to start) over `bytes`.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace kivo_mcap::detail
