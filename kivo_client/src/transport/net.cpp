/*
 * Turns "host:port" text into socket addresses, formats addresses back to text, and binds a UDP
 * socket to the first resolved address that accepts it. Failures travel as readable strings, taken
 * from the resolver or from errno.
 */
#include "transport/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace kivo_client::transport::net {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

kivo::Result<std::vector<SockAddr>, std::string> resolve(std::string_view text) {
  // Splits at the last colon because IPv6 hosts contain colons themselves: "[::1]:8080" gives the
  // host "[::1]" and the port "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return kivo::err(std::string("invalid socket address"));
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be consumed, so "80x" fails on the leftover character, and "70000" fails
  // because it exceeds 16 bits.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return kivo::err(std::string("invalid port value"));
  }
  // The resolver expects an IPv6 literal without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return kivo::err(fmt::format("failed to lookup address information: {}",
                                 rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc))));
  }
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    // The lookup got no service name, so the port is filled in here, in network byte order.
    if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(port);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string to_string(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // Brackets keep the port separable from the address, in the form resolve() accepts.
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

kivo::Result<UniqueFd, std::string> bind_udp(std::string_view bind_text) {
  const auto addrs = KIVO_TRY(resolve(bind_text));
  // Reported if the list is empty; otherwise the error of the last address tried replaces it.
  std::string last = "could not resolve to any address";
  for (const SockAddr& a : addrs) {
    UniqueFd fd(::socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = errno_text(errno);
      continue;
    }
    if (::bind(fd.get(), a.get(), a.len) != 0) {
      last = errno_text(errno);
      continue;
    }
    return fd;
  }
  return kivo::err(std::move(last));
}

}  // namespace kivo_client::transport::net
