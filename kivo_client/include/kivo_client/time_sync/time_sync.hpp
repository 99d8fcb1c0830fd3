// Time synchronisation over the native link: one TIME_SYNC / TIME_APPLY
// exchange measures how far the device clock is from the host wall clock and
// tells the device the cumulative correction; the automatic task repeats it.
// Log target "kivo_client::time_sync" (the automatic task logs under
// "kivo_client::device").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::time_sync {

// What every successful synchronisation returns; all in microseconds.
struct TimeSyncResult {
  std::int64_t offset_us = 0;  // the new cumulative offset (host minus device)
  std::int64_t rtt_us = 0;
  std::uint64_t t4_us = 0;  // host wall clock when the answer arrived
  bool operator==(const TimeSyncResult&) const = default;
};

// The link's cumulative offset last accepted by the device.
using OffsetCell = std::shared_ptr<std::atomic<std::int64_t>>;
// Serialises every synchronisation of one link.
using TimeSyncLock = kivo::rt::Mutex<kivo::Unit>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The clocks a measurement reads; tests step them.
class SyncClock {
 public:
  virtual ~SyncClock() = default;
  // Wall clock in microseconds since the Unix epoch (0 before the epoch).
  virtual std::uint64_t wall_us() = 0;
  virtual kivo::rt::Instant monotonic() = 0;
};
// The system's clocks.
std::shared_ptr<SyncClock> system_clock();

// Wall clock in microseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_us() noexcept;

// The arithmetic of one measurement. T1..T4 enter as signed 64-bit values;
// the sums are taken in 128 bits, so device-supplied times cannot overflow.
struct Measurement {
  std::int64_t drift_us = 0;       // ((T1 + T4) - (T2 + T3)) / 2, truncated toward zero, saturated
  std::int64_t cumulative_us = 0;  // last + drift, saturated at the signed 64-bit limits
  bool operator==(const Measurement&) const = default;
};
Measurement measure(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4, std::int64_t last) noexcept;

// Largest accepted difference between the wall-clock and the monotonic
// duration of one measurement.
inline constexpr std::int64_t kClockJumpLimitUs = 50'000;
// ClockJump when |(T4 - T1) - rtt| exceeds the limit.
std::optional<ClientError> clock_jump(std::uint64_t t1, std::uint64_t t4, std::int64_t rtt_us) noexcept;

// One TIME_SYNC / TIME_APPLY exchange with the device. The offset cell is
// written only after the device accepted the new value. The caller holds
// the link's time-sync lock.
kivo::rt::Task<kivo::Result<TimeSyncResult, ClientError>> exchange(message::MessageActorHandle actor, OffsetCell offset,
                                                                   std::uint32_t session_id,
                                                                   std::shared_ptr<SyncClock> clock = system_clock());

// The exchange under `lock`.
kivo::rt::Task<kivo::Result<TimeSyncResult, ClientError>> locked_exchange(TimeSyncLock lock,
                                                                          message::MessageActorHandle actor,
                                                                          OffsetCell offset, std::uint32_t session_id);

// Repeats the exchange every `interval` until `stop` is raised (checked after
// each sleep); a round whose session id reads 0 is skipped.
kivo::rt::Task<void> auto_sync_task(kivo::rt::Duration interval, StopFlag stop, TimeSyncLock lock,
                                    std::function<std::uint32_t()> session_id, OffsetCell offset,
                                    message::MessageActorHandle actor);

}  // namespace kivo_client::time_sync
