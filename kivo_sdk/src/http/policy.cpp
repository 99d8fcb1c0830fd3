/*
 * Judges URLs and socket addresses from their text and bytes alone, without looking any name up.
 * url_allowed passes https with a non-empty host, and plain http just where the host is a loopback
 * IP literal. For that, url_host cuts the host out of the authority and is_loopback_literal parses
 * it into a sockaddr, so that text and socket addresses meet the same test in is_loopback_address.
 */
#include "kivo_sdk/http/policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace kivo_sdk::http {
namespace {

// Folds `text` alone, so `prefix` has to come in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The authority of a URL after its scheme: up to the first '/', '?' or '#'.
std::string_view authority(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool is_loopback_address(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

bool is_loopback_literal(std::string_view host) {
  const std::string text(host);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1)
    return is_loopback_address(reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1)
    return is_loopback_address(reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
  return false;
}

std::string_view url_host(std::string_view url) {
  std::string_view auth = authority(url);
  if (auth.find('@') != std::string_view::npos) return {};
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return {};
    // For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1".
    return auth.substr(1, close - 1);
  }
  return auth.substr(0, auth.find(':'));
}

bool url_allowed(std::string_view url) {
  if (authority(url).find('@') != std::string_view::npos) return false;
  if (starts_with_nocase(url, "https://")) return !url_host(url).empty();
  // The name localhost fails here, as inet_pton takes addresses and no names.
  if (starts_with_nocase(url, "http://")) return is_loopback_literal(url_host(url));
  return false;
}

}  // namespace kivo_sdk::http
