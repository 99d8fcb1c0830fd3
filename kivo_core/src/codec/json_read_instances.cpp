// The JSON text reader of every type with a schema ID and of the nested
// records, compiled once here (declared extern in json.hpp).
#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {

#define KIVO_CODEC_INSTANCE(T)                                                  \
  template kivo::Result<T, JsonError> decode_json<T>(std::string_view); \
  template kivo::Result<T, JsonError> decode_json<T>(std::span<const std::uint8_t>);
#include "kivo_core/codec/instances.inc"
#undef KIVO_CODEC_INSTANCE

}  // namespace kivo_core::codec
