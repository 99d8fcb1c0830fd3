// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. The one check every layer uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo_core::text {

// Where and how bytes stop being UTF-8: the first bad sequence starts at
// `valid_up_to`; `error_len` is the length of the invalid sequence (1 to 3
// bytes: a bad byte at position k of a sequence makes its first k bytes the
// invalid one), or none when the bytes end inside a sequence that could still
// have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  bool operator==(const Utf8Error&) const = default;
};

// None when the bytes are well-formed UTF-8.
std::optional<Utf8Error> utf8_error(const std::uint8_t* p, std::size_t n) noexcept;
inline std::optional<Utf8Error> utf8_error(std::string_view s) noexcept {
  return utf8_error(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept { return !utf8_error(p, n).has_value(); }
inline bool valid_utf8(std::string_view s) noexcept { return !utf8_error(s).has_value(); }

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD: the longest
// prefix of a sequence that could have begun a character is one invalid
// sequence, as is a bytes' end inside a sequence.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Whether UTF-8 text holds a control character: U+0000-U+001F, U+007F or
// U+0080-U+009F (C2 80 to C2 9F).
constexpr bool has_control_character(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The number of code points of UTF-8 text (its bytes that do not continue a
// sequence).
constexpr std::size_t code_point_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace kivo_core::text
