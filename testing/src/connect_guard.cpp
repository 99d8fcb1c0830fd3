// The wrapper of the C library's connect (see connect_guard.hpp), defined
// under the library's own name; the real one is found with dlsym(RTLD_NEXT).
#include "kivo_testing/connect_guard.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>

#include "kivo_testing/network.hpp"

namespace kivo_testing {

namespace {

// Atomic because any thread may connect while the hook is being set; null selects the message on
// standard error.
std::atomic<ConnectRefusedHook> g_connect_hook{nullptr};

// A descriptor whose type cannot be read counts as not a datagram socket, so its address is still
// checked.
bool is_datagram(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

}  // namespace

void set_connect_refused_hook(ConnectRefusedHook hook) noexcept { g_connect_hook.store(hook); }

// Decides from its arguments alone; an empty result lets the connection through.
std::string connect_refused(const sockaddr* to, socklen_t to_len, bool in_private_network) {
  if (to == nullptr || in_private_network) return {};
  char text[INET6_ADDRSTRLEN] = {};
  // The length is checked before the cast, so a truncated address is not read past its end and is
  // left to the real connect.
  if (to->sa_family == AF_INET && to_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const in_addr a = reinterpret_cast<const sockaddr_in*>(to)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) return {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  if (to->sa_family == AF_INET6 && to_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127)) return {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
  }
  return {};
}

}  // namespace kivo_testing

extern "C" int connect(int fd, const sockaddr* to, socklen_t to_len) {
  static const auto next = reinterpret_cast<int (*)(int, const sockaddr*, socklen_t)>(::dlsym(RTLD_NEXT, "connect"));
  const int saved = errno;
  // Connecting a datagram socket only records its peer and sends nothing. Other families, such as
  // Unix sockets, pass too.
  if (to != nullptr && (to->sa_family == AF_INET || to->sa_family == AF_INET6) && !kivo_testing::is_datagram(fd)) {
    // The interface list is read only for an address beyond loopback.
    const bool beyond = !kivo_testing::connect_refused(to, to_len, false).empty();
    const std::string where =
        beyond ? kivo_testing::connect_refused(to, to_len, kivo_testing::only_loopback_network()) : std::string();
    if (!where.empty()) {
      if (const auto hook = kivo_testing::g_connect_hook.load()) {
        hook(where.c_str());
      } else {
        std::fprintf(stderr, "test connect guard: refused a connection to %s outside a private network\n",
                     where.c_str());
      }
      // Set after the hook or the print, since either may change errno.
      errno = EPERM;
      return -1;
    }
  }
  errno = saved;
  return next(fd, to, to_len);
}
