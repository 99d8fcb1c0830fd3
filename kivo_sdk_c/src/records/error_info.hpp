// KivoErrorInfo from a fault catalogue entry.
#pragma once

#include "kivo_core/faults.hpp"
#include "kivo_sdk_c/core.h"

namespace kivo_sdk_c {

// Zeroes `out`, then fills it from `entry` (English texts; a text too long for
// its field leaves the field empty).
void fill_error_info(const kivo_core::HmsFaultInfo& entry, KivoErrorInfo& out) noexcept;

}  // namespace kivo_sdk_c
