// KIVO_CODEC_INSTANCE(T) as the definitions of every codec function of T:
// the compact binary codec and the JSON text reader and writer (declared
// extern in postcard.hpp and json.hpp). Used by the units that compile the
// instances: scalar_instances.cpp and one generated unit per catalogue file
// (record_instances.cpp.in).
#pragma once

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"

#define KIVO_CODEC_INSTANCE(T)                                                                             \
  template kivo::Result<T, PostcardError> decode_postcard<T>(std::span<const std::uint8_t>);               \
  template std::size_t postcard_size<T>(const T&) noexcept;                                                \
  template void encode_postcard_append<T>(const T&, std::vector<std::uint8_t>&);                           \
  template std::vector<std::uint8_t> encode_postcard<T>(const T&);                                         \
  template kivo::Result<std::size_t, PostcardError> encode_postcard<T>(const T&, std::span<std::uint8_t>); \
  template kivo::Result<T, JsonError> decode_json<T>(std::string_view);                                    \
  template kivo::Result<T, JsonError> decode_json<T>(std::span<const std::uint8_t>);                       \
  template void encode_json_append<T>(const T&, std::string&);                                             \
  template std::string encode_json<T>(const T&, std::size_t);
