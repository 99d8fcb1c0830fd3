// CRC-32 (the polynomial of zip, gzip and PNG, as zlib computes it).
#pragma once

#include <cstdint>
#include <span>

namespace kivo_formats::digest {

// The CRC-32 of `data`, continuing from `seed` (0 to start, or the CRC of the
// bytes before `data` to extend it): crc32(b, crc32(a)) == crc32(a + b).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t seed = 0) noexcept;

}  // namespace kivo_formats::digest
