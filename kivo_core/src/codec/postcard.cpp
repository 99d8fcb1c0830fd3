#include "kivo_core/codec/postcard.hpp"

namespace kivo_core::codec {

std::string_view to_string(PostcardError e) noexcept {
  static constexpr std::string_view kTexts[] = {
      "This is a feature that PostCard will never implement",
      "This is a feature that Postcard intends to support, but does not yet",
      "The serialize buffer is full",
      "The length of a sequence must be known",
      "Hit the end of buffer, expected more data",
      "Found a varint that didn't terminate. Is the usize too big for this platform?",
      "Found a bool that wasn't 0 or 1",
      "Found an invalid unicode char",
      "Tried to parse invalid utf-8",
      "Found an Option discriminant that wasn't 0 or 1",
      "Found an enum discriminant that was > u32::max_value()",
      "The original data was not well encoded",
      "Bad CRC while deserializing",
      "Serde Serialization Error",
      "Serde Deserialization Error",
      "Error while processing `collect_str` during serialization",
  };
  const auto v = static_cast<std::uint8_t>(e);
  return v < std::size(kTexts) ? kTexts[v] : "Unknown postcard error";
}

}  // namespace kivo_core::codec
