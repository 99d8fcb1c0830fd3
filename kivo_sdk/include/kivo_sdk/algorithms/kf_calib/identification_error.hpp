// IdentificationError: why an IMU mount could not be identified from a
// recording. Declared once, in identification_error.def.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_sdk::algorithms::kf_calib {

#define KIVO_ERROR_DEF "kivo_sdk/algorithms/kf_calib/identification_error.def"
#define KIVO_ERROR_NS identification_error
#define KIVO_ERROR_CLASS IdentificationError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_sdk::algorithms::kf_calib
