/*
 * Validates, repairs and writes UTF-8. utf8_error finds the first bad sequence and says how much
 * of it to skip; utf8_lossy calls it repeatedly, copying the good stretch and putting one U+FFFD
 * in place of each bad one.
 */
#include "kivo_core/text/utf8.hpp"

#include <cstring>

namespace kivo_core::text {

// An error without a length means the input ended inside a sequence that was valid so far, so more
// bytes could complete it: E2 82 gives position 0 and no length.
std::optional<Utf8Error> utf8_error(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t* const begin = p;
  const std::uint8_t* const end = p + n;
  while (p != end) {
    // ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask holds the top bit of each byte, so the test works in either byte order. After the
      // break, ASCII bytes ahead of the non-ASCII one are taken singly below.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const auto at = static_cast<std::size_t>(p - begin);
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;       // no overlong forms
      else if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;       // no overlong forms
      else if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return Utf8Error{at, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (p + k == end) return Utf8Error{at, std::nullopt};
      const std::uint8_t b = p[k];
      const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
      // k counts the bytes that did fit; the offending one is left out, as it may start a new
      // character. In E2 82 41 the length is 2, and 41 is read again as "A".
      if (!fits) return Utf8Error{at, static_cast<std::uint8_t>(k)};
    }
    p += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const auto bad = utf8_error(p, n);
    const std::size_t good = bad ? bad->valid_up_to : n;
    out.append(reinterpret_cast<const char*>(p), good);
    if (!bad) break;
    out += "\xEF\xBF\xBD";  // U+FFFD
    // With no length, the cut-off tail is skipped whole and the loop ends. For 61 E2 82 41, good
    // is 1 and the length 2, so skip is 3 and "A" remains for the next round.
    const std::size_t skip = good + bad->error_len.value_or(n - good);
    p += skip;
    n -= skip;
  }
  return out;
}

// Expects a Unicode scalar value and does not check it. 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace kivo_core::text
