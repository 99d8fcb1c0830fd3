// The hardware-version record of the "hw_version" property.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c::records {

// Fills `out` from the postcard HwVersion in `bytes` (bytes after it are
// ignored). KIVO_ERR_INVALID_ARG for a NULL out (checked first) or NULL bytes
// with a non-zero length; KIVO_ERR_PROTOCOL with
// "__kivo_decode_hw_version: postcard error: {text}" for bytes that do not
// decode, `out` untouched. NULL bytes with length 0 are empty input.
std::int32_t decode_hw_version(const std::uint8_t* bytes, std::size_t len, KivoHwVersion* out) noexcept;

}  // namespace kivo_sdk_c::records
