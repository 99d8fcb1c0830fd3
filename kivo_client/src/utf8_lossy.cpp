/*
 * Turns arbitrary bytes into valid UTF-8 in a single pass, copying well-formed sequences unchanged
 * and putting one U+FFFD in place of each malformed stretch.
 */
#include "kivo_client/utf8_lossy.hpp"

#include <string_view>

namespace kivo_client {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) noexcept { return b >= lo && b <= hi; }

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the range of its second byte.
    std::size_t len = 0;
    // The narrowed ranges refuse overlong forms after E0 and F0, surrogates after ED, and values
    // above U+10FFFF after F4.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (in(b, 0xC2, 0xDF)) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (in(b, 0xF1, 0xF3)) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t k = i + 1;
    bool ok = k < n && in(bytes[k], lo, hi);
    if (ok) {
      ++k;
      while (k < i + len && k < n && in(bytes[k], 0x80, 0xBF)) ++k;
      ok = k == i + len;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    // k stops at the first byte that did not fit, so E2 82 41 yields one U+FFFD and 41 is then
    // read afresh as A.
    i = k;
  }
  return out;
}

}  // namespace kivo_client
