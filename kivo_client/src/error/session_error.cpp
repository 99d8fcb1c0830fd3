/*
 * Expands type_impl.inc once for SessionError, with three macros naming its list, namespace and
 * class.
 */
#include "kivo_client/error/client_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_client {

#define KIVO_ERROR_DEF "kivo_client/error/session_error.def"
#define KIVO_ERROR_NS session_error
#define KIVO_ERROR_CLASS SessionError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_client
