/*
 * Computes and joins CRC-32 checksums through zlib; a result can be passed back as the seed to
 * continue over the next bytes.
 */
#include "kivo_formats/digest/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace kivo_formats::digest {

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t seed) noexcept {
  // zlib takes the length as uInt; feed longer spans in pieces.
  uLong crc = seed;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // An empty span skips the loop and returns the seed unchanged, where zlib would answer 0 for a
  // null pointer.
  while (left > 0) {
    // A 3 GiB span goes in as three pieces of 1 GiB.
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// crc_b must have been computed from seed 0, and length_b is the second piece's byte count.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept {
  return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

}  // namespace kivo_formats::digest
