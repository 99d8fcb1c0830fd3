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

}  // namespace

std::int32_t decode_tactile_glove_device_info(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDeviceInfo& out) noexcept {
  constexpr std::string_view kDecoder = "__kivo_decode_tactile_glove_device_info";
  try {
    auto info = decode<schemas::TactileGloveDeviceInfo>(kDecoder, bytes, len);
    if (!info) return info.error();
    copy_text_field(out.serial, info->serial);
    std::memcpy(out.hw_revision, info->hw_revision.data(), sizeof out.hw_revision);
    std::memcpy(out.fw_version, info->fw_version.data(), sizeof out.fw_version);
    return kOk;
  } catch (...) {
    return internal_fault(kDecoder.data(), "decoding failed");
  }
}

std::int32_t decode_tactile_glove_diagnostics(const std::uint8_t* bytes, std::size_t len,
                                              KivoTactileGloveDiagnostics& out) noexcept {
  constexpr std::string_view kDecoder = "__kivo_decode_tactile_glove_diagnostics";
  try {
    auto d = decode<schemas::TactileGloveDiagnostics>(kDecoder, bytes, len);
    if (!d) return d.error();
    std::memset(&out, 0, sizeof out);
    out.uptime_ms = d->uptime_ms;
    out.frame_count = d->frame_count;
    out.crc_err_count = d->crc_err_count;
    out.dropout_count = d->dropout_count;
    out.usb_reset_count = d->usb_reset_count;
    return kOk;
  } catch (...) {
    return internal_fault(kDecoder.data(), "decoding failed");
  }
}

}  // namespace kivo_sdk_c::records
