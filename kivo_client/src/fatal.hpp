// The end of the process for a failure nothing can answer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivo_rt/log.hpp"

namespace kivo_client::detail {

// Logs `message` at error level on `target`, writes it to stderr and aborts.
[[noreturn]] inline void log_and_abort(std::string_view target, const std::string& message) {
  KIVO_ERROR(target, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace kivo_client::detail
