// The time limit of a calibration, given by the host in seconds.
#pragma once

#include <optional>

#include "kivo_rt/detail/wake.hpp"

namespace kivo_sdk_c::calibration {

// Whether `seconds` is a usable limit at all: finite and above zero
// (subnormal values pass).
bool finite_positive(double seconds) noexcept;

// The limit as a duration for a finite positive `seconds`: none from 2^64
// seconds on (too large to represent); below that a limit beyond the clock's
// range is the longest duration the clock has, whose deadline saturates (it
// never comes).
std::optional<kivo::rt::Duration> time_limit(double seconds) noexcept;

}  // namespace kivo_sdk_c::calibration
