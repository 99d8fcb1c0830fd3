// C string arguments: every string an exported function takes goes through
// c_str_arg, which gives it as borrowed UTF-8 text or refuses it with
// KIVO_ERR_INVALID_ARG and a last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_sdk_c {

// Where and how a byte string stops being UTF-8: the first bad sequence
// starts at `valid_up_to`; `error_len` is the length of the invalid sequence
// (1 to 3 bytes), or none when the text ends inside a sequence that could
// still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

// None when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// The text of a NUL-terminated C string argument, valid while the host keeps
// the string, or the status KIVO_ERR_INVALID_ARG with the last error
// "null string pointer" or "invalid UTF-8 in C string: {Utf8Error}".
kivo::Result<std::string_view, std::int32_t> c_str_arg(const char* s);

}  // namespace kivo_sdk_c
