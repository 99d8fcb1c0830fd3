// Trimming of white space from both ends of a text: ASCII white space (the
// characters of isspace in the C locale), or Unicode white space (the
// White_Space property) of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo_core::text {

constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr bool is_ascii_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim_ascii_white_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace detail {

// The code point of a UTF-8 sequence of `len` bytes at `p`, or U+FFFD (no
// white space) when its continuation bytes are not; enough to tell white
// space, which has no overlong or surrogate form to mistake.
inline char32_t decode_utf8(const unsigned char* p, std::size_t len) noexcept {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

inline std::size_t utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace detail

inline std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    const std::size_t len = detail::utf8_length(data[begin]);
    if (len == 0 || begin + len > end || !is_unicode_white_space(detail::decode_utf8(data + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (data[lead] & 0xC0) == 0x80) --lead;
    const std::size_t len = detail::utf8_length(data[lead]);
    if (len != end - lead || !is_unicode_white_space(detail::decode_utf8(data + lead, len))) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kivo_core::text
