/*
 * Recognises bare IP addresses and takes the port from a socket address in text form. The port is
 * returned only when the host in front of it parses as the family its notation calls for: IPv6 in
 * brackets, IPv4 without.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kivo_sdk::manager {

std::optional<IpFamily> parse_ip(std::string_view text) {
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IpFamily::V4;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IpFamily::V6;
  return std::nullopt;
}

std::optional<std::uint16_t> socket_address_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (parse_ip(host) != IpFamily::V6) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (parse_ip(host) != IpFamily::V4) return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, value);
  // The whole rest must be a number: "80x" stops before the end, and 65536 overflows the 16-bit
  // value.
  if (port.empty() || ec != std::errc() || p != end) return std::nullopt;
  return value;
}

}  // namespace kivo_sdk::manager
