/*
 * Turns each kind of failure in an exported function into a status, with the message left in the
 * thread's last-error slot. The reporters are noexcept because they run where an exception must
 * not reach the host. When building a message throws, the status still goes back.
 */
#include "frame/call_frame.hpp"

#include <fmt/format.h>

#include "frame/last_error.hpp"
#include "kivo_rt/log.hpp"
#include "log_targets.hpp"

namespace kivo_sdk_c {

std::int32_t fail(std::int32_t status, std::string message) noexcept {
  set_last_error(std::move(message));
  return status;
}

std::optional<std::int32_t> refuse_null(const char* fn, std::initializer_list<Required> args) noexcept {
  for (const Required& arg : args) {
    if (!arg.missing) continue;
    try {
      return fail(kErrInvalidArg, fmt::format("{}: {}", fn, arg.what));
    } catch (...) {
      return internal_fault(fn, "formatting the NULL-argument error failed");
    }
  }
  return std::nullopt;
}

std::int32_t report_sdk_error(const kivo_sdk::SdkError& e) noexcept {
  // Taken before the text is built, so a throwing to_string changes only the message, not the
  // status.
  const std::int32_t status = status_code(kivo_sdk::status_from_sdk_error(e));
  try {
    set_last_error(e.to_string());
  } catch (...) {
    set_last_error(std::string(e.name()));
  }
  return status;
}

std::int32_t internal_fault(const char* fn, std::string_view detail) noexcept {
  try {
    KIVO_ERROR(log_target::kSdkC, "{}: internal error: {}", fn, detail);
  } catch (...) {
  }
  // A separate try from the logging above, so a log call that throws does not cost the host its
  // last error.
  try {
    set_last_error(fmt::format("{}: operation failed due to an internal error", fn));
  } catch (...) {
  }
  return kErrInternal;
}

std::int32_t internal_fault(const char* fn, std::exception_ptr e) noexcept {
  std::string detail = "unknown fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    try {
      detail = ex.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return internal_fault(fn, detail);
}

}  // namespace kivo_sdk_c
