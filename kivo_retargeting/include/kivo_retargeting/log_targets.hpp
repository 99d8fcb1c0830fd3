// The log targets of the retargeting, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo_retargeting::log_target {

inline constexpr std::string_view kTopo = "kivo_retargeting::topo";

}  // namespace kivo_retargeting::log_target
