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
#include <type_traits>
#include <unordered_map>
#include <vector>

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

// What the generator needs to know about a field type. The per-type part is
// this constant table (and a field lister per record); the JSON is built by
// non-template code from it.
struct SchemaType;

struct SchemaField {
  const schemas::FieldInfo* info;
  const SchemaType* type;
};

struct SchemaType {
  enum class Kind { Scalar, Vec, Arr, Opt, Record };
  Kind kind = Kind::Scalar;
  std::string_view name;                                // scalars and records: the schema name
  std::string_view json_type;                           // scalars: "integer", "number", "boolean", "string"
  std::string_view format;                              // scalars: "format", empty for bool and String
  bool is_unsigned = false;                             // scalars: carries "minimum" 0.0
  const SchemaType* elem = nullptr;                     // containers
  std::size_t size = 0;                                 // Arr
  std::string_view description;                         // records
  void (*fields)(std::vector<SchemaField>&) = nullptr;  // records, in declaration order
};

template <class T>
struct SchemaTypeOf;

template <schemas::Record T>
void list_fields(std::vector<SchemaField>& out) {
  T record{};
  schemas::RecordTraits<T>::visit(record, [&](const schemas::FieldInfo& field, auto& member) {
    out.push_back({&field, &SchemaTypeOf<std::decay_t<decltype(member)>>::value});
  });
}

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
template <class T>
constexpr SchemaType make_schema_type() {
  using namespace schemas;
  using K = SchemaType::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    return {.kind = K::Scalar, .name = "Boolean", .json_type = "boolean"};
  } else if constexpr (std::is_same_v<T, String>) {
    return {.kind = K::Scalar, .name = "String", .json_type = "string"};
  } else if constexpr (std::is_arithmetic_v<T>) {
    static_assert(!scalar_schema_name<T>().empty(), "not a catalogue scalar");
    return {.kind = K::Scalar,
            .name = scalar_schema_name<T>(),
            .json_type = std::is_floating_point_v<T> ? "number" : "integer",
            .format = scalar_schema_name<T>(),
            .is_unsigned = std::is_unsigned_v<T>};
  } else if constexpr (IsVec<T>::value) {
    return {.kind = K::Vec, .elem = &SchemaTypeOf<typename IsVec<T>::elem>::value};
  } else if constexpr (IsArr<T>::value) {
    return {.kind = K::Arr, .elem = &SchemaTypeOf<typename IsArr<T>::elem>::value, .size = IsArr<T>::size};
  } else if constexpr (IsOpt<T>::value) {
    static_assert(!Record<typename IsOpt<T>::elem>, "optional records are not supported");
    return {.kind = K::Opt, .elem = &SchemaTypeOf<typename IsOpt<T>::elem>::value};
  } else {
    return {.kind = K::Record,
            .name = RecordTraits<T>::kSchemaName,
            .description = RecordTraits<T>::kDescription,
            .fields = &list_fields<T>};
  }
}
#pragma GCC diagnostic pop

template <class T>
struct SchemaTypeOf {
  static constexpr SchemaType value = make_schema_type<T>();
};

nlohmann::json root_schema(const SchemaType& type);
nlohmann::json record_schema(const SchemaType& type);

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
// when T uses records, "definitions" with their schemas.
template <class T>
nlohmann::json root_schema_for() {
  return detail::root_schema(detail::SchemaTypeOf<T>::value);
}

// Object schema of a record; nested records appear as "$ref" fragments.
template <schemas::Record T>
nlohmann::json schema_fields() {
  return detail::record_schema(detail::SchemaTypeOf<T>::value);
}

// Makes a root document self-contained: expands its references against its
// "definitions" and removes them. Leaves the title alone.
nlohmann::json inline_root_schema(nlohmann::json root);

// Replaces, inside value, every object whose "$ref" names an entry of
// definitions by an expanded copy of that entry (the object's other members
// added where the copy lacks them). A reference to a name in `expanding` (a
// record containing itself) only loses its "$ref". Other references stay.
void resolve_refs(nlohmann::json& value, const nlohmann::json& definitions, std::set<std::string>& expanding);

// Prefixes a string "title" with "kivo." unless it already starts with it.
void prefix_schema_title(nlohmann::json& doc);

}  // namespace kivo_core
