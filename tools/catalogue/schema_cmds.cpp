// kivo-catalogue schema ID   the JSON Schema document of one schema ID
// kivo-catalogue schemas     every document, one per line, ascending ID order
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "kivo_core/json_schema.hpp"

namespace kivo_catalogue {
namespace {

// On a failed conversion the reason goes to stderr and stdout gets nothing, so no partial line
// appears.
bool print_document(const nlohmann::json& doc) {
  auto text = kivo_core::json_schema_text(doc);
  if (!text) {
    std::fprintf(stderr, "kivo-catalogue: %s\n", text.error().c_str());
    return false;
  }
  text->push_back('\n');
  std::fwrite(text->data(), 1, text->size(), stdout);
  return true;
}

}  // namespace

// Returns 2 for text that is no ID and 1 for an ID without a document; the latter message shows
// the ID in decimal, so 0x10 is reported as 16.
int cmd_schema(std::string_view id_text) {
  auto id = parse_schema_id(id_text);
  if (!id) {
    std::fprintf(stderr, "kivo-catalogue: not a schema id: %.*s\n", static_cast<int>(id_text.size()), id_text.data());
    return 2;
  }
  auto doc = kivo_core::json_schema_for_id(*id);
  if (!doc) {
    std::fprintf(stderr, "JSON schema is unavailable for schema id %u\n", static_cast<unsigned>(*id));
    return 1;
  }
  return print_document(*doc) ? 0 : 1;
}

int cmd_schemas() {
  const auto docs = kivo_core::all_json_schemas();
  // Output follows this ID list, not the map, and skips IDs without a document. The first failed
  // print ends the run, with earlier lines already written.
  for (auto id : kivo_core::assigned_schema_ids()) {
    auto it = docs.find(id);
    if (it == docs.end()) continue;
    if (!print_document(it->second)) return 1;
  }
  return 0;
}

}  // namespace kivo_catalogue
