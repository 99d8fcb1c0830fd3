/*
 * Sets the macros that must precede the type_impl.inc include, and maps an error's variant to its
 * status number.
 */
#include "kivo_hand/error/hand_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_hand {
#define KIVO_ERROR_DEF "kivo_hand/error/hand_error.def"
#define KIVO_ERROR_STATUS(s) \
  std::int32_t { s }
#define KIVO_ERROR_NS hand_error
#define KIVO_ERROR_CLASS HandError
#include "kivo_core/error_def/type_impl.inc"

// Adding or removing a variant stops the build until this count is updated.
static_assert(HandError::kVariantCount == 16, "HandError has 16 variants in a fixed order");

std::int32_t hand_error_status(const HandError& e) noexcept { return hand_error::status_of(e.variant()); }

}  // namespace kivo_hand
