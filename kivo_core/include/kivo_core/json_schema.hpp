// JSON Schema (draft-07) documents of every type that has a schema ID.
//
// A document is generated from the record declarations: a record becomes an
// object schema with one property per field (members sorted by name, every
// non-optional field required), scalars, String and containers become the
// fragments below. While a document is built, each nested record is entered
// once into the root's "definitions" and referred to by "$ref"; the finished
// document is made self-contained by replacing every reference with a copy of
// the definition, and its title gets the "kivo." prefix.
//
//   type        fragment
//   u8..u64     "format" "uint8".."uint64", "minimum" 0.0, "type" "integer"
//   i8..i64     "format" "int8".."int64", "type" "integer"
//   f32, f64    "format" "float"/"double", "type" "number"
//   bool        "type" "boolean"
//   String      "type" "string"
//   Vec<T>      "items" T, "type" "array"
//   Arr<T, N>   "items" T, "maxItems" N, "minItems" N, "type" "array"
//   Option<T>   T with "type" [T's type, "null"]; not listed in "required"
//   record      "$ref" "#/definitions/<schema name>" while building
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core {

inline constexpr std::string_view kJsonSchemaDraft07 = "http://json-schema.org/draft-07/schema#";
inline constexpr std::string_view kJsonSchemaDefinitionsPath = "#/definitions/";
inline constexpr std::string_view kJsonSchemaTitlePrefix = "kivo.";

using JsonSchemaMap = std::unordered_map<SchemaId, nlohmann::json>;

// The finished document of an assigned schema ID's type, built anew on every
// call; nothing for 0 and unassigned IDs.
std::optional<nlohmann::json> json_schema_for_id(SchemaId id);

// The documents of all 122 assigned IDs.
JsonSchemaMap all_json_schemas();

// Compact text of a document: no whitespace, members sorted by name,
// non-ASCII written as UTF-8. Fails only for texts that are not valid UTF-8.
kivo::Result<std::string, std::string> json_schema_text(const nlohmann::json& doc);

namespace detail {
// Schema name of a scalar or String; empty for other types.
template <class T>
constexpr std::string_view scalar_schema_name() {
  using namespace schemas;
  if constexpr (std::is_same_v<T, u8>) return "uint8";
  else if constexpr (std::is_same_v<T, u16>) return "uint16";
  else if constexpr (std::is_same_v<T, u32>) return "uint32";
  else if constexpr (std::is_same_v<T, u64>) return "uint64";
  else if constexpr (std::is_same_v<T, i8>) return "int8";
  else if constexpr (std::is_same_v<T, i16>) return "int16";
  else if constexpr (std::is_same_v<T, i32>) return "int32";
  else if constexpr (std::is_same_v<T, i64>) return "int64";
  else if constexpr (std::is_same_v<T, f32>) return "float";
  else if constexpr (std::is_same_v<T, f64>) return "double";
  else if constexpr (std::is_same_v<T, bool>) return "Boolean";
  else if constexpr (std::is_same_v<T, String>) return "String";
  else return {};
}
}  // namespace detail

// Schema name: a record's schema name ("FrameHeader", "Quaternion_for_float"),
// a scalar's ("uint8", "Boolean", "String") or "Array_of_" and the element's.
// It is a record's definition name and a root document's title.
template <class T>
std::string schema_name() {
  if constexpr (schemas::Record<T>) {
    return std::string(schemas::RecordTraits<T>::kSchemaName);
  } else if constexpr (schemas::IsVec<T>::value) {
    return "Array_of_" + schema_name<typename schemas::IsVec<T>::elem>();
  } else {
    constexpr std::string_view name = detail::scalar_schema_name<T>();
    static_assert(!name.empty(), "type has no schema name");
    return std::string(name);
  }
}

// Root document of T before expansion: "$schema", T's own schema, "title" and,
// when T uses records, "definitions" with their schemas. Available for every
// type with a schema ID and for every record.
template <class T>
nlohmann::json root_schema_for();

// Object schema of a record; nested records appear as "$ref" fragments.
template <schemas::Record T>
nlohmann::json schema_fields();

// Makes a root document self-contained: expands its references against its
// "definitions" and removes them. Leaves the title alone.
nlohmann::json inline_root_schema(nlohmann::json root);

// Replaces, inside value, every object whose "$ref" names an entry of
// definitions by an expanded copy of that entry (the object's other members
// added where the copy lacks them). A reference to a name in `expanding` (a
// record containing itself) only loses its "$ref". Other references stay.
void resolve_refs(nlohmann::json& value, const nlohmann::json& definitions,
                  std::set<std::string>& expanding);

// Prefixes a string "title" with "kivo." unless it already starts with it.
void prefix_schema_title(nlohmann::json& doc);

}  // namespace kivo_core
