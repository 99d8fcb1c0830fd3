#include "kivo_core/schema_id.hpp"

#include <algorithm>
#include <array>

namespace kivo_core {
namespace {

constexpr auto kAssignedIds = [] {
  std::array<SchemaId, 122> ids{};
  std::size_t n = 0;
  for (std::uint32_t id = 1; id <= 0xffff; ++id) {
    if (with_schema_type(static_cast<SchemaId>(id), [](auto) {})) {
      if (n < ids.size()) ids[n] = static_cast<SchemaId>(id);
      ++n;
    }
  }
  return std::pair{ids, n};
}();

}  // namespace

std::string_view schema_type_name(SchemaId id) noexcept {
  if (id == 0) return "INVALID";
  std::string_view name = "Unknown";
  with_schema_type(id, [&](auto t) { name = SchemaTypeInfo<typename decltype(t)::type>::kName; });
  return name;
}

std::string_view schema_qualified_name(SchemaId id) noexcept {
  std::string_view name;
  with_schema_type(id, [&](auto t) { name = SchemaTypeInfo<typename decltype(t)::type>::kQualifiedName; });
  return name;
}

std::span<const SchemaId> assigned_schema_ids() noexcept {
  return {kAssignedIds.first.data(), std::min(kAssignedIds.second, kAssignedIds.first.size())};
}

}  // namespace kivo_core
