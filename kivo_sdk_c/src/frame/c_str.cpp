#include "frame/c_str.hpp"

#include <fmt/format.h>

#include <cstring>

#include "frame/call_frame.hpp"

namespace kivo_sdk_c {

std::string Utf8Error::to_string() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The admissible range of the byte after a lead byte; the remaining bytes of
// the sequence are plain continuation bytes.
struct Lead {
  std::uint8_t width;  // 0: not a lead byte
  unsigned char second_min;
  unsigned char second_max;
};

constexpr Lead lead_of(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.width == 0) return Utf8Error{i, 1};
    // The maximal valid prefix of the sequence decides the length reported:
    // a bad byte at position k makes the first k bytes the invalid sequence.
    for (std::uint8_t k = 1; k < lead.width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char c = p[i + k];
      const bool fits = k == 1 ? (c >= lead.second_min && c <= lead.second_max) : is_continuation(c);
      if (!fits) return Utf8Error{i, k};
    }
    i += lead.width;
  }
  return std::nullopt;
}

kivo::Result<std::string_view, std::int32_t> c_str_arg(const char* s) {
  if (s == nullptr) return kivo::err(fail(kErrInvalidArg, "null string pointer"));
  const std::string_view text(s, std::strlen(s));
  if (const auto bad = check_utf8(text)) {
    return kivo::err(fail(kErrInvalidArg, fmt::format("invalid UTF-8 in C string: {}", bad->to_string())));
  }
  return text;
}

}  // namespace kivo_sdk_c
