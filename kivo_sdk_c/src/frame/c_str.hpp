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
#include "kivo_core/text/utf8.hpp"

namespace kivo_sdk_c {

// Where a byte string stops being UTF-8, as the last error says it:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_text(const kivo_core::text::Utf8Error& e);

// The text of a NUL-terminated C string argument, valid while the host keeps
// the string, or the status KIVO_ERR_INVALID_ARG with the last error
// "null string pointer" or "invalid UTF-8 in C string: {utf8_error_text}".
kivo::Result<std::string_view, std::int32_t> c_str_arg(const char* s);

}  // namespace kivo_sdk_c
