/*
 * Builds the two messages that refuse le_bytes for a type, decoding and encoding, with the type
 * name inserted unchanged.
 */
#include "kivo_core/codec/data_format.hpp"

namespace kivo_core::codec {

std::string le_bytes_decode_refusal(std::string_view full_type_name) {
  return std::string(full_type_name) + " does not support le_bytes deserialization";
}

std::string le_bytes_encode_refusal(std::string_view full_type_name) {
  return std::string(full_type_name) + " does not support le_bytes serialization";
}

}  // namespace kivo_core::codec
