// The error of a hand-model calibration: bad input poses, a stage that
// failed, or a URDF step that did not take.
#pragma once

#include <cstddef>
#include <string>

#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_core/error_def/error_value.hpp"

namespace kivo_caliber {

#define KIVO_ERROR_DEF "kivo_caliber/error/caliber_error.def"
#define KIVO_ERROR_NS caliber_error
#define KIVO_ERROR_CLASS CaliberError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_caliber
