/*
 * Expands type_impl.inc once for BridgeError, with three macros naming its list, namespace and
 * class.
 */
#include "kivo_client/error/client_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_client {

#define KIVO_ERROR_DEF "kivo_client/error/bridge_error.def"
#define KIVO_ERROR_NS bridge_error
#define KIVO_ERROR_CLASS BridgeError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_client
