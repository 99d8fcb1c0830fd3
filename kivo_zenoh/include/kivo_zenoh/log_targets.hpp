// The log targets of the Zenoh messaging layer, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo::zenoh::log_target {

inline constexpr std::string_view kTransport = "kivo_zenoh::transport";

}  // namespace kivo::zenoh::log_target
