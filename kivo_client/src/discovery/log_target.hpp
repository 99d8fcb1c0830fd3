// Log target of device discovery, shared by its units.
#pragma once

#include <string_view>

namespace kivo_client {

inline constexpr std::string_view kDiscoveryTarget = "kivo_client::discovery";

}  // namespace kivo_client
