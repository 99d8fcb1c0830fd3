// Timers: sleep, deadlines (timeout), and periodic intervals.
#pragma once

#include <optional>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt {

// Completes at its deadline. Created by sleep()/sleep_until().
class Sleep {
 public:
  using Output = kivo::Unit;
  explicit Sleep(Instant deadline) noexcept : deadline_(deadline) {}

  Instant deadline() const noexcept { return deadline_; }
  std::optional<Output> poll(Context& cx) {
    if (Clock::now() >= deadline_) return Output{};
    cx.arm_timer(slot_, deadline_);
    return std::nullopt;
  }

 private:
  Instant deadline_;
  detail::TimerSlot slot_;
};

// Now + d, saturating instead of overflowing.
Instant deadline_after(Duration d) noexcept;

inline Sleep sleep_until(Instant deadline) noexcept { return Sleep(deadline); }
inline Sleep sleep(Duration d) noexcept { return Sleep(deadline_after(d)); }

struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

// `fut` with a deadline: its output, or Elapsed when the deadline came first.
template <class F>
class Timeout {
 public:
  using Output = Result<OutputOf<F>, Elapsed>;
  Timeout(F&& fut, Instant deadline) : fut_(std::forward<F>(fut)), sleep_(deadline) {}

  std::optional<Output> poll(Context& cx) {
    if (auto out = fut_.poll(cx)) return ready<Output>(std::move(*out));
    if (sleep_.poll(cx)) return ready<Output>(kivo::err(Elapsed{}));
    return std::nullopt;
  }

 private:
  F fut_;
  Sleep sleep_;
};

template <Pollable F>
Timeout<F> timeout_at(Instant deadline, F&& fut) {
  return Timeout<F>(std::forward<F>(fut), deadline);
}
template <Pollable F>
Timeout<F> timeout(Duration d, F&& fut) {
  return Timeout<F>(std::forward<F>(fut), deadline_after(d));
}

// What an Interval does with ticks that fell due while nobody was waiting.
enum class MissedTick {
  Burst,  // deliver them at once, one after another (each keeps its slot)
  Skip,   // drop them; the next tick falls on the next multiple of the period
};

// Periodic ticks; the first one falls due at `start` (default: at once). A tick
// yields the instant it was scheduled for. Does not move once ticked.
class Interval {
 public:
  explicit Interval(Duration period, MissedTick missed = MissedTick::Burst,
                    std::optional<Instant> start = std::nullopt);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  class Tick {
   public:
    using Output = Instant;
    explicit Tick(Interval& iv) noexcept : iv_(&iv) {}
    std::optional<Output> poll(Context& cx) { return iv_->poll_tick(cx); }

   private:
    Interval* iv_;
  };

  Tick tick() noexcept { return Tick(*this); }
  // The next tick falls one period from now.
  void reset();
  Duration period() const noexcept { return period_; }
  MissedTick missed_tick_behavior() const noexcept { return missed_; }

 private:
  std::optional<Instant> poll_tick(Context& cx);

  Duration period_;
  MissedTick missed_;
  Instant next_;
  detail::TimerSlot slot_;
};

}  // namespace kivo::rt
