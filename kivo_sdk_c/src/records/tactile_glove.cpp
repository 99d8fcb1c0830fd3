/*
 * Decodes the glove's two property payloads into C records. Each public function supplies a lambda
 * that copies the fields, and decode_into runs it only after decode has produced a message.
 * Failures come back as a status with the last error set, and exceptions are stopped in
 * decode_into, so none crosses the noexcept boundary.
 */
#include "records/tactile_glove.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <string_view>

#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk_c::records {

namespace {

namespace schemas = kivo_core::schemas;

// The decoded message, or the failure's status with its last error.
template <class Msg>
kivo::Result<Msg, std::int32_t> decode(std::string_view decoder, const std::uint8_t* bytes, std::size_t len) {
  // Checked before the span is made, so a NULL pointer is never paired with a length above 0.
  if (bytes == nullptr && len > 0) {
    return kivo::err(fail(kErrInvalidArg, fmt::format("{}: NULL bytes with non-zero len", decoder)));
  }
  const auto input = bytes == nullptr ? std::span<const std::uint8_t>() : std::span(bytes, len);
  auto decoded = kivo_core::codec::decode_postcard<Msg>(input);
  if (!decoded) {
    return kivo::err(
        fail(status_code(SdkStatus::ErrProtocol),
             fmt::format("{}: postcard error: {}", decoder, kivo_core::codec::to_string(decoded.error()))));
  }
  return std::move(decoded).value();
}

// Decodes a `Msg` and hands it to `copy`: kOk, or the failure's status with
// its last error (a fault as the decoder's internal error).
template <class Msg, class Copy>
std::int32_t decode_into(std::string_view decoder, const std::uint8_t* bytes, std::size_t len, Copy copy) noexcept {
  // decode may throw, for instance when formatting its error text runs out of memory; the handler
  // turns that into a status.
  try {
    auto msg = decode<Msg>(decoder, bytes, len);
    if (!msg) return msg.error();
    copy(*msg);
    return kOk;
  } catch (...) {
    // The name is passed on as a bare pointer without its length, so `decoder` must be
    // NUL-terminated. The callers pass string literals, which are.
    return internal_fault(decoder.data(), "decoding failed");
  }
}

}  // namespace

std::int32_t decode_tactile_glove_device_info(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDeviceInfo& out) noexcept {
  const auto copy = [&](const schemas::TactileGloveDeviceInfo& info) {
    copy_text_field(out.serial, info.serial);
    // The size of the C field sets how many bytes are copied, here and in the next line, so the
    // message's array must hold at least that many. A change to either side's length has to keep
    // this true.
    std::memcpy(out.hw_revision, info.hw_revision.data(), sizeof out.hw_revision);
    std::memcpy(out.fw_version, info.fw_version.data(), sizeof out.fw_version);
  };
  return decode_into<schemas::TactileGloveDeviceInfo>("__kivo_decode_tactile_glove_device_info", bytes, len, copy);
}

std::int32_t decode_tactile_glove_diagnostics(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDiagnostics& out) noexcept {
  const auto copy = [&](const schemas::TactileGloveDiagnostics& d) {
    // Cleared inside the lambda, not before decoding, so that a failed decode leaves the caller's
    // record as it was. Clearing also gives padding and any member not set below a defined value.
    std::memset(&out, 0, sizeof out);
    out.uptime_ms = d.uptime_ms;
    out.frame_count = d.frame_count;
    out.crc_err_count = d.crc_err_count;
    out.dropout_count = d.dropout_count;
    out.usb_reset_count = d.usb_reset_count;
  };
  return decode_into<schemas::TactileGloveDiagnostics>("__kivo_decode_tactile_glove_diagnostics", bytes, len, copy);
}

}  // namespace kivo_sdk_c::records
