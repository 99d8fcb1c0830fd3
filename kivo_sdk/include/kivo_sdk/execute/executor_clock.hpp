// ExecutorClock: where the SDK's operations take their time from (monotonic
// now, sleeps, deadlines). Operations run on the system clock; tests give a
// stepped clock whose sleeps return at once and move its time on, so that a
// step with a two-minute deadline runs in microseconds.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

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

  // One poll of a wait for the deadline of `timer`: done once it has passed
  // on this clock, else the runtime's timer is armed for it. A clock that
  // only moves when slept on moves on to the deadline instead.
  virtual std::optional<kivo::Unit> poll_deadline(kivo::rt::Sleep& timer, kivo::rt::Context& cx) const {
    if (passed(timer.deadline())) return kivo::Unit{};
    return timer.poll(cx);
  }
};

// A future that completes when `deadline` passes on `clock`, for select.
// Borrows the clock.
class DeadlineWait {
 public:
  using Output = kivo::Unit;
  DeadlineWait(const ExecutorClock& clock, ExecutorClock::Instant deadline) : clock_(&clock), timer_(deadline) {}
  std::optional<Output> poll(kivo::rt::Context& cx) { return clock_->poll_deadline(timer_, cx); }

 private:
  const ExecutorClock* clock_;
  kivo::rt::Sleep timer_;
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
  std::optional<kivo::Unit> poll_deadline(kivo::rt::Sleep& timer, kivo::rt::Context& cx) const override;

 private:
  mutable std::atomic<Instant> now_;
};

}  // namespace kivo_sdk::execute
