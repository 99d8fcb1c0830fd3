// The example device's virtual resources: its one topic, "example".
#pragma once

#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::example {

resource_table::VirtualTable example_virtual_resources();

}  // namespace kivo_sdk::devices::example
