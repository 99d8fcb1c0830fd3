// Builders of the SdkError values raised by the storage modules (files, home,
// users, params), so that each module names the variant, not its layout.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::detail {

inline SdkError internal_error(std::string message) { return SdkError(SdkError::Internal{std::move(message)}); }
inline SdkError invalid_data_error(std::string message) { return SdkError(SdkError::InvalidData{std::move(message)}); }
inline SdkError path_not_found_error(std::string path) { return SdkError(SdkError::PathNotFound{std::move(path)}); }
inline SdkError param_not_set_error(std::string key) { return SdkError(SdkError::ParamNotSet{std::move(key)}); }
inline SdkError unsupported_operation_error(std::string message) {
  return SdkError(SdkError::UnsupportedOperation{std::move(message)});
}

// The error code of a failed system call, from `errno` unless given.
inline std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

// The text of a system error as messages show it.
inline std::string system_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace kivo_sdk::detail
