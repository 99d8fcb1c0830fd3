// The frame every exported function runs in.
//
//   extern "C" int32_t kivo_thing_get(KivoDevice* dev, const char* path, Out* out) noexcept {
//     return call_frame("kivo_thing_get", [&]() -> int32_t {
//       if (auto refused = refuse_null("kivo_thing_get", {{out == nullptr, "NULL out parameter"}})) return *refused;
//       ...
//       auto text = c_str_arg(path);
//       if (!text) return text.error();
//       auto r = sdk_operation(*text);
//       if (!r) return report_sdk_error(std::move(r).error());
//       ...
//       return kOk;
//     });
//   }
//
// call_frame is the boundary: whatever the body throws becomes
// KIVO_ERR_INTERNAL with "{fn}: operation failed due to an internal error"
// (a function without a status returns its neutral value instead: nothing,
// NULL, 0 or false) and never reaches the host. Failures store exactly one
// last error; success stores none.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/error/status.hpp"

namespace kivo_sdk_c {

using kivo_sdk::SdkStatus;

constexpr std::int32_t status_code(SdkStatus s) noexcept { return static_cast<std::int32_t>(s); }

inline constexpr std::int32_t kOk = status_code(SdkStatus::Ok);
inline constexpr std::int32_t kErrInvalidArg = status_code(SdkStatus::ErrInvalidArg);
inline constexpr std::int32_t kErrNotFound = status_code(SdkStatus::ErrNotFound);
inline constexpr std::int32_t kErrBufferTooSmall = status_code(SdkStatus::ErrBufferTooSmall);
inline constexpr std::int32_t kErrInternal = status_code(SdkStatus::ErrInternal);

// Stores `message` as the calling thread's last error and returns `status`.
std::int32_t fail(std::int32_t status, std::string message) noexcept;

// One argument of the NULL-argument preamble: `missing` when it (or one of a
// pair of out parameters) is NULL; `what` is the last error after "{fn}: ".
struct Required {
  bool missing;
  std::string_view what;
};

// The NULL-argument preamble of the exported function `fn`: the first missing
// argument, in the order given, fails the call with KIVO_ERR_INVALID_ARG and
// "{fn}: {what}" as the last error; nothing when none is missing.
std::optional<std::int32_t> refuse_null(const char* fn, std::initializer_list<Required> args) noexcept;

// The status of an SDK error, with its display text as the last error.
std::int32_t report_sdk_error(const kivo_sdk::SdkError& e) noexcept;

// Records an internal fault of `fn` (log line and last error) and returns
// KIVO_ERR_INTERNAL. `detail` is for the log only.
std::int32_t internal_fault(const char* fn, std::string_view detail) noexcept;
std::int32_t internal_fault(const char* fn, std::exception_ptr e) noexcept;

namespace detail {
// What a function hands back after an internal fault: KIVO_ERR_INTERNAL for a
// status, else the neutral value (NULL, 0, false).
template <class R>
R fault_value() noexcept {
  if constexpr (std::is_same_v<R, std::int32_t>) return kErrInternal;
  else return R{};
}
}  // namespace detail

// Runs the body of the exported function `fn` (its C name, a static string)
// and keeps every exception inside the library.
template <class Body>
auto call_frame(const char* fn, Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (...) {
    const std::int32_t st = internal_fault(fn, std::current_exception());
    if constexpr (std::is_void_v<R>) {
      (void)st;
      return;
    } else {
      return detail::fault_value<R>();
    }
  }
}

}  // namespace kivo_sdk_c
