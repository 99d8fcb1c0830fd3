// The compact binary codec of every type with a schema ID and of the nested
// records, compiled once here (declared extern in postcard.hpp).
#include "kivo_core/codec/postcard.hpp"

namespace kivo_core::codec {

#define KIVO_CODEC_INSTANCE(T)                                                                 \
  template kivo::Result<T, PostcardError> decode_postcard<T>(std::span<const std::uint8_t>); \
  template std::size_t postcard_size<T>(const T&) noexcept;                                  \
  template void encode_postcard_append<T>(const T&, std::vector<std::uint8_t>&);             \
  template std::vector<std::uint8_t> encode_postcard<T>(const T&);                           \
  template kivo::Result<std::size_t, PostcardError> encode_postcard<T>(const T&, std::span<std::uint8_t>);
#include "kivo_core/codec/instances.inc"
#undef KIVO_CODEC_INSTANCE

}  // namespace kivo_core::codec
