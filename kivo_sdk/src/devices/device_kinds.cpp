/*
 * Maps a device class to its virtual resource table and rate entry points, and answers questions
 * about resource paths from those tables. Lookups for a known class go through
 * virtual_resource_specs, so a class without a table simply matches nothing. Lookups without a
 * class walk the glove, example and second-generation hand tables in that order. A new table
 * therefore has to go into both the switch and the ordered list, or the two kinds of lookup
 * disagree.
 */
#include "kivo_sdk/devices/device_kinds.hpp"

#include <array>

#include "kivo_sdk/devices/example/virtual_resources.hpp"
#include "kivo_sdk/devices/kivo_glove/rate_entry_points.hpp"
#include "kivo_sdk/devices/kivo_glove/virtual_resources.hpp"
#include "kivo_sdk/devices/kivo_hand_2/rate_entry_points.hpp"
#include "kivo_sdk/devices/kivo_hand_2/virtual_resources.hpp"

namespace kivo_sdk::devices {

namespace {

// The class tables in their fixed order.
std::array<resource_table::VirtualTable, 3> tables_in_order() {
  return {kivo_glove::glove_virtual_resources(), example::example_virtual_resources(),
          kivo_hand_2::hand2_virtual_resources()};
}

}  // namespace

resource_table::VirtualTable virtual_resource_specs(DeviceClass cls) {
  switch (cls) {
    case device_class::kGlove: return kivo_glove::glove_virtual_resources();
    case device_class::kExample: return example::example_virtual_resources();
    case device_class::kHandGen2: return kivo_hand_2::hand2_virtual_resources();
    default: return {};  // the first-generation hand and unknown models have none
  }
}

hub::RateEntryPoints rate_entry_points(DeviceClass cls) {
  switch (cls) {
    case device_class::kGlove: return kivo_glove::glove_rate_entry_points();
    case device_class::kHandGen2: return kivo_hand_2::hand2_rate_entry_points();
    default: return {};
  }
}

bool is_virtual_resource_name(DeviceClass cls, std::string_view path) {
  return resource_table::find_in_table(virtual_resource_specs(cls), path) != nullptr;
}

bool is_param_virtual_resource(DeviceClass cls, std::string_view path) {
  return resource_table::is_param_entry(virtual_resource_specs(cls), path);
}

// One internal entry vetoes the path even if an earlier table already matched, so the loop cannot
// stop at its first hit. Entries that are not both global and subscribable have no say.
bool is_global_topic(std::string_view path) {
  bool found = false;
  for (const auto table : tables_in_order()) {
    for (const auto& e : table) {
      if (e.path != path || !e.global || !e.is_subscribable()) continue;
      if (e.internal) return false;
      found = true;
    }
  }
  return found;
}

// The first match in table order wins; null means that no entry satisfied pred.
const resource_table::VirtualResourceSpec* find_virtual_resource_spec(
    const std::function<bool(const resource_table::VirtualResourceSpec&)>& pred) {
  for (const auto table : tables_in_order()) {
    for (const auto& e : table) {
      if (pred(e)) return &e;
    }
  }
  return nullptr;
}

}  // namespace kivo_sdk::devices
