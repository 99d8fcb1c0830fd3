// ZuveZaveCommunicationDiagnostics from the payload of "comm_diag/hand".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c::records {

// Decodes a postcard HandCommunicationDiagnostics into `out`, field by field:
// -1 "__kivo_decode_hand_communication_diagnostics: NULL bytes with non-zero
// len", -5 "...: postcard error: {}"; `out` is written only on success.
std::int32_t decode_comm_diagnostics(const std::uint8_t* bytes, std::size_t len,
                                     ZuveZaveCommunicationDiagnostics& out) noexcept;

}  // namespace kivo_sdk_c::records
