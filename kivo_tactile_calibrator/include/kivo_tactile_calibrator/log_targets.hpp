// The log targets of the tactile calibrator, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo_tactile_calibrator::log_target {

inline constexpr std::string_view kLoader = "kivo_tactile_calibrator::loader";
inline constexpr std::string_view kTrain = "kivo_tactile_calibrator::train";

}  // namespace kivo_tactile_calibrator::log_target
