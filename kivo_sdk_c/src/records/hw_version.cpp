/*
 * Decodes a postcard hardware version into the caller's record and reports the result as a status.
 * Arguments are checked before any byte is read, and the record is written only once decoding has
 * succeeded, so a caller can keep its old value on failure.
 */
#include "records/hw_version.hpp"

#include <fmt/format.h>

#include <span>

#include "frame/call_frame.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk_c::records {

std::int32_t decode_hw_version(const std::uint8_t* bytes, std::size_t len, KivoHwVersion* out) noexcept {
  if (out == nullptr) return fail(kErrInvalidArg, "__kivo_decode_hw_version: NULL out");
  if (bytes == nullptr && len > 0) {
    return fail(kErrInvalidArg, "__kivo_decode_hw_version: NULL bytes with non-zero len");
  }
  // NULL gets here only with length 0, and then becomes an empty span.
  const auto input = bytes == nullptr ? std::span<const std::uint8_t>() : std::span(bytes, len);
  auto decoded = kivo_core::codec::decode_postcard<kivo_core::schemas::HwVersion>(input);
  if (!decoded) {
    return fail(status_code(SdkStatus::ErrProtocol), fmt::format("__kivo_decode_hw_version: postcard error: {}",
                                                                 kivo_core::codec::to_string(decoded.error())));
  }
  out->major = decoded->major;
  out->minor = decoded->minor;
  out->patch = decoded->patch;
  return kOk;
}

}  // namespace kivo_sdk_c::records
