// DeviceLogDecodeError: why a firmware ELF file gave no format table, or a
// device-log record could not be decoded. Declared once, in decode_error.def.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_sdk::log_decoder {

#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#define KIVO_ERROR_NS decode_error
#define KIVO_ERROR_CLASS DeviceLogDecodeError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_sdk::log_decoder
