// A failed file operation of the log files: the system's error code and,
// where the operation has its own words for it, a text.
#pragma once

#include <string>
#include <system_error>

namespace kivo_sdk::log {

struct IoError {
  std::error_code code;
  std::string message;  // empty: the code's own text

  std::string text() const { return message.empty() ? code.message() : message; }
};

}  // namespace kivo_sdk::log
