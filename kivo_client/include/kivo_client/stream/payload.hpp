// Payload bytes of a device resource <-> a value of a payload type, by the
// resource's data format byte: 0 postcard, 1 JSON text, every other value the
// little-endian layout (which only Vec<u8> has: the bytes as they are).
//
// Every codec failure folds into ClientError::DeserializeError or
// ClientError::SerializeError, which carry no text; the codec's own text goes
// to one debug line (target "kivo_client::stream") for JSON and little-endian
// failures, postcard failures are silent.
//
// One instance per payload type, compiled once in the library
// (src/stream/payload.cpp); including this header instantiates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_client::stream {

namespace schemas = kivo_core::schemas;
using kivo_core::codec::DataFormat;

// JSON payloads come from devices: containers may nest this deep, a deeper
// document is refused like any other malformed one.
inline constexpr int kJsonNestingLimit = 128;

// One value read from the start of `payload`:
//   postcard: bytes after the value are ignored;
//   JSON: exactly one value, whitespace around it allowed;
//   other formats: Vec<u8> copies the bytes, every other type refuses.
template <class T>
kivo::Result<T, ClientError> decode_payload(std::span<const std::uint8_t> payload, DataFormat format);

// The value's bytes in `format`: postcard at most 4096 bytes (a longer
// encoding fails, it is never cut), in a buffer of exactly the encoded
// length; JSON compact text; the little-endian layout is refused.
template <class T>
kivo::Result<std::vector<std::uint8_t>, ClientError> encode_payload(const T& value, DataFormat format);

#define KIVO_PAYLOAD_TYPE(T)                                                                                 \
  extern template kivo::Result<T, ClientError> decode_payload<T>(std::span<const std::uint8_t>, DataFormat); \
  extern template kivo::Result<std::vector<std::uint8_t>, ClientError> encode_payload<T>(const T&, DataFormat);
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE

}  // namespace kivo_client::stream
