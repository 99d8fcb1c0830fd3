// The payload codec of every payload type. The codecs it calls
// (decode_postcard, decode_json, encode_postcard, encode_json) are compiled
// once in kivo_core; this unit holds only the choice by format and the
// folding of their errors.
#include "kivo_client/stream/payload.hpp"

#include <type_traits>

#include "kivo_client/log_targets.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::stream {
namespace {

namespace codec = kivo_core::codec;

static_assert(codec::JsonReader::kNestingAllowance == kJsonNestingLimit,
              "the JSON reader must refuse payloads nested deeper than the limit");

}  // namespace

template <class T>
kivo::Result<T, ClientError> decode_payload(std::span<const std::uint8_t> payload, DataFormat format) {
  switch (format) {
    case DataFormat::Postcard: {
      auto v = codec::decode_postcard<T>(payload);
      if (!v) return kivo::err(ClientError::DeserializeError{});
      return std::move(v).value();
    }
    case DataFormat::Json: {
      auto v = codec::decode_json<T>(payload);
      if (!v) {
        KIVO_DEBUG(log_target::kStream, "JSON deserialize error: {}", v.error().text());
        return kivo::err(ClientError::DeserializeError{});
      }
      return std::move(v).value();
    }
    default: {
      if constexpr (std::is_same_v<T, schemas::Vec<schemas::u8>>) {
        return T(payload.begin(), payload.end());
      } else {
        KIVO_DEBUG(log_target::kStream, "LE bytes deserialize error: {}",
                   codec::le_bytes_decode_refusal(codec::full_type_name<T>()));
        return kivo::err(ClientError::DeserializeError{});
      }
    }
  }
}

template <class T>
kivo::Result<std::vector<std::uint8_t>, ClientError> encode_payload(const T& value, DataFormat format) {
  switch (format) {
    case DataFormat::Postcard: {
      // The size first, so that a value that does not fit costs no buffer
      // and one that fits is written once, at its exact length.
      if (codec::postcard_size(value) > codec::kPostcardScratchSize) {
        return kivo::err(ClientError::SerializeError{});
      }
      return codec::encode_postcard(value);
    }
    case DataFormat::Json: {
      // The JSON writer has no failure: NaN and infinities are written as null.
      const std::string text = codec::encode_json(value);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    default:
      KIVO_DEBUG(log_target::kStream, "LE bytes serialize error: {}",
                 codec::le_bytes_encode_refusal(codec::full_type_name<T>()));
      return kivo::err(ClientError::SerializeError{});
  }
}

#define KIVO_PAYLOAD_TYPE(T)                                                                          \
  template kivo::Result<T, ClientError> decode_payload<T>(std::span<const std::uint8_t>, DataFormat); \
  template kivo::Result<std::vector<std::uint8_t>, ClientError> encode_payload<T>(const T&, DataFormat);
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE

}  // namespace kivo_client::stream
