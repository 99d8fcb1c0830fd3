/*
 * Defines three macros and then includes type_impl.inc, which reads them to generate the
 * RetargetError code.
 */
#include "kivo_retargeting/error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_retargeting {

#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#define KIVO_ERROR_NS retarget_error
#define KIVO_ERROR_CLASS RetargetError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_retargeting
