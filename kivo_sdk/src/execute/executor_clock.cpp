/*
 * Provides executors with time, either from the real runtime clock or from a stepped clock that
 * moves only when told to. On the stepped clock, sleeping or polling a deadline jumps time forward
 * and completes at once.
 */
#include "kivo_sdk/execute/executor_clock.hpp"

#include <thread>

namespace kivo_sdk::execute {
namespace {

class SystemClock final : public ExecutorClock {
 public:
  Instant now() const override { return kivo::rt::Clock::now(); }
  kivo::rt::Task<void> sleep(Duration d) const override { co_await kivo::rt::sleep(d); }
  void sleep_blocking(Duration d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<const ExecutorClock> system_executor_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

kivo::rt::Task<void> SteppedExecutorClock::sleep(Duration d) const {
  advance(d);
  co_return;
}

std::optional<kivo::Unit> SteppedExecutorClock::poll_deadline(kivo::rt::Sleep& timer, kivo::rt::Context&) const {
  const Instant cur = now();
  if (cur < timer.deadline()) advance(timer.deadline() - cur);
  return kivo::Unit{};
}

void SteppedExecutorClock::advance(Duration d) const {
  Instant cur = now_.load();
  for (;;) {
    // Comparing with the remaining room avoids overflow; time stops at the maximum instead.
    const Instant next = d > Instant::max() - cur ? Instant::max() : cur + d;
    // On failure cur is reloaded, so no concurrent advance is lost.
    if (now_.compare_exchange_weak(cur, next)) return;
  }
}

}  // namespace kivo_sdk::execute
