/*
 * Looks up virtual resources by exact path with a linear scan.
 */
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::resource_table {

const VirtualResourceSpec* find_in_table(VirtualTable table, std::string_view path) {
  for (const auto& e : table) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// An entry counts as a parameter if it can be read or written but not subscribed to; an unknown
// path gives false.
bool is_param_entry(VirtualTable table, std::string_view path) {
  const auto* e = find_in_table(table, path);
  if (!e) return false;
  return (e->supports(ResourceAccess::Get) || e->supports(ResourceAccess::Set)) && !e->is_subscribable();
}

}  // namespace kivo_sdk::resource_table
