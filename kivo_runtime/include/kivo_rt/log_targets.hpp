// The log targets of the runtime, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo::rt::log_target {

inline constexpr std::string_view kRuntime = "kivo_rt::runtime";

}  // namespace kivo::rt::log_target
