// The rate request a client device sends to change a stream's rate, and the
// errors of its encoding and of the reply's decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_client::rate_request {

// The device resource that takes rate requests.
inline constexpr std::string_view kPath = "rate/request";
// Room in which a rate request is encoded.
inline constexpr std::size_t kBufferLen = 64;

inline ClientError deserialize_error() { return ClientError::from_protocol_error(ProtocolError::DeserializeError{}); }
inline ClientError serialize_error() { return ClientError::from_protocol_error(ProtocolError::SerializeError{}); }

// Encodes the request for `path` at `hz` into `buffer`; the encoded bytes.
inline kivo::Result<std::span<const std::uint8_t>, ClientError> encode(std::string_view path, std::uint16_t hz,
                                                                       std::array<std::uint8_t, kBufferLen>& buffer) {
  kivo_core::schemas::RateRequest request;
  request.path = std::string(path);
  request.hz = hz;
  auto n = kivo_core::codec::encode_postcard(request, buffer);
  if (!n) return kivo::err(serialize_error());
  return std::span<const std::uint8_t>(buffer.data(), *n);
}

}  // namespace kivo_client::rate_request
