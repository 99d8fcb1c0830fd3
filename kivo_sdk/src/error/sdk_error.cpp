#include "kivo_sdk/error/sdk_error.hpp"

#include <fmt/ranges.h>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk {
namespace sdk_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/error/sdk_error.def"
#define KIVO_ERROR_STATUS(s) SdkStatus::s
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_STATUS
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace sdk_error

static_assert(SdkError::kVariantCount == 30, "SdkError has 30 variants in a fixed order");

std::string_view SdkError::name() const noexcept { return sdk_error::name_of(variant()); }
std::string SdkError::to_string() const { return sdk_error::display_of(variant()); }
std::string SdkError::debug_string() const { return sdk_error::debug_of(variant()); }

SdkStatus status_from_sdk_error(const SdkError& e) noexcept {
  if (const auto* x = e.get_if<SdkError::ExecuteError>();
      x != nullptr && x->code == 0x4103 && (x->operation == "calibrate" || x->operation == "calibrate_tactile")) {
    return SdkStatus::ErrCancelled;
  }
  return sdk_error::status_of(e.variant());
}

}  // namespace kivo_sdk

// The members every error type shares.
namespace kivo_sdk {

#define KIVO_ERROR_DEF "kivo_sdk/error/sdk_error.def"
#define KIVO_ERROR_NS sdk_error
#define KIVO_ERROR_CLASS SdkError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk
