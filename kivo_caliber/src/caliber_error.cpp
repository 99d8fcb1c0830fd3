/*
 * Defines the three macros that parameterise the shared type_impl.inc for CaliberError before
 * including it.
 */
#include "kivo_caliber/caliber_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_caliber {
#define KIVO_ERROR_DEF "kivo_caliber/error/caliber_error.def"
#define KIVO_ERROR_NS caliber_error
#define KIVO_ERROR_CLASS CaliberError
#include "kivo_core/error_def/type_impl.inc"
}  // namespace kivo_caliber
