// Time synchronisation with a device reached over Zenoh: the four-timestamp
// measurement of the native link, carried as two queries on the device's
// "@time_sync" key (the probe "probe", answered with T2 and T3, then the
// cumulative offset as 8 bytes, answered with "ok").
//
// The periodic task logs under kivo_client::backend.
#pragma once

#include <chrono>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_client/zenoh/proxy.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client {

inline constexpr std::chrono::seconds kZenohTimeSyncPeriod{30};

// One probe and apply. The offset cell is written only after the device accepted
// the new value. No lock, no log lines.
kivo::rt::Task<kivo::Result<time_sync::TimeSyncResult, ClientError>> zenoh_time_probe(
    ZenohProxy proxy, time_sync::OffsetCell offset,
    std::shared_ptr<time_sync::SyncClock> clock = time_sync::system_clock());

// The back-end's task: one probe (its failure ends the task for good), then one
// every `period` until aborted.
kivo::rt::Task<void> zenoh_time_sync_task(ZenohProxy proxy, time_sync::OffsetCell offset,
                                          kivo::rt::Duration period = kZenohTimeSyncPeriod);

}  // namespace kivo_client
