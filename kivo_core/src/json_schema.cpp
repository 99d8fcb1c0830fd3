/*
 * Builds JSON Schema documents from type descriptions. A generator turns a type into a root schema
 * and gathers the records it meets as named definitions, to which fields refer by $ref. For a
 * schema ID, those references are then replaced by copies of the definitions, so that the document
 * stands alone, and the title gets its prefix. Recursive records are cut off at the point where
 * they would contain themselves.
 */
#include "kivo_core/json_schema.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo_core {

using nlohmann::json;

namespace detail {
namespace {

using Kind = SchemaType::Kind;

std::string type_schema_name(const SchemaType& type) {
  if (type.kind == Kind::Vec) return "Array_of_" + type_schema_name(*type.elem);
  return std::string(type.name);
}

// Builds the schemas of one document and collects the records it uses.
class SchemaGenerator {
 public:
  json definitions = json::object();

  // Fragment of a field type; records are entered into `definitions` and
  // referred to.
  json fragment(const SchemaType& type) {
    switch (type.kind) {
      case Kind::Scalar: {
        json f = {{"type", std::string(type.json_type)}};
        if (!type.format.empty()) f["format"] = std::string(type.format);
        if (type.is_unsigned) f["minimum"] = 0.0;
        return f;
      }
      case Kind::Vec: return {{"items", fragment(*type.elem)}, {"type", "array"}};
      case Kind::Arr:
        return {{"items", fragment(*type.elem)}, {"maxItems", type.size}, {"minItems", type.size}, {"type", "array"}};
      case Kind::Opt: {
        json f = fragment(*type.elem);
        json t = std::move(f["type"]);
        // The element's type becomes a pair with null: "number" turns into ["number", "null"]. The
        // element must therefore be of a kind whose fragment has a "type", which a record's $ref
        // does not.
        f["type"] = json::array({std::move(t), "null"});
        return f;
      }
      case Kind::Record: break;
    }
    // Definitions are keyed by name alone, so record types must have distinct names; a second one
    // with the same name would get the first one's schema.
    std::string name(type.name);
    if (!definitions.contains(name)) {
      definitions[name] = json::object();  // guards against a record containing itself
      json s = record(type);
      definitions[name] = std::move(s);
    }
    return {{"$ref", std::string(kJsonSchemaDefinitionsPath) + name}};
  }

  json record(const SchemaType& type) {
    std::vector<SchemaField> fields;
    type.fields(fields);
    json properties = json::object();
    std::vector<std::string> required;
    for (const auto& field : fields) {
      json f = fragment(*field.type);
      if (!field.info->description.empty()) f["description"] = std::string(field.info->description);
      properties[std::string(field.info->name)] = std::move(f);
      // An optional field is the only kind that may be absent; a Vec is required even though it
      // can be empty.
      if (field.type->kind != Kind::Opt) required.emplace_back(field.info->name);
    }
    // Sorted so that the list does not depend on the order in which the fields are declared.
    std::sort(required.begin(), required.end());

    json schema = {{"type", "object"}};
    if (!properties.empty()) schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    if (!type.description.empty()) schema["description"] = std::string(type.description);
    return schema;
  }
};

}  // namespace

json root_schema(const SchemaType& type) {
  SchemaGenerator gen;
  // A root record is written out in place and not entered into definitions; it appears there too
  // only if it is reached again through one of its own fields.
  json root = type.kind == Kind::Record ? gen.record(type) : gen.fragment(type);
  if (!root.contains("title")) root["title"] = type_schema_name(type);
  root["$schema"] = std::string(kJsonSchemaDraft07);
  if (!gen.definitions.empty()) root["definitions"] = std::move(gen.definitions);
  return root;
}

json record_schema(const SchemaType& type) {
  SchemaGenerator gen;
  return gen.record(type);
}

}  // namespace detail

// Replaces references in place, depth first. The set holds the names being expanded on the path
// from the root to this value, not all names seen so far.
void resolve_refs(json& value, const json& definitions, std::set<std::string>& expanding) {
  if (value.is_array()) {
    for (auto& element : value) resolve_refs(element, definitions, expanding);
    return;
  }
  if (!value.is_object()) return;

  auto ref = value.find("$ref");
  if (ref != value.end() && ref->is_string()) {
    const auto& target = ref->get_ref<const std::string&>();
    if (target.starts_with(kJsonSchemaDefinitionsPath)) {
      std::string name = target.substr(kJsonSchemaDefinitionsPath.size());
      if (expanding.contains(name)) {
        // The record contains itself: dropping the $ref ends the recursion and leaves only the
        // members beside it, or an empty schema that accepts any value.
        value.erase("$ref");
        return;
      }
      // An unknown name is no error: the $ref stays and the walk goes on through the object's
      // members.
      auto def = definitions.is_object() ? definitions.find(name) : definitions.end();
      if (def != definitions.end()) {
        expanding.insert(name);
        // Copied because other references may need the same definition, still unexpanded.
        json copy = *def;
        resolve_refs(copy, definitions, expanding);
        if (copy.is_object()) {
          for (auto& [key, member] : value.items()) {
            // The definition wins over members beside the $ref, so a field's description is kept
            // only when the record has none.
            if (key != "$ref" && !copy.contains(key)) copy[key] = member;
          }
        }
        // Taken out again so that a sibling field of the same record type is expanded in full, not
        // mistaken for recursion.
        expanding.erase(name);
        value = std::move(copy);
        return;
      }
    }
  }
  for (auto& [key, member] : value.items()) resolve_refs(member, definitions, expanding);
}

json inline_root_schema(json root) {
  // The definitions are only needed as the source of copies; expanding inside
  // them as well would be wasted on a member that is removed anyway.
  json definitions = json::object();
  if (root.is_object()) {
    auto it = root.find("definitions");
    if (it != root.end()) {
      definitions = std::move(*it);
      root.erase(it);
    }
  }
  std::set<std::string> expanding;
  resolve_refs(root, definitions, expanding);
  return root;
}

void prefix_schema_title(json& doc) {
  if (!doc.is_object()) return;
  auto title = doc.find("title");
  if (title == doc.end() || !title->is_string()) return;
  auto& text = title->get_ref<std::string&>();
  if (!text.starts_with(kJsonSchemaTitlePrefix)) text.insert(0, kJsonSchemaTitlePrefix);
}

std::optional<json> json_schema_for_id(SchemaId id) {
  std::optional<json> doc;
  // The visitor fills doc, so an ID for which it is not called gives nullopt.
  with_schema_type(id, [&](auto type) {
    using T = typename decltype(type)::type;
    json d = inline_root_schema(root_schema_for<T>());
    prefix_schema_title(d);
    doc = std::move(d);
  });
  return doc;
}

JsonSchemaMap all_json_schemas() {
  const auto ids = assigned_schema_ids();
  JsonSchemaMap map;
  map.reserve(ids.size());
  for (SchemaId id : ids) {
    if (auto doc = json_schema_for_id(id)) map.emplace(id, std::move(*doc));
  }
  return map;
}

kivo::Result<std::string, std::string> json_schema_text(const json& doc) {
  try {
    // Indent -1 writes everything on one line. The strict handler throws on invalid UTF-8, which
    // becomes the error text here.
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return kivo::err(std::string(e.what()));
  }
}

}  // namespace kivo_core
