// CRC-32 (the polynomial of zip, gzip and PNG, as zlib computes it).
#pragma once

#include <cstdint>
#include <span>

namespace kivo_formats::digest {

// The CRC-32 of `data`, continuing from `seed` (0 to start, or the CRC of the
// bytes before `data` to extend it): crc32(b, crc32(a)) == crc32(a + b).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t seed = 0) noexcept;

// The CRC-32 of a + b from crc32(a), crc32(b) and the length of b, without
// reading either again.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept;

}  // namespace kivo_formats::digest
