/*
 * Decodes a postcard payload into a local message first and converts it into the C record only
 * once that has succeeded.
 */
#include "records/comm_diagnostics.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "frame/call_frame.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "records/convert.hpp"

namespace kivo_sdk_c::records {

std::int32_t decode_comm_diagnostics(const std::uint8_t* bytes, std::size_t len,
                                     ZuveZaveCommunicationDiagnostics& out) noexcept {
  if (bytes == nullptr && len > 0) {
    return fail(kErrInvalidArg, "__kivo_decode_hand_communication_diagnostics: NULL bytes with non-zero len");
  }
  // NULL with length 0 becomes an empty span, and the decoder decides whether that is valid.
  const auto input = bytes == nullptr ? std::span<const std::uint8_t>() : std::span(bytes, len);
  auto decoded = kivo_core::codec::decode_postcard<kivo_core::schemas::HandCommunicationDiagnostics>(input);
  if (!decoded) {
    return fail(status_code(SdkStatus::ErrProtocol),
                fmt::format("__kivo_decode_hand_communication_diagnostics: postcard error: {}",
                            kivo_core::codec::to_string(decoded.error())));
  }
  // Padding bytes zeroed too.
  std::memset(&out, 0, sizeof out);
  // The default mode is Arrays::Owned, so an array member gets its own heap memory and never
  // points into the local message, which is gone on return.
  convert(out, *decoded);
  return kOk;
}

}  // namespace kivo_sdk_c::records
