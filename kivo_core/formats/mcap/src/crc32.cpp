/*
 * Feeds zlib's crc32 in pieces no longer than uInt can count, carrying the running value between
 * them; empty input returns `crc` unchanged.
 */
#include "crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kivo_mcap::detail {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  uLong c = crc;
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    c = ::crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace kivo_mcap::detail
