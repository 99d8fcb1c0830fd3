/*
 * Supplies wall time in nanoseconds and monotonic instants through one shared clock object, so
 * that durations do not depend on changes to the wall clock.
 */
#include "kivo_recording/encoder/encoder_clock.hpp"

#include <time.h>

#include <chrono>

namespace kivo_recording {
namespace {

class SystemClock final : public EncoderClock {
 public:
  std::uint64_t wall_ns() const override { return system_wall_ns(); }
  MonoInstant mono() const override { return kivo::rt::Clock::now(); }
};

}  // namespace

std::shared_ptr<const EncoderClock> system_encoder_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::uint64_t system_wall_ns() noexcept {
  timespec ts{};
  // A failed read or a time before 1970 gives 0 rather than wrapping to a huge unsigned value.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double seconds_between(MonoInstant from, MonoInstant to) noexcept {
  if (to <= from) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Whole seconds and the remainder are converted apart to keep precision: 2,500,000,000 ns gives
  // 2 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace kivo_recording
