// The status of a second-generation hand's error: the variant's text as the
// last error and its fixed status; an embedded SDK error reported as the SDK
// error itself (its own text, without the "sdk error: " prefix).
#pragma once

#include <cstdint>

#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

namespace kivo_sdk_c::hand2 {

std::int32_t report_hand2_error(const kivo_sdk::devices::kivo_hand_2::Hand2Error& e) noexcept;

}  // namespace kivo_sdk_c::hand2
