// The asynchronous runtimes the SDK itself creates, all built here. One is
// process-wide: the hub's runtime, which is also the SDK's general runtime
// (blocking calls of the C interface, the process manager's event tasks, the
// recorder driven from a plain thread). The others each belong to one owner
// and end with it.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::runtimes {

using RuntimeResult = kivo::Result<kivo::rt::Runtime, kivo::rt::RuntimeError>;

// The hub's runtime: threads "subscription-hub", two workers whatever the
// number of processors,
// made on first use and kept for the life of the process (its workers stop
// at exit). A failed build ends the process.
const kivo::rt::Runtime& hub_runtime();

// The SDK's general runtime, a handle of the hub's runtime; also makes sure
// the process-wide hub exists, by the step the hub installs.
kivo::rt::Handle sdk_runtime();

// A manager's own runtime for its connection events when it is given none:
// one worker named "kivo-sdk-events".
RuntimeResult manager_events_runtime();
// The runtime of one takeover or grace-period thread: one worker named
// "kivo-takeover".
RuntimeResult takeover_runtime();
// The runtime of one tactile collection: two workers named "tactile-collect".
RuntimeResult tactile_collect_runtime();

}  // namespace kivo_sdk::runtimes
