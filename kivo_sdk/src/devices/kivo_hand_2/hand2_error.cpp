#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {
namespace hand2_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand_2/hand2_error.def"
#define KIVO_ERROR_STATUS(s) \
  SdkStatus { s }
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_STATUS
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace hand2_error

static_assert(Hand2Error::kVariantCount == 15, "Hand2Error has 15 variants in a fixed order");

std::string_view Hand2Error::name() const noexcept { return hand2_error::name_of(variant()); }
std::string Hand2Error::to_string() const { return hand2_error::display_of(variant()); }
std::string Hand2Error::debug_string() const { return hand2_error::debug_of(variant()); }

SdkStatus status_from_hand2_error(const Hand2Error& e) noexcept { return hand2_error::status_of(e.variant()); }

}  // namespace kivo_sdk::devices::kivo_hand_2

// The members every error type shares.
namespace kivo_sdk::devices::kivo_hand_2 {

#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand_2/hand2_error.def"
#define KIVO_ERROR_NS hand2_error
#define KIVO_ERROR_CLASS Hand2Error
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk::devices::kivo_hand_2
