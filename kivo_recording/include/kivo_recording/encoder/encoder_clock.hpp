// The two clocks of the encoder task: the wall clock (ns since the Unix
// epoch, 0 before it) that stamps snapshots and judges staleness, and the
// monotonic clock that measures the recording's duration and the spacing of
// its publications. Tests hand in a clock they move themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "kivo_rt/detail/wake.hpp"

namespace kivo_recording {

using MonoInstant = kivo::rt::Instant;

class EncoderClock {
 public:
  virtual ~EncoderClock() = default;
  virtual std::uint64_t wall_ns() const = 0;
  virtual MonoInstant mono() const = 0;
};

// The system's real-time and steady clocks.
std::shared_ptr<const EncoderClock> system_encoder_clock();

// Wall-clock ns since the Unix epoch of the real-time clock (0 before it).
std::uint64_t system_wall_ns() noexcept;

// Whole seconds + nanoseconds / 1e9 from `from` to `to` (0.0 when `to` is
// earlier).
double seconds_between(MonoInstant from, MonoInstant to) noexcept;

}  // namespace kivo_recording
