// The tables of the process-wide hub (Hub::global()). The hub knows no device
// kind, so the tables come from above it: the manager's unit installs the
// device kinds' tables as the program starts, and the first Hub::global()
// makes the hub over them.
#pragma once

#include <cstdint>

#include "kivo_sdk/hub/rate_control.hpp"
#include "kivo_sdk/hub/virtual_resources.hpp"

namespace kivo_sdk::hub {

// A device class's virtual-resource table and stream-rate entry points.
using ProcessTable = resource_table::VirtualTable (*)(std::uint8_t device_class);
using ProcessRates = RateEntryPoints (*)(std::uint8_t device_class);

// Installs the process hub's tables (a later call replaces them; the hub
// reads them once, when it is made). Without them the process hub has no
// virtual resources and no rate-control entry points, like Hub::create().
void set_process_tables(ProcessTable tables, ProcessRates rates) noexcept;

}  // namespace kivo_sdk::hub
