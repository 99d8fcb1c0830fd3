/*
 * Instantiates the shared error implementation for IdentificationError; the three macros naming
 * its definition list, namespace and class must be set before the include.
 */
#include "kivo_sdk/algorithms/kf_calib/identification_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::algorithms::kf_calib {
#define KIVO_ERROR_DEF "kivo_sdk/algorithms/kf_calib/identification_error.def"
#define KIVO_ERROR_NS identification_error
#define KIVO_ERROR_CLASS IdentificationError
#include "kivo_core/error_def/type_impl.inc"

static_assert(IdentificationError::kVariantCount == 4, "IdentificationError has 4 variants in a fixed order");

}  // namespace kivo_sdk::algorithms::kf_calib
