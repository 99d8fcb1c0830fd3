/*
 * Checks a host's C string for null and for valid UTF-8, and words the error for bad bytes.
 */
#include "frame/c_str.hpp"

#include <fmt/format.h>

#include <cstring>

#include "frame/call_frame.hpp"

namespace kivo_sdk_c {

std::string utf8_error_text(const kivo_core::text::Utf8Error& e) {
  if (e.error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

kivo::Result<std::string_view, std::int32_t> c_str_arg(const char* s) {
  if (s == nullptr) return kivo::err(fail(kErrInvalidArg, "null string pointer"));
  // The null test must come first, since strlen on a null pointer is undefined. The view copies
  // nothing and excludes the terminator.
  const std::string_view text(s, std::strlen(s));
  if (const auto bad = kivo_core::text::utf8_error(text)) {
    return kivo::err(fail(kErrInvalidArg, fmt::format("invalid UTF-8 in C string: {}", utf8_error_text(*bad))));
  }
  return text;
}

}  // namespace kivo_sdk_c
