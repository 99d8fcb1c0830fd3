// Conversions between payload bytes and JSON text chosen by schema ID at run
// time, for callers that only know an ID (command-line tools, the device
// emulator's profiles). Compiled once in the library: including this header
// instantiates nothing per type, unlike with_payload_type and the codec
// templates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/codec/schema_codec_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/types.hpp"

namespace kivo_core::codec {

// Which IDs a conversion accepts.
enum class SchemaTypes : std::uint8_t {
  Payload,  // the payload types (those of with_payload_type)
  All,      // every assigned ID, the hand-written records too (with_schema_type)
};

// The bytes read as the ID's type in `format` (decode_by_format), written
// as compact JSON text.
kivo::Result<std::string, SchemaCodecError> bytes_to_json_text(SchemaId id, DataFormat format,
                                                               std::span<const std::uint8_t> bytes,
                                                               SchemaTypes types = SchemaTypes::Payload);

// The JSON text read as the ID's type, written in `format`
// (encode_by_format: a postcard encoding has at most kPostcardScratchSize
// bytes).
kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_bytes(SchemaId id, DataFormat format,
                                                                             std::string_view json_text,
                                                                             SchemaTypes types = SchemaTypes::Payload);

// The JSON text read as the ID's type, then its whole postcard encoding,
// however long.
kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_postcard(
    SchemaId id, std::string_view json_text, SchemaTypes types = SchemaTypes::Payload);

// Whether the bytes read as the ID's type in `format` with nothing left
// over: in postcard, the value's canonical encoding must be every byte given
// (a Decode error names the bytes left over). JSON text admits only
// whitespace after the value.
kivo::Result<kivo::Unit, SchemaCodecError> check_bytes(SchemaId id, DataFormat format,
                                                       std::span<const std::uint8_t> bytes,
                                                       SchemaTypes types = SchemaTypes::Payload);

// The ID's type's default value written in `format` (encode_by_format).
kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> default_value_bytes(SchemaId id, DataFormat format,
                                                                              SchemaTypes types = SchemaTypes::Payload);

}  // namespace kivo_core::codec
