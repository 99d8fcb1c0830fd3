/*
 * Moves typed values between C callers and a device's byte properties. Getters fetch the bytes
 * into a PropertyPayload and decode them; setters encode first and pass the bytes to kivo_dev_set.
 * The payload object owns the fetched buffer, so a getter can return at any step without freeing
 * it by hand. A failed fetch returns the status of kivo_dev_get as it is, while decoding and
 * encoding failures get their own status here.
 */
#include "properties/device_property.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "commands/encodings.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "kivo_client/capability/entry.hpp"
#include "kivo_client/stream/payload.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "records/hw_version.hpp"

namespace kivo_sdk_c::properties {

namespace {

namespace schemas = kivo_core::schemas;

// A protocol error, since the fetch itself succeeded and only the bytes do not fit the expected
// type.
std::int32_t decode_failure(const char* fn, kivo_core::codec::PostcardError e) {
  return fail(status_code(SdkStatus::ErrProtocol), fmt::format("{}: decode: {}", fn, kivo_core::codec::to_string(e)));
}

}  // namespace

PropertyPayload::~PropertyPayload() { free_host_bytes(data_, len_); }

// Meant for one call per object: the members are passed as out parameters without freeing a buffer
// from an earlier call.
std::int32_t PropertyPayload::get(KivoDevice* dev, const char* path) noexcept {
  return kivo_dev_get(dev, path, &data_, &len_);
}

// A null pointer gives an empty span whatever the length says, so a decoder is never told to read
// len_ bytes from null.
std::span<const std::uint8_t> PropertyPayload::bytes() const noexcept {
  return data_ == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data_, len_);
}

std::int32_t get_text(const char* fn, KivoDevice* dev, const char* path, char* buf, std::size_t buf_len,
                      std::size_t* out_needed) {
  std::string text;
  {
    // The inner scope frees the payload before the copy out; the decoded string outlives it.
    PropertyPayload payload;
    if (const std::int32_t st = payload.get(dev, path); st != kOk) return st;
    auto decoded = kivo_core::codec::decode_postcard<schemas::String>(payload.bytes());
    if (!decoded) return decode_failure(fn, decoded.error());
    text = std::move(decoded).value();
  }
  const std::int32_t st = copy_c_string_out(fn, text, buf, buf_len, out_needed);
  // For "abc" and a buf_len of 8 this clears bytes 3 to 7. The subtraction is unsigned, so it must
  // run only after kOk, when the text has been copied into the buffer.
  if (st == kOk) std::memset(buf + text.size(), 0, buf_len - text.size());
  return st;
}

std::int32_t get_u16(const char* fn, KivoDevice* dev, const char* path, std::uint16_t* out) {
  // Refused before the fetch, so a call that could not deliver its result sends no request.
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  PropertyPayload payload;
  if (const std::int32_t st = payload.get(dev, path); st != kOk) return st;
  auto value = kivo_core::codec::decode_postcard<schemas::u16>(payload.bytes());
  if (!value) return decode_failure(fn, value.error());
  *out = *value;
  return kOk;
}

std::int32_t get_hw_version(const char* fn, KivoDevice* dev, KivoHwVersion* out) {
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  PropertyPayload payload;
  if (const std::int32_t st = payload.get(dev, "hw_version"); st != kOk) return st;
  // The raw bytes go to the record decoder, which fills out and whose status becomes the result.
  const auto bytes = payload.bytes();
  return records::decode_hw_version(bytes.data(), bytes.size(), out);
}

std::int32_t set_text(const char* fn, KivoDevice* dev, const char* path, const char* text) {
  auto value = c_str_arg(text);
  if (!value) return value.error();
  auto bytes =
      kivo_client::stream::encode_payload<schemas::String>(schemas::String(*value), kivo_client::DataFormat::Postcard);
  // Reported as internal because the caller's text has already been accepted by c_str_arg.
  if (!bytes) return fail(kErrInternal, fmt::format("{}: encode: {}", fn, bytes.error().to_string()));
  return kivo_dev_set(dev, path, bytes->data(), bytes->size());
}

std::int32_t set_data_port(KivoDevice* dev, std::uint16_t port) {
  const auto bytes = commands::encode_data_port(port);
  return kivo_dev_set(dev, "data_port", bytes.data(), bytes.size());
}

}  // namespace kivo_sdk_c::properties
