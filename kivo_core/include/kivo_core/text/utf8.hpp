// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. The one check every layer uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

}  // namespace kivo_core::text
