/*
 * Expands the shared type_impl.inc for HandTransportError, steered by the three macros defined
 * just before the include.
 */
#include "kivo_hand/error/driver_errors.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_hand {

#define KIVO_ERROR_DEF "kivo_hand/error/hand_transport_error.def"
#define KIVO_ERROR_NS hand_transport_error
#define KIVO_ERROR_CLASS HandTransportError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_hand
