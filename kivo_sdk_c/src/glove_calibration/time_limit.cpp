#include "glove_calibration/time_limit.hpp"

#include <chrono>
#include <cmath>

namespace kivo_sdk_c::calibration {

namespace {
// 2^64: the first number of seconds a limit cannot be.
constexpr double kTooLarge = 18446744073709551616.0;
}  // namespace

bool finite_positive(double seconds) noexcept { return std::isfinite(seconds) && seconds > 0.0; }

std::optional<kivo::rt::Duration> time_limit(double seconds) noexcept {
  if (!finite_positive(seconds) || seconds >= kTooLarge) return std::nullopt;
  using Ticks = kivo::rt::Duration;
  const double ticks = seconds * static_cast<double>(Ticks::period::den) / static_cast<double>(Ticks::period::num);
  // The largest tick count a double below the maximum can hold exactly.
  if (ticks >= static_cast<double>(Ticks::max().count())) return Ticks::max();
  const auto n = static_cast<Ticks::rep>(std::ceil(ticks));
  return Ticks(n > 0 ? n : 1);
}

}  // namespace kivo_sdk_c::calibration
