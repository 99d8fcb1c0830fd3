/*
 * Looks up type names by schema id and lists the assigned ids. The list is made at compile time
 * from the same macro lists that define the types; the names come from with_schema_type, which
 * turns a run-time id into a type for a generic lambda.
 */
#include "kivo_core/schema_id.hpp"

#include <algorithm>
#include <array>

namespace kivo_core {
namespace {

// Every assigned ID, collected from the scalar list and the record list and
// sorted at compile time.
constexpr auto kAssignedIds = [] {
  // Entries without an id, such as nested types, expand to nothing. The array's length follows
  // from the entries.
  std::array ids{
#define KIVO_SCALAR_ID(id, T, name) SchemaId{id},
      KIVO_SCALAR_IDS(KIVO_SCALAR_ID)
#undef KIVO_SCALAR_ID
#define KIVO_RECORD(T, m, id, doc) SchemaId{id},
#define KIVO_NESTED(T, m, doc)
#define KIVO_HANDWRITE(T, m, id, doc) SchemaId{id},
#define KIVO_FIELD(name, doc, ...)
#define KIVO_END(T)
#define KIVO_END_EXTRA(T, ...)
#include "kivo_core/schemas/all_records.def"
#include "kivo_core/schemas/record_macros_undef.inc"
  };
  // Sorting puts equal ids side by side, which the adjacent_find check below relies on.
  std::sort(ids.begin(), ids.end());
  return ids;
}();
// Adding or removing an id means changing this number too.
static_assert(kAssignedIds.size() == 122);
static_assert(std::adjacent_find(kAssignedIds.begin(), kAssignedIds.end()) == kAssignedIds.end(),
              "two types share a schema ID");

}  // namespace

std::string_view schema_type_name(SchemaId id) noexcept {
  if (id == 0) return "INVALID";
  std::string_view name = "Unknown";
  with_schema_type(id, [&](auto t) { name = SchemaTypeInfo<typename decltype(t)::type>::kName; });
  return name;
}

// Unlike schema_type_name, an id without a type gives an empty view here.
std::string_view schema_qualified_name(SchemaId id) noexcept {
  std::string_view name;
  with_schema_type(id, [&](auto t) { name = SchemaTypeInfo<typename decltype(t)::type>::kQualifiedName; });
  return name;
}

std::span<const SchemaId> assigned_schema_ids() noexcept { return kAssignedIds; }

}  // namespace kivo_core
