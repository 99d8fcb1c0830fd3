// The log targets of the device client that its tests capture.
#pragma once

#include <string_view>

namespace kivo_client::log_targets {

// The tests' own spellings, kept apart from the constants in log_target. Each text here also
// stands in the table of LogTargets.KeepTheirTexts, so a renamed target has to be changed in both
// places.
inline constexpr std::string_view kDiscoveryLog = "kivo_client::discovery";
inline constexpr std::string_view kReassemblerLog = "kivo_client::message::reassembler";
inline constexpr std::string_view kActorLog = "kivo_client::message::actor";
inline constexpr std::string_view kUdpLog = "kivo_client::transport::udp";
inline constexpr std::string_view kUsbLog = "kivo_client::transport::usb";
inline constexpr std::string_view kZenohSessionLog = "kivo_client::zenoh::session";
inline constexpr std::string_view kDeviceLog = "kivo_client::device";
inline constexpr std::string_view kStreamLog = "kivo_client::stream";

}  // namespace kivo_client::log_targets
