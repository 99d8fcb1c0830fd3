// SdkError: the one error type of the SDK. Every operation of the manager, the
// device handle, the subscription hub and the features built on them returns
// its result or an SdkError.
//
// The variants, their payloads, display texts and C statuses are declared once,
// in sdk_error.def, in their fixed order (0 to 29). Each variant is a small
// struct in kivo_sdk::sdk_error, also reachable as SdkError::Name:
//
//   return kivo::err(SdkError{SdkError::PathNotFound{"joint/states"}});
//   return kivo::err(SdkError::Internal{"..."});      // converts implicitly
//
// to_string() gives the display text, which the host finally reads as the last
// error; debug_string() names the variant and its payload:
// `SchemaMismatch { expected: 261, actual: 32769, path: "joint/states" }`,
// `Internal("...")`, `Disconnected`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/error_def/error_value.hpp"
#include "kivo_sdk/error/status.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk {

#define KIVO_ERROR_DEF "kivo_sdk/error/sdk_error.def"
#define KIVO_ERROR_NS sdk_error
#define KIVO_ERROR_CLASS SdkError
#include "kivo_core/error_def/variants.inc"

class SdkError : public kivo_core::error_def::ErrorValue<sdk_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // A device-client error as the SDK reports it: the client's failures keep
  // their meaning where the SDK has a variant for them, the rest travel as
  // Internal with the client error's display text.
  static SdkError from_client_error(kivo_client::ClientError e);
};

// The C interface's status for an error: by variant as declared, except that
// ExecuteError with code 0x4103 of the operation "calibrate" or
// "calibrate_tactile" is a cancelled run (ErrCancelled).
SdkStatus status_from_sdk_error(const SdkError& e) noexcept;

}  // namespace kivo_sdk
