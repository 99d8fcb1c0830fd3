/*
 * Sets the macros that the shared type_impl.inc reads to implement Hand2Error, and maps an error
 * to its status by the variant it holds.
 */
#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {
#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand_2/hand2_error.def"
#define KIVO_ERROR_STATUS(s) \
  SdkStatus { s }
#define KIVO_ERROR_NS hand2_error
#define KIVO_ERROR_CLASS Hand2Error
#include "kivo_core/error_def/type_impl.inc"

// Stops the build when the number of variants changes; a mere reordering passes.
static_assert(Hand2Error::kVariantCount == 15, "Hand2Error has 15 variants in a fixed order");

SdkStatus status_from_hand2_error(const Hand2Error& e) noexcept { return hand2_error::status_of(e.variant()); }

}  // namespace kivo_sdk::devices::kivo_hand_2
