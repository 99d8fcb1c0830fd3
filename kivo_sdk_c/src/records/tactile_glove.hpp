// The tactile glove's property records (device identity and link counters)
// from their postcard payloads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c::records {

// Status 0 with `out` filled; NULL bytes with a non-zero length
// KIVO_ERR_INVALID_ARG "{decoder}: NULL bytes with non-zero len"; bytes that
// do not decode KIVO_ERR_PROTOCOL "{decoder}: postcard error: {}" (decoders
// __kivo_decode_tactile_glove_device_info and
// __kivo_decode_tactile_glove_diagnostics). `out` is written only on success.
std::int32_t decode_tactile_glove_device_info(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDeviceInfo& out) noexcept;
std::int32_t decode_tactile_glove_diagnostics(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDiagnostics& out) noexcept;

}  // namespace kivo_sdk_c::records
