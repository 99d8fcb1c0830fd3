// The device kinds by class: each kind's table of virtual resources and of
// stream-rate entry points, and the lookups over all of them. The manager
// hands `virtual_resource_specs` and `rate_entry_points` to the hub as its
// table sources.
#pragma once

#include <functional>
#include <string_view>

#include "kivo_client/device_class.hpp"
#include "kivo_sdk/hub/rate_control.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices {

using kivo_client::DeviceClass;
namespace device_class = kivo_client::device_class;

// The class's table (empty for classes without virtual resources).
resource_table::VirtualTable virtual_resource_specs(DeviceClass cls);
// The class's topics that accept a stream rate (none for classes without).
hub::RateEntryPoints rate_entry_points(DeviceClass cls);

bool is_virtual_resource_name(DeviceClass cls, std::string_view path);
// The entry grants get or set and not subscribe.
bool is_param_virtual_resource(DeviceClass cls, std::string_view path);

// Served merged over all devices: some class has a global, subscribable entry
// of that path and none of those entries is internal.
bool is_global_topic(std::string_view path);

// The first entry over all class tables (glove, example device, second-
// generation hand) that satisfies `pred`.
const resource_table::VirtualResourceSpec* find_virtual_resource_spec(
    const std::function<bool(const resource_table::VirtualResourceSpec&)>& pred);

}  // namespace kivo_sdk::devices
