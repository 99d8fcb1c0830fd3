// The JSON text writer of every type with a schema ID and of the nested
// records, compiled once here (declared extern in json.hpp).
#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {

#define KIVO_CODEC_INSTANCE(T)                                        \
  template void encode_json_append<T>(const T&, std::string&); \
  template std::string encode_json<T>(const T&, std::size_t);
#include "kivo_core/codec/instances.inc"
#undef KIVO_CODEC_INSTANCE

}  // namespace kivo_core::codec
