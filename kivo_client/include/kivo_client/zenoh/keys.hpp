// The device key space on Zenoh: every key of a device lives under
// "kivo/<serial>/", where <serial> is the device's serial number made safe for
// a key segment.
//
// A serial number reported by a device could otherwise change what a key
// matches ("*" would stand for every device, "a/b" would add a level, "@x"
// would enter the verbatim space). The key builders therefore turn every
// character outside [A-Za-z0-9_-] into "_" (dots included); ordinary serial
// numbers keep their usual key form ("A1.B2" gives "A1_B2").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_client {

// A copy with every "." replaced by "_": the key form of a serial number, also
// used to compare serial numbers across transports.
std::string replace_dots_with_underscores(std::string_view sn);

// The key segment of a serial number: every character (a UTF-8 sequence counts
// as one) outside [A-Za-z0-9_-] becomes "_".
std::string key_segment(std::string_view sn);

namespace zenoh_keys {

inline constexpr std::string_view kRoot = "kivo";
// Liveliness selector of every shared device.
inline constexpr std::string_view kAliveSelector = "kivo/*/@alive";

// "kivo/<sn>/<path>" with the leading "/" characters of the path removed.
std::string resource(std::string_view sn_key, std::string_view path);
std::string alive(std::string_view sn_key);                        // "kivo/<sn>/@alive"
std::string status(std::string_view sn_key);                       // "kivo/<sn>/@status"
std::string node_wildcard(std::string_view sn_key);                // "kivo/<sn>/@node/*"
std::string node(std::string_view sn_key, std::uint32_t node_id);  // "kivo/<sn>/@node/<id>"
std::string time_sync(std::string_view sn_key);                    // "kivo/<sn>/@time_sync"
std::string capability(std::string_view sn_key);                   // "kivo/<sn>/@capability"

// "<capability key>?<parameters>", e.g. parameters "kind=summary".
std::string capability_selector(std::string_view sn_key, std::string_view parameters);
// "<capability key>?kind=<kind>&index=<index>".
std::string capability_page_selector(std::string_view sn_key, std::string_view kind, std::uint8_t index);

// The serial-number part of "kivo/<sn>/@alive" (possibly empty); nothing for any other key.
std::optional<std::string> parse_alive_key(std::string_view key);
// The node id of "kivo/<sn>/@node/<id>" (an unsigned 32-bit decimal, "+" allowed); nothing otherwise.
std::optional<std::uint32_t> parse_node_id(std::string_view key);

}  // namespace zenoh_keys

// The value of parameter `name` in a selector's parameter text
// ("kind=summary&index=3"): the first piece "name=value" wins; pieces without
// "=" are skipped; nothing is percent-decoded.
std::optional<std::string> selector_param(std::string_view parameters, std::string_view name);

// Whether a locator ("udp/10.0.0.5:7447" or "10.0.0.5:7447") names a device's
// default Zenoh UDP port, 7447.
bool is_default_udp_endpoint(std::optional<std::string_view> locator);

}  // namespace kivo_client
