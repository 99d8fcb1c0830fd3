// Hand2Error: the error of the second-generation hand's operations, either one
// of the hand's own failures or an SdkError of the device operation beneath
// (variant Sdk). The variants, texts and C statuses are declared once, in
// hand2_error.def.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {

#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand_2/hand2_error.def"
#define KIVO_ERROR_NS hand2_error
#define KIVO_ERROR_CLASS Hand2Error
#include "kivo_core/error_def/variants.inc"

class Hand2Error : public kivo_core::error_def::ErrorValue<hand2_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // An SDK error of a device operation, embedded.
  Hand2Error(SdkError e) : Hand2Error(Sdk{std::move(e)}) {}
};

// The C interface's status: fixed per variant; an embedded SdkError gives its
// own (status_from_sdk_error).
SdkStatus status_from_hand2_error(const Hand2Error& e) noexcept;

}  // namespace kivo_sdk::devices::kivo_hand_2
