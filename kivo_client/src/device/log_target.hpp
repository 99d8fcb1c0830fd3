// Log target of the device connection, shared by its units.
#pragma once

#include <string_view>

namespace kivo_client {

inline constexpr std::string_view kDeviceTarget = "kivo_client::device";

}  // namespace kivo_client
