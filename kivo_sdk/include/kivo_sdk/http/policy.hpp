// What the SDK's HTTP client may ask for, decided before a request starts and
// again when a socket opens.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace kivo_sdk::http {

// True for an address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool is_loopback_address(const sockaddr* address, socklen_t length);

// True when `host` (as it stands in a URL, IPv6 in brackets, no port) is a
// literal loopback address; names such as "localhost" are not.
bool is_loopback_literal(std::string_view host);

// True for "https://" to any host and "http://" to a literal loopback
// address; false for anything else, and for a URL with user information.
bool url_allowed(std::string_view url);

// The host of an http or https URL as it stands there (brackets kept off);
// empty when the URL has none.
std::string_view url_host(std::string_view url);

}  // namespace kivo_sdk::http
