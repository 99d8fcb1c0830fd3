// Linked into every test program: a broadcast or multicast datagram that
// could leave this host is refused (EPERM, and the running test fails) unless
// the test runs in a private network (see kivo_testing/network.hpp).
// Multicast bound to loopback or with a TTL of 0 stays on the host and is let
// through. The send functions of the C library are wrapped by defining them
// here; the real ones are found with dlsym(RTLD_NEXT).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kivo_testing/network.hpp"

namespace {

bool is_interface_broadcast(in_addr_t addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
  }
  ::freeifaddrs(list);
  return found;
}

bool multicast_stays_here(int fd) {
  unsigned char ttl = 1;
  socklen_t len = sizeof ttl;
  if (::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len) == 0 && ttl == 0) return true;
  in_addr iface{};
  len = sizeof iface;
  return ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, &len) == 0 && (ntohl(iface.s_addr) >> 24) == 127;
}

// The destination's text when this send could reach beyond the host.
std::string leaving_host(int fd, const sockaddr* to, socklen_t to_len) {
  if (!to) return {};
  if (to->sa_family == AF_INET6 && to_len >= sizeof(sockaddr_in6)) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(to);
    if (a6->sin6_addr.s6_addr[0] != 0xFF) return {};
    const unsigned scope = a6->sin6_addr.s6_addr[1] & 0x0F;  // 1: this interface only
    if (scope <= 1) return {};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    return text;
  }
  if (to->sa_family != AF_INET || to_len < sizeof(sockaddr_in)) return {};
  const in_addr addr = reinterpret_cast<const sockaddr_in*>(to)->sin_addr;
  const std::uint32_t host = ntohl(addr.s_addr);
  bool leaves = false;
  if ((host >> 28) == 0xE) {
    leaves = !multicast_stays_here(fd);
  } else {
    int broadcast = 0;
    socklen_t len = sizeof broadcast;
    // Without SO_BROADCAST the kernel refuses a broadcast itself.
    if (::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &len) == 0 && broadcast != 0) {
      leaves = host == INADDR_BROADCAST || is_interface_broadcast(addr.s_addr);
    }
  }
  if (!leaves) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

bool refuse(int fd, const sockaddr* to, socklen_t to_len) {
  const std::string where = leaving_host(fd, to, to_len);
  if (where.empty() || kivo_testing::only_loopback_network()) return false;
  std::fprintf(stderr, "test network guard: refused a broadcast or multicast send to %s outside a private network\n",
               where.c_str());
  ADD_FAILURE() << "a broadcast or multicast send to " << where
                << " outside a private network namespace (run the test in one, or stub the interface list)";
  errno = EPERM;
  return true;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (refuse(fd, to, to_len)) return -1;
  return next(fd, buf, n, flags, to, to_len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (message && refuse(fd, static_cast<const sockaddr*>(message->msg_name), message->msg_namelen)) return -1;
  return next(fd, message, flags);
}
