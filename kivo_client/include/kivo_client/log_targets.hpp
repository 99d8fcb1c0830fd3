// The log targets of the device client, one per module. Users and tests
// filter on these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo_client::log_target {

// Each view refers to a string literal, so it stays valid for the whole run and can be kept
// without copying; constant initialisation makes it usable from other static initialisers too.
inline constexpr std::string_view kBackend = "kivo_client::backend";
inline constexpr std::string_view kCapability = "kivo_client::capability";
inline constexpr std::string_view kDevice = "kivo_client::device";
inline constexpr std::string_view kDiscovery = "kivo_client::discovery";
// Also the target of manager_zenoh_scan, although that function is declared among the discovery
// scans, so a filter on the discovery target alone misses its messages.
inline constexpr std::string_view kManager = "kivo_client::manager";
inline constexpr std::string_view kMessageActor = "kivo_client::message::actor";
inline constexpr std::string_view kMessageReassembler = "kivo_client::message::reassembler";
// This text is a prefix of the stream manager's target: matching by prefix selects both, matching
// by equality only this one.
inline constexpr std::string_view kStream = "kivo_client::stream";
inline constexpr std::string_view kStreamManager = "kivo_client::stream::manager";
inline constexpr std::string_view kTimeSync = "kivo_client::time_sync";
inline constexpr std::string_view kTransportUdp = "kivo_client::transport::udp";
inline constexpr std::string_view kTransportUsb = "kivo_client::transport::usb";
// The text sits under "zenoh" though the constant's name does not say so; it is likewise a prefix
// of the two bridge targets that follow.
inline constexpr std::string_view kBridge = "kivo_client::zenoh::bridge";
inline constexpr std::string_view kBridgeQuery = "kivo_client::zenoh::bridge::query";
inline constexpr std::string_view kBridgeSubscriptions = "kivo_client::zenoh::bridge::subscriptions";
inline constexpr std::string_view kZenohProxy = "kivo_client::zenoh::proxy";
inline constexpr std::string_view kZenohSession = "kivo_client::zenoh::session";
inline constexpr std::string_view kWatcher = "kivo_client::zenoh::watcher";

}  // namespace kivo_client::log_target
