#include "kivo_hand/error/hand_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_hand {
namespace hand_error {
namespace {
#define KIVO_ERROR_DEF "kivo_hand/error/hand_error.def"
#define KIVO_ERROR_STATUS(s) \
  std::int32_t { s }
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_STATUS
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace hand_error

static_assert(HandError::kVariantCount == 16, "HandError has 16 variants in a fixed order");

std::string_view HandError::name() const noexcept { return hand_error::name_of(variant()); }
std::string HandError::to_string() const { return hand_error::display_of(variant()); }
std::string HandError::debug_string() const { return hand_error::debug_of(variant()); }

std::int32_t hand_error_status(const HandError& e) noexcept { return hand_error::status_of(e.variant()); }

}  // namespace kivo_hand

// The members every error type shares.
namespace kivo_hand {

#define KIVO_ERROR_DEF "kivo_hand/error/hand_error.def"
#define KIVO_ERROR_NS hand_error
#define KIVO_ERROR_CLASS HandError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_hand
