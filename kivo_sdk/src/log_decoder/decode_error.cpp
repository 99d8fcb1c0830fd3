/*
 * Sets the definition list, namespace and class name from which the included type_impl.inc
 * implements DeviceLogDecodeError.
 */
#include "kivo_sdk/log_decoder/decode_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::log_decoder {
#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#define KIVO_ERROR_NS decode_error
#define KIVO_ERROR_CLASS DeviceLogDecodeError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_sdk::log_decoder
