// Why a conversion by schema ID failed.
#pragma once

#include <cstdint>
#include <string>

namespace kivo_core::codec {

struct SchemaCodecError {
  enum class Kind : std::uint8_t {
    NoType,  // 0, an unassigned ID, or not a payload type when only those are accepted
    Decode,  // the input does not read as the ID's type
    Encode,  // the value cannot be written in the requested format
  };
  Kind kind = Kind::NoType;
  // Decode: the reader's text (the JSON reader's, or decode_by_format's);
  // Encode: encode_by_format's; empty for NoType.
  std::string text;

  bool operator==(const SchemaCodecError&) const = default;
};

}  // namespace kivo_core::codec
