#include "kivo_core/json_schema.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo_core {

using nlohmann::json;

namespace {

// Builds the schemas of one document and collects the records it uses.
class SchemaGenerator {
 public:
  json definitions = json::object();

  // Fragment of a field type; records are entered into `definitions` and
  // referred to.
  template <class T>
  json fragment() {
    using namespace schemas;
    if constexpr (!detail::scalar_schema_name<T>().empty()) {
      return scalar_fragment<T>();
    } else if constexpr (IsVec<T>::value) {
      return json{{"items", fragment<typename IsVec<T>::elem>()}, {"type", "array"}};
    } else if constexpr (IsArr<T>::value) {
      return json{{"items", fragment<typename IsArr<T>::elem>()},
                  {"maxItems", IsArr<T>::size},
                  {"minItems", IsArr<T>::size},
                  {"type", "array"}};
    } else if constexpr (IsOpt<T>::value) {
      static_assert(!Record<typename IsOpt<T>::elem>, "optional records are not supported");
      json f = fragment<typename IsOpt<T>::elem>();
      json type = std::move(f["type"]);
      f["type"] = json::array({std::move(type), "null"});
      return f;
    } else {
      std::string name = schema_name<T>();
      if (!definitions.contains(name)) {
        definitions[name] = json::object();  // guards against a record containing itself
        json s = record_schema<T>();
        definitions[name] = std::move(s);
      }
      return json{{"$ref", std::string(kJsonSchemaDefinitionsPath) + name}};
    }
  }

  template <schemas::Record T>
  json record_schema() {
    using Traits = schemas::RecordTraits<T>;
    json properties = json::object();
    std::vector<std::string> required;
    T record{};
    Traits::visit(record, [&](const schemas::FieldInfo& field, auto& member) {
      using M = std::decay_t<decltype(member)>;
      json f = fragment<M>();
      if (!field.description.empty()) f["description"] = std::string(field.description);
      properties[std::string(field.name)] = std::move(f);
      if constexpr (!schemas::IsOpt<M>::value) required.emplace_back(field.name);
    });
    std::sort(required.begin(), required.end());

    json schema = {{"type", "object"}};
    if (!properties.empty()) schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    if (!Traits::kDescription.empty()) schema["description"] = std::string(Traits::kDescription);
    return schema;
  }

 private:
  template <class T>
  static json scalar_fragment() {
    using namespace schemas;
    if constexpr (std::is_same_v<T, bool>) {
      return json{{"type", "boolean"}};
    } else if constexpr (std::is_same_v<T, String>) {
      return json{{"type", "string"}};
    } else {
      json f = {{"format", std::string(detail::scalar_schema_name<T>())},
                {"type", std::is_floating_point_v<T> ? "number" : "integer"}};
      if constexpr (std::is_unsigned_v<T>) f["minimum"] = 0.0;
      return f;
    }
  }
};

}  // namespace

template <class T>
json root_schema_for() {
  SchemaGenerator gen;
  json root;
  if constexpr (schemas::Record<T>) {
    root = gen.record_schema<T>();
  } else {
    root = gen.fragment<T>();
  }
  if (!root.contains("title")) root["title"] = schema_name<T>();
  root["$schema"] = std::string(kJsonSchemaDraft07);
  if (!gen.definitions.empty()) root["definitions"] = std::move(gen.definitions);
  return root;
}

template <schemas::Record T>
json schema_fields() {
  SchemaGenerator gen;
  return gen.record_schema<T>();
}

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
        value.erase("$ref");
        return;
      }
      auto def = definitions.is_object() ? definitions.find(name) : definitions.end();
      if (def != definitions.end()) {
        expanding.insert(name);
        json copy = *def;
        resolve_refs(copy, definitions, expanding);
        if (copy.is_object()) {
          for (auto& [key, member] : value.items()) {
            if (key != "$ref" && !copy.contains(key)) copy[key] = member;
          }
        }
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
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return kivo::err(std::string(e.what()));
  }
}

// Every type with a schema ID and every record gets its builders here.
#define KIVO_SCHEMA_INSTANTIATE(T) template json root_schema_for<T>();
#define KIVO_RECORD_INSTANTIATE(T) \
  KIVO_SCHEMA_INSTANTIATE(T)       \
  template json schema_fields<T>();

#define KIVO_SCALAR_CASE(id, T, name) KIVO_SCHEMA_INSTANTIATE(T)
KIVO_SCALAR_IDS(KIVO_SCALAR_CASE)
#undef KIVO_SCALAR_CASE

KIVO_RECORD_INSTANTIATE(schemas::Quaternion<schemas::f32>)
KIVO_RECORD_INSTANTIATE(schemas::Quaternion<schemas::f64>)

#define KIVO_RECORD(T, m, id, doc) KIVO_RECORD_INSTANTIATE(schemas::T)
#define KIVO_NESTED(T, m, doc) KIVO_RECORD_INSTANTIATE(schemas::T)
#define KIVO_HANDWRITE(T, m, id, doc) KIVO_RECORD_INSTANTIATE(schemas::T)
#define KIVO_FIELD(name, doc, ...)
#define KIVO_END(T)
#define KIVO_END_EXTRA(T, ...)
#include "kivo_core/schemas/all_records.def"
#undef KIVO_RECORD
#undef KIVO_NESTED
#undef KIVO_HANDWRITE
#undef KIVO_FIELD
#undef KIVO_END
#undef KIVO_END_EXTRA
#undef KIVO_RECORD_INSTANTIATE
#undef KIVO_SCHEMA_INSTANTIATE

}  // namespace kivo_core
