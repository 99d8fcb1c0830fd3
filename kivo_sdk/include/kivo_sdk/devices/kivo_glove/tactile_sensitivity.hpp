// The rule of the glove's tactile sensitivity parameter
// ("algorithms.tactile_binary.sensitivity") that its setter and every other
// writer apply.
#pragma once

#include <cmath>

namespace kivo_sdk::devices::kivo_glove {

// Positive and finite (a positive subnormal number too); stored as given,
// readers clamp.
inline bool is_settable_tactile_sensitivity(double value) noexcept { return std::isfinite(value) && value > 0.0; }

}  // namespace kivo_sdk::devices::kivo_glove
