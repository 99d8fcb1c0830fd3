// The Zenoh scan as the full discovery scan runs it.
#pragma once

#include <vector>

#include "kivo_client/discovered_device.hpp"

namespace kivo_client::discovery {

// scan_zenoh (or the hooks' discovery scan) under the guard: on a thread of
// its own, skipped while an earlier one is in flight, given up after the
// hooks' limit.
std::vector<DiscoveredDevice> scan_zenoh_guarded_for_discovery();

}  // namespace kivo_client::discovery
