/*
 * Sets the macros that the shared type_impl.inc reads to implement SdkError, and maps an error to
 * its status.
 */
#include "kivo_sdk/error/sdk_error.hpp"

#include <fmt/ranges.h>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk {
#define KIVO_ERROR_DEF "kivo_sdk/error/sdk_error.def"
#define KIVO_ERROR_STATUS(s) SdkStatus::s
#define KIVO_ERROR_NS sdk_error
#define KIVO_ERROR_CLASS SdkError
#include "kivo_core/error_def/type_impl.inc"

static_assert(SdkError::kVariantCount == 30, "SdkError has 30 variants in a fixed order");

SdkStatus status_from_sdk_error(const SdkError& e) noexcept {
  // This case depends on the error's contents, not just its variant: the same code from another
  // operation keeps the usual ExecuteError status.
  if (const auto* x = e.get_if<SdkError::ExecuteError>();
      x != nullptr && x->code == 0x4103 && (x->operation == "calibrate" || x->operation == "calibrate_tactile")) {
    return SdkStatus::ErrCancelled;
  }
  return sdk_error::status_of(e.variant());
}

}  // namespace kivo_sdk
