/*
 * Computes deadlines and interval ticks, and picks random indexes. An Interval keeps only its next
 * due time, which poll_tick arms as a timer or returns and moves on.
 */
#include "kivo_rt/time.hpp"

#include <random>

#include "kivo_rt/select.hpp"

namespace kivo::rt {

Instant deadline_after(Duration d) noexcept {
  const Instant now = Clock::now();
  if (d <= Duration::zero()) return now;
  // Compared by subtraction, because now + d could overflow.
  if (d >= Instant::max() - now) return Instant::max();
  return now + d;
}

// A period of at least one tick keeps the modulo in poll_tick from dividing by zero.
Interval::Interval(Duration period, MissedTick missed, std::optional<Instant> start)
    : period_(period > Duration::zero() ? period : Duration(1)), missed_(missed), next_(start.value_or(Clock::now())) {}

void Interval::reset() { next_ = deadline_after(period_); }

std::optional<Instant> Interval::poll_tick(Context& cx) {
  const Instant now = Clock::now();
  if (now < next_) {
    cx.arm_timer(slot_, next_);
    return std::nullopt;
  }
  const Instant due = next_;
  // With period 10, due 100 and now 137, Burst sets 110, while the other modes skip to 137 + 10 -
  // 7 = 140.
  if (missed_ == MissedTick::Burst || now - due < period_) {
    next_ = due + period_;
  } else {
    // Late by at least a whole period: the next multiple of the period after now.
    next_ = now + period_ - (now - due) % period_;
  }
  return due;
}

namespace detail {
std::size_t random_below(std::size_t n) noexcept {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return n <= 1 ? 0 : static_cast<std::size_t>(rng() % n);
}
}  // namespace detail

}  // namespace kivo::rt
