// Byte strings written as hex in tests: "07 ac 02" (spaces optional, either
// case) to bytes and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/text/hex.hpp"

namespace kivo_testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    const int d = kivo_core::text::hex_digit_value(c);
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// Bytes as hex digits, two per byte, no spaces: "07ac02".
inline std::string to_hex(std::span<const std::uint8_t> bytes) { return kivo_core::text::to_hex(bytes); }

inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kivo_testing
