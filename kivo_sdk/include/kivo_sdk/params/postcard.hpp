// One value of a payload type to postcard bytes and back, as the SDK's payload
// codec uses it: failures fold into the codec error without the postcard
// codec's own detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/status.hpp"

namespace kivo_sdk::params {

// One T read from the start of `bytes` (what follows is ignored), or
// DeserializeError for any postcard failure (too few bytes, bad varint, bad
// bool, bad UTF-8, bad enum tag, ...).
template <class T>
kivo::Result<T, kivo_core::CodecError> decode_postcard(std::span<const std::uint8_t> bytes) {
  auto r = kivo_core::codec::decode_postcard<T>(bytes);
  if (!r.ok()) return kivo::err(kivo_core::CodecError::DeserializeError);
  return std::move(r).value();
}

// Writes v at the start of `out` and gives the number of bytes written, or
// SerializeError when it does not fit (the buffer's content is then
// unspecified).
template <class T>
kivo::Result<std::size_t, kivo_core::CodecError> encode_postcard(const T& v, std::span<std::uint8_t> out) {
  auto r = kivo_core::codec::encode_postcard(v, out);
  if (!r.ok()) return kivo::err(kivo_core::CodecError::SerializeError);
  return r.value();
}

}  // namespace kivo_sdk::params
