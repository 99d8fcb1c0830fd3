// The Zenoh scans: the liveliness scan of the device keys, and the guard that
// runs a scan on a thread of its own with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "kivo_client/discovered_device.hpp"
#include "kivo_client/discovery/scanned_device.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::discovery {

// The liveliness get of the alive tokens waits at most this long for other nodes.
inline constexpr std::chrono::milliseconds kAliveQueryLimit{3000};
// Each query of a device's capability summary in the manager's scan gets this
// long, once (the summary, then the plain capability key).
inline constexpr std::chrono::milliseconds kSummaryAttemptLimit{1500};

// The alive tokens seen by the process-wide Zenoh session ("kivo/*/@alive"), one
// Zenoh entry "zenoh://<segment>" per token, in reply order. Runs on a
// multi-thread runtime.
kivo::rt::Task<std::vector<DiscoveredDevice>> zenoh_liveliness_scan();
// zenoh_liveliness_scan on a runtime of its own (one worker).
std::vector<DiscoveredDevice> scan_zenoh();
// The client manager's Zenoh scan, on a runtime of its own: every alive token,
// its serial number taken from the device's capability summary (the key
// segment when the summary gives none). Log target "kivo_client::manager".
std::vector<ScannedDevice> manager_zenoh_scan();

// The hard limit on one Zenoh scan thread.
inline constexpr std::chrono::milliseconds kZenohScanLimit{8000};

// Stand-ins for the Zenoh scans and their limit. For tests; empty functions
// keep the real scans.
struct ZenohScanHooks {
  std::function<std::vector<DiscoveredDevice>()> discovery_scan;
  std::function<std::vector<ScannedDevice>()> manager_scan;
  std::chrono::milliseconds limit = kZenohScanLimit;
};
void set_zenoh_scan_hooks(ZenohScanHooks hooks);

// manager_zenoh_scan under the process-wide in-flight guard and the limit.
std::vector<ScannedDevice> scan_zenoh_guarded();

// scan_zenoh (or the hooks' discovery scan) under the guard: on a thread of
// its own, skipped while an earlier one is in flight, given up after the
// hooks' limit.
std::vector<DiscoveredDevice> scan_zenoh_guarded_for_discovery();

}  // namespace kivo_client::discovery
