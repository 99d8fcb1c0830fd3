// The JSON Schema texts of the catalogue's types, for the schemas of the
// recording's MCAP channels. Built once per process, on the first lookup
// (concurrent first lookups wait for that one build), then only read.
//
// A text is the catalogue's draft-07 document of the ID, written compact
// (no whitespace between tokens), the members of every object in ascending
// byte order of their names, strings minimally escaped and non-ASCII as
// UTF-8. Every assigned schema ID has one, the three that cannot be recorded
// included; 0 and unassigned IDs have none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_recording {

class SchemaRegistry {
 public:
  // The stored text, valid for the rest of the process, or nothing.
  static std::optional<std::string_view> get(std::uint16_t schema_id);
};

}  // namespace kivo_recording
