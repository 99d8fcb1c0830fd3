/*
 * Renders an McapError as text: io() keeps the system's message for an errno value as the error's
 * one cause, and error_chain_text() appends each cause after a colon.
 */
#include "kivo_mcap/error.hpp"

#include <fmt/ranges.h>

#include <system_error>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_mcap {
#define KIVO_ERROR_DEF "kivo_mcap/mcap_error.def"
#define KIVO_ERROR_NS mcap_error
#define KIVO_ERROR_CLASS McapError
#include "kivo_core/error_def/type_impl.inc"

McapError McapError::io(std::string operation, int os_error) {
  return Io{std::move(operation), {os_error_text(os_error)}};
}

// The reference points into this error and lives no longer than it, except for kinds without
// causes, which share one static empty list.
const std::vector<std::string>& McapError::causes() const noexcept {
  static const std::vector<std::string> kNone;
  return std::visit(
      [](const auto& v) -> const std::vector<std::string>& {
        if constexpr (requires { v.causes; }) {
          return v.causes;
        } else {
          return kNone;
        }
      },
      variant());
}

std::string error_chain_text(const McapError& e) {
  std::string text = e.to_string();
  for (const auto& cause : e.causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string os_error_text(int os_error) {
  return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

}  // namespace kivo_mcap
