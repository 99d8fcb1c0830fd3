// The wrappers of the C library's send functions (see send_guard.hpp). Each is
// defined here under the library's own name; the real one is found with
// dlsym(RTLD_NEXT).
#include "kivo_testing/send_guard.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivo_testing/network.hpp"

namespace kivo_testing {

namespace {

std::atomic<SendRefusedHook> g_hook{nullptr};
// Nothing here clears it: once guard_sends() has run, the process stays guarded.
std::atomic<bool> g_forced{false};

bool guarding() {
  if (g_forced.load(std::memory_order_relaxed)) return true;
  // Read once, at the first unforced check, so setting the variable later does not guard this
  // process. Its presence is what counts, not its value.
  static const bool from_environment = std::getenv(kSendGuardEnv) != nullptr;
  return from_environment;
}

// `addr` is in network byte order, like the interface addresses it is compared with.
bool is_interface_broadcast(in_addr_t addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    // The broadcast address shares its storage with a point-to-point peer's address, and
    // IFF_BROADCAST tells which one is there.
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
  }
  ::freeifaddrs(list);
  return found;
}

bool bound_to_loopback(int fd) {
  // Zeroed and one byte longer than the length passed, so strcmp finds an end. An unbound socket
  // leaves the name empty, which does not match "lo".
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = IFNAMSIZ;
  return ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) == 0 && std::strcmp(name, "lo") == 0;
}

// Only loopback keeps a multicast on the host: the TTL does not (a TTL of 0
// is still transmitted on the interface).
bool multicast_stays_here(int fd) {
  if (bound_to_loopback(fd)) return true;
  in_addr iface{};
  socklen_t len = sizeof iface;
  return ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, &len) == 0 && (ntohl(iface.s_addr) >> 24) == 127;
}

bool is_datagram_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

void report(const char* where) {
  // Loaded once, so the pointer tested is the one called even if another thread replaces the hook.
  if (const SendRefusedHook hook = g_hook.load()) {
    hook(where);
    return;
  }
  std::fprintf(stderr, "test send guard: refused a broadcast or multicast send to %s outside a private network\n",
               where);
}

// True (errno EPERM) when the send is refused; errno untouched otherwise.
bool refuse(int fd, const sockaddr* to, socklen_t to_len) {
  if (!guarding()) return false;
  // The checks below make system calls that can change errno, which a caller of an allowed send
  // must not notice.
  const int saved = errno;
  const std::string where = send_leaves_host(fd, to, to_len);
  // The destination is judged first, so the network is inspected only for a send that could leave.
  if (where.empty() || only_loopback_network()) {
    errno = saved;
    return false;
  }
  report(where.c_str());
  // Set last, because the hook or the print in report() may overwrite errno.
  errno = EPERM;
  return true;
}

template <class F>
F real(const char* name) {
  // RTLD_NEXT skips the wrapper itself, which would otherwise call itself without end. The cast is
  // unchecked, so F must match the library function's signature exactly.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void set_send_refused_hook(SendRefusedHook hook) noexcept { g_hook.store(hook); }

void guard_sends() noexcept { g_forced.store(true); }

std::string send_leaves_host(int fd, const sockaddr* to, socklen_t to_len) {
  // Declared outside the block below because `to` may point into it for the rest of the function.
  sockaddr_storage peer{};
  // This also lets write() on files and pipes through: they are not sockets, so the type query
  // fails and the result is empty.
  if (to == nullptr) {
    // A connected datagram socket sends to its peer.
    if (!is_datagram_socket(fd)) return {};
    socklen_t len = sizeof peer;
    // An unconnected socket has no peer to judge; the real call reports that error itself.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
    to = reinterpret_cast<const sockaddr*>(&peer);
    to_len = len;
  }
  if (to->sa_family == AF_INET6 && to_len >= sizeof(sockaddr_in6)) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(to);
    // IPv6 multicast addresses start with 0xFF; everything else is unicast.
    if (a6->sin6_addr.s6_addr[0] != 0xFF) return {};
    // The low four bits are the scope and the high four are flags: ff02::1 and ff12::1 both give
    // 2, link-local, and go on to the loopback check.
    const unsigned scope = a6->sin6_addr.s6_addr[1] & 0x0F;  // 1: this interface only
    if (scope <= 1 || bound_to_loopback(fd)) return {};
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

}  // namespace kivo_testing

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len) {
  static const auto next =
      kivo_testing::real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (kivo_testing::refuse(fd, to, to_len)) return -1;
  return next(fd, buf, n, flags, to, to_len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto next = kivo_testing::real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  // A null message goes on to the real function. A null msg_name makes refuse() judge the
  // connected peer instead.
  if (message && kivo_testing::refuse(fd, static_cast<const sockaddr*>(message->msg_name), message->msg_namelen))
    return -1;
  return next(fd, message, flags);
}

extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  static const auto next = kivo_testing::real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
  // Every destination is checked before anything is sent, so a batch goes out whole or not at all:
  // if the third of five is refused, the first two are not sent either.
  for (unsigned int i = 0; messages != nullptr && i < count; ++i) {
    const msghdr& m = messages[i].msg_hdr;
    if (kivo_testing::refuse(fd, static_cast<const sockaddr*>(m.msg_name), m.msg_namelen)) return -1;
  }
  return next(fd, messages, count, flags);
}

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static const auto next = kivo_testing::real<ssize_t (*)(int, const void*, size_t, int)>("send");
  // send has no destination argument, so the null address selects the connected peer.
  if (kivo_testing::refuse(fd, nullptr, 0)) return -1;
  return next(fd, buf, n, flags);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto next = kivo_testing::real<ssize_t (*)(int, const void*, size_t)>("write");
  if (kivo_testing::refuse(fd, nullptr, 0)) return -1;
  return next(fd, buf, n);
}
