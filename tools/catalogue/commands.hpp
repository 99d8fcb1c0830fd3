// Subcommands of kivo-catalogue and what they share.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

#include "kivo_core/schemas/types.hpp"

namespace kivo_catalogue {

int cmd_schema(std::string_view id_text);
int cmd_schemas();
int cmd_codec(std::string_view op, std::string_view id_text, std::string_view format);

// A schema ID in decimal, or hexadecimal with a "0x" prefix.
inline std::optional<kivo_core::SchemaId> parse_schema_id(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  kivo_core::SchemaId id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace kivo_catalogue
