/*
 * Keeps each thread's latest failure message in a thread-local slot and lends it out as a C
 * string.
 */
#include "frame/last_error.hpp"

#include <optional>

namespace kivo_sdk_c {

namespace {
thread_local std::optional<std::string> t_last_error;
}  // namespace

void set_last_error(std::string message) noexcept {
  try {
    // A host reading the C string would stop at an embedded NUL, so the whole message is replaced.
    if (message.find('\0') != std::string::npos) message.assign(kNulInMessage);
    t_last_error = std::move(message);
  } catch (...) {
    // Out of memory: keep what was there.
  }
}

void set_last_error_str(const char* data, std::size_t len) noexcept {
  try {
    set_last_error(std::string(data, len));
  } catch (...) {
  }
}

const char* last_error() noexcept { return t_last_error ? t_last_error->c_str() : nullptr; }

}  // namespace kivo_sdk_c
