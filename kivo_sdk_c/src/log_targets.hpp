// The log targets of the C interface, one per part that logs.
#pragma once

#include <string_view>

namespace kivo_sdk_c::log_target {

// The library's lifecycle and the call frame's last-resort reports.
inline constexpr std::string_view kSdkC = "kivo_sdk_c";
inline constexpr std::string_view kGloveCalibration = "kivo_sdk_c::glove_calibration";
inline constexpr std::string_view kRecording = "kivo_sdk_c::recording";
inline constexpr std::string_view kSubscription = "kivo_sdk_c::subscription";

}  // namespace kivo_sdk_c::log_target
