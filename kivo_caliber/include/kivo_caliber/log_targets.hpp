// The log targets of the hand-model calibration, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo_caliber::log_target {

inline constexpr std::string_view kSolveIk = "kivo_caliber::api::solve_ik";

}  // namespace kivo_caliber::log_target
