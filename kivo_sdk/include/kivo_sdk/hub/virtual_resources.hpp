// The hub's checks over a device's table of virtual resources (the tables
// are the device kinds' own, handed to the hub by its table source): whether
// an entry can be produced from the device's real resources, and the filters
// of its topic and resource lists. Every function here is pure apart from the
// debug line of the topic filter.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "kivo_client/device_class.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::hub {

inline constexpr std::string_view kHubLogTarget = log_target::kSubscriptionHubTarget;

// Device classes as the hub routes them.
using kivo_client::DeviceClass;
namespace device_class = kivo_client::device_class;

using kivo_sdk::resource_table::access_bit;
using kivo_sdk::resource_table::DependencyValues;
using kivo_sdk::resource_table::find_in_table;
using kivo_sdk::resource_table::PathSet;
using kivo_sdk::resource_table::ResourceAccess;
using kivo_sdk::resource_table::VirtualResourceHandler;
using kivo_sdk::resource_table::VirtualResourceSpec;
using kivo_sdk::resource_table::VirtualTable;

// Whether `path` can be produced from the device's real resources: real, or an
// entry whose required dependencies are all available. `resolution` holds the
// paths on the current chain; a path met again on it is unavailable.
bool virtual_resource_available(std::string_view path, const resource_table::PathSet& real,
                                resource_table::VirtualTable table, std::set<std::string, std::less<>>& resolution);

// The test behind a device's virtual topic list (logs a failing dependency
// check at debug level) and behind its virtual resource list.
bool virtual_topic_filter(const resource_table::VirtualResourceSpec& entry, bool include_internal,
                          const resource_table::PathSet& real, resource_table::VirtualTable table);
bool virtual_resource_filter(const resource_table::VirtualResourceSpec& entry, bool include_internal,
                             const resource_table::PathSet& real, resource_table::VirtualTable table);

}  // namespace kivo_sdk::hub
