// The log targets of the hand driver, one per module.
#pragma once

#include <string_view>

namespace kivo_hand::log_target {

inline constexpr std::string_view kDeviceCore = "kivo_hand::device::core";
inline constexpr std::string_view kDeviceDemux = "kivo_hand::device::demux";
inline constexpr std::string_view kDeviceGlove = "kivo_hand::device::glove";
inline constexpr std::string_view kTactile = "kivo_hand::tactile";
inline constexpr std::string_view kTransportUsb = "kivo_hand::transport::usb";

}  // namespace kivo_hand::log_target
