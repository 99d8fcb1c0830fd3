// IP address and socket-address text forms, as connect reads an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_sdk::manager {

enum class IpFamily : std::uint8_t { V4, V6 };

// The family of a bare IP address ("192.0.2.10", "fe80::1"); none otherwise.
std::optional<IpFamily> parse_ip(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" -> the port; none for any other text.
std::optional<std::uint16_t> socket_address_port(std::string_view text);

}  // namespace kivo_sdk::manager
