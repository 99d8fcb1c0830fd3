/*
 * Generates the implementation of TactileCalibratorError from its definition list through a shared
 * include, and fixes its variant count at compile time.
 */
#include "kivo_tactile_calibrator/error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_tactile_calibrator {

#define KIVO_ERROR_DEF "kivo_tactile_calibrator/error/tactile_calibrator_error.def"
#define KIVO_ERROR_NS tactile_calibrator_error
#define KIVO_ERROR_CLASS TactileCalibratorError
#include "kivo_core/error_def/type_impl.inc"

static_assert(TactileCalibratorError::kVariantCount == 9);

}  // namespace kivo_tactile_calibrator
