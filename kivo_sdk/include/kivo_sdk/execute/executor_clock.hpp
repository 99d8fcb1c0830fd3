// ExecutorClock: where the SDK's operations take their time from (monotonic
// now, sleeps, deadlines). Operations run on the system clock; tests give a
// stepped clock whose sleeps return at once and move its time on, so that a
// step with a two-minute deadline runs in microseconds.
#pragma once

#include <atomic>
#include <memory>

#include "kivo_rt/task.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_sdk::execute {

class ExecutorClock {
 public:
  using Instant = kivo::rt::Instant;
  using Duration = kivo::rt::Duration;

  virtual ~ExecutorClock() = default;
  virtual Instant now() const = 0;
  // Completes `d` later on this clock.
  virtual kivo::rt::Task<void> sleep(Duration d) const = 0;
  // Waits `d` on the calling thread (a blocking worker's steps).
  virtual void sleep_blocking(Duration d) const = 0;

  // now + d, saturating.
  Instant deadline_after(Duration d) const {
    const Instant start = now();
    return d > Instant::max() - start ? Instant::max() : start + d;
  }
  bool passed(Instant deadline) const { return now() >= deadline; }
};

// The runtime's monotonic clock and timers; shared by every operation.
std::shared_ptr<const ExecutorClock> system_executor_clock();

// A clock that only moves when slept on: a sleep adds its duration to now
// and returns at once. Any thread may sleep on it.
class SteppedExecutorClock final : public ExecutorClock {
 public:
  explicit SteppedExecutorClock(Instant start = Instant{}) : now_(start) {}

  Instant now() const override { return now_.load(); }
  kivo::rt::Task<void> sleep(Duration d) const override;
  void sleep_blocking(Duration d) const override { advance(d); }
  void advance(Duration d) const;

 private:
  mutable std::atomic<Instant> now_;
};

}  // namespace kivo_sdk::execute
