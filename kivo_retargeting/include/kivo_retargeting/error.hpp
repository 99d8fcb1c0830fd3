// The error of motion retargeting: configuration, YAML reading, robot model
// and keypoint failures, each with its fixed display text.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_retargeting {

#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#define KIVO_ERROR_NS retarget_error
#define KIVO_ERROR_CLASS RetargetError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_retargeting
