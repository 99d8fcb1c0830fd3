// Decoding and encoding of a payload by its resource's data format byte:
// 0 postcard, 1 JSON text, every other value the little-endian layout, which
// only Vec<u8> has (its bytes as they are); every other payload type refuses
// it with its full type name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core::codec {

enum class DataFormat : std::uint8_t {
  Postcard = 0,
  Json = 1,
  LeBytes = 2,
};

// A postcard encode by data format writes into a buffer of this size; a
// value whose encoding is longer fails with SerializeBufferFull.
inline constexpr std::size_t kPostcardScratchSize = 4096;

// Which codec failed, and its error text: the postcard code's fixed text,
// the JSON reader's text with its position, or the little-endian refusal.
struct PayloadError {
  DataFormat codec = DataFormat::Postcard;
  PostcardError postcard = PostcardError::WontImplement;  // set for Postcard
  std::string text;

  bool operator==(const PayloadError&) const = default;
};

// "{name} does not support le_bytes deserialization" / "... serialization".
std::string le_bytes_decode_refusal(std::string_view full_type_name);
std::string le_bytes_encode_refusal(std::string_view full_type_name);

// The name that the little-endian refusals print: a record's qualified name,
// a scalar's or vector's short name.
template <class T>
constexpr std::string_view full_type_name() {
  return SchemaTypeInfo<T>::kQualifiedName;
}

// Little-endian layout: only Vec<u8> has one (the bytes unchanged).
template <class T>
kivo::Result<T, std::string> from_le_bytes(std::span<const std::uint8_t> bytes) {
  if constexpr (std::is_same_v<T, sc::Vec<sc::u8>>) {
    return T(bytes.begin(), bytes.end());
  } else {
    (void)bytes;
    return kivo::err(le_bytes_decode_refusal(full_type_name<T>()));
  }
}

template <class T>
kivo::Result<std::vector<std::uint8_t>, std::string> to_le_bytes(const T&) {
  return kivo::err(le_bytes_encode_refusal(full_type_name<T>()));
}

template <class T>
kivo::Result<T, PayloadError> decode_by_format(DataFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case DataFormat::Postcard:
      return decode_postcard<T>(bytes).map_err([](auto e) {
        return PayloadError{DataFormat::Postcard, e, std::string(to_string(e))};
      });
    case DataFormat::Json:
      return decode_json<T>(bytes).map_err([](const auto& e) { return PayloadError{DataFormat::Json, {}, e.text()}; });
    default:
      return from_le_bytes<T>(bytes).map_err([](auto e) {
        return PayloadError{DataFormat::LeBytes, {}, std::move(e)};
      });
  }
}

// Postcard: the encoding, at most kPostcardScratchSize bytes; JSON: the
// compact text; little-endian: refused.
template <class T>
kivo::Result<std::vector<std::uint8_t>, PayloadError> encode_by_format(DataFormat format, const T& v) {
  switch (format) {
    case DataFormat::Postcard: {
      if (postcard_size(v) > kPostcardScratchSize) {
        return kivo::err(PayloadError{DataFormat::Postcard, PostcardError::SerializeBufferFull,
                                      std::string(to_string(PostcardError::SerializeBufferFull))});
      }
      return encode_postcard(v);
    }
    case DataFormat::Json: {
      const std::string text = encode_json(v);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    default: return to_le_bytes(v).map_err([](auto e) { return PayloadError{DataFormat::LeBytes, {}, std::move(e)}; });
  }
}

}  // namespace kivo_core::codec
