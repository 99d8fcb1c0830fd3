/*
 * Formats bytes as a bracketed list of two-digit lowercase hex: 0x0A and 0xFF give [0a, ff], and
 * no bytes give [].
 */
#include "kivo_hand/device/wire/hex_dump.hpp"

#include <fmt/format.h>

namespace kivo_hand {

std::string hex_dump(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 4);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kivo_hand
