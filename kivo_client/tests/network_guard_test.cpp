// The guard every test program carries: a broadcast or multicast send that
// could leave the host fails the test (and is not sent) unless the test runs
// in a private network; what stays on the host passes. Checked against the
// wire too: in a namespace of its own with a LAN-like veth pair, a capture on
// the far end sees nothing of what the guard lets through.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kivo_testing/connect_guard.hpp"
#include "kivo_testing/network.hpp"
#include "kivo_testing/send_guard.hpp"
#include "link_test_util.hpp"

namespace kivo_client {
namespace {

constexpr std::uint16_t kGuardedPort = 9;
constexpr std::uint16_t kMarkerPort = 10;

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

struct Datagram {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Datagram() { ::close(fd); }
  // -1 with errno, or the bytes sent.
  ssize_t send_to(const char* ip, std::uint16_t port = kGuardedPort) const {
    const sockaddr_in to = address(ip, port);
    const std::uint8_t byte = 0;
    return ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void multicast_through_loopback() const {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  }
  void multicast_ttl_zero() const {
    const unsigned char ttl = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  }
  void connect_to(const char* ip) const {
    const sockaddr_in to = address(ip, kGuardedPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
};

// Each way of sending one datagram: to an address, or on a connected socket.
struct SendKind {
  const char* name;
  std::function<ssize_t(const Datagram&, const char* ip)> send;
};

const std::vector<SendKind>& send_kinds() {
  static const std::vector<SendKind> kinds = {
      {"sendto", [](const Datagram& d, const char* ip) { return d.send_to(ip); }},
      {"sendmsg",
       [](const Datagram& d, const char* ip) {
         sockaddr_in to = address(ip, kGuardedPort);
         std::uint8_t byte = 0;
         iovec io{&byte, 1};
         msghdr m{};
         m.msg_name = &to;
         m.msg_namelen = sizeof to;
         m.msg_iov = &io;
         m.msg_iovlen = 1;
         return ::sendmsg(d.fd, &m, 0);
       }},
      {"sendmmsg",
       [](const Datagram& d, const char* ip) -> ssize_t {
         sockaddr_in to = address(ip, kGuardedPort);
         std::uint8_t byte = 0;
         iovec io{&byte, 1};
         mmsghdr m[2]{};
         for (auto& one : m) {
           one.msg_hdr.msg_name = &to;
           one.msg_hdr.msg_namelen = sizeof to;
           one.msg_hdr.msg_iov = &io;
           one.msg_hdr.msg_iovlen = 1;
         }
         return ::sendmmsg(d.fd, m, 2, 0);
       }},
      {"send on a connected socket",
       [](const Datagram& d, const char* ip) {
         d.connect_to(ip);
         const std::uint8_t byte = 0;
         return ::send(d.fd, &byte, 1, 0);
       }},
      {"write on a connected socket",
       [](const Datagram& d, const char* ip) {
         d.connect_to(ip);
         const std::uint8_t byte = 0;
         return ::write(d.fd, &byte, 1);
       }},
      {"sendto without an address on a connected socket",
       [](const Datagram& d, const char* ip) {
         d.connect_to(ip);
         const std::uint8_t byte = 0;
         return ::sendto(d.fd, &byte, 1, 0, nullptr, 0);
       }},
  };
  return kinds;
}

constexpr const char* kRefused = "outside a private network namespace";

// Every kind of send of what could leave: refused, failing the test, EPERM.
void expect_refused_everywhere() {
  const struct {
    const char* name;
    const char* ip;
    std::function<void(const Datagram&)> setup;
  } cases[] = {
      {"broadcast", "255.255.255.255",
       [](const Datagram& d) {
         const int on = 1;
         ASSERT_EQ(::setsockopt(d.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
       }},
      {"multicast on the default interface", "239.255.0.1", [](const Datagram&) {}},
      {"multicast with a TTL of 0", "239.255.0.1", [](const Datagram& d) { d.multicast_ttl_zero(); }},
  };
  for (const auto& c : cases) {
    for (const SendKind& kind : send_kinds()) {
      SCOPED_TRACE(std::string(c.name) + " by " + kind.name);
      Datagram d;
      c.setup(d);
      ssize_t sent = 0;
      int error = 0;
      EXPECT_NONFATAL_FAILURE(
          {
            sent = kind.send(d, c.ip);
            error = errno;
          },
          kRefused);
      EXPECT_EQ(sent, -1);
      EXPECT_EQ(error, EPERM);
    }
  }
}

// Every kind of send of what stays on the host: let through.
void send_what_stays_on_the_host() {
  for (const SendKind& kind : send_kinds()) {
    SCOPED_TRACE(kind.name);
    Datagram unicast;
    EXPECT_GE(kind.send(unicast, "127.0.0.1"), 1);
    Datagram on_loopback;
    on_loopback.multicast_through_loopback();
    errno = 0;
    (void)kind.send(on_loopback, "239.255.0.1");
    EXPECT_NE(errno, EPERM);
  }
  // Without SO_BROADCAST the kernel refuses a broadcast itself, so the
  // guard leaves it alone (a refusal of its own would also fail this test):
  // EACCES, or ENETUNREACH first where only loopback has a route.
  Datagram plain;
  errno = 0;
  EXPECT_EQ(plain.send_to("255.255.255.255"), -1);
  EXPECT_NE(errno, 0);
  EXPECT_NE(errno, EPERM);
}

TEST(NetworkGuard, RefusesWhatCouldLeaveTheHost) {
  if (kivo_testing::only_loopback_network()) GTEST_SKIP() << "no interface but loopback here";
  expect_refused_everywhere();
}

TEST(NetworkGuard, LetsThroughWhatStaysOnTheHost) { send_what_stays_on_the_host(); }

TEST(NetworkGuard, WriteToFilesAndStreamsIsUntouched) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  errno = 1234;
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(errno, 1234);  // the guard's own look leaves errno as it was
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(NetworkGuard, ProgramsThatTestsStartCarryIt) {
  const char* mark = std::getenv(kivo_testing::kSendGuardEnv);
  ASSERT_NE(mark, nullptr);
  EXPECT_STREQ(mark, "1");
}

TEST(NetworkGuard, LetsBroadcastsThroughInAPrivateNetwork) {
  KIVO_RUN_IN_NETNS();
  ASSERT_TRUE(testing::setup_loopback(nullptr, nullptr));
  ASSERT_TRUE(kivo_testing::only_loopback_network());
  Datagram broadcast;
  const int on = 1;
  ASSERT_EQ(::setsockopt(broadcast.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  errno = 0;
  (void)broadcast.send_to("255.255.255.255");  // may find no route; never refused by the guard
  EXPECT_NE(errno, EPERM);
}

// A capture of the UDP datagrams that arrive on one interface.
class Capture {
 public:
  explicit Capture(const char* interface) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The destination ports of the UDP datagrams seen until one to `last`
  // arrived (included), or until `limit` passed.
  std::vector<std::uint16_t> ports_until(std::uint16_t last, std::chrono::milliseconds limit) const {
    std::vector<std::uint16_t> ports;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return ports;
      std::uint8_t packet[2048];
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      const std::size_t header = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || n < static_cast<ssize_t>(header + sizeof(udphdr))) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(packet + header);
      ports.push_back(ntohs(udp->dest));
      if (ports.back() == last) return ports;
    }
  }

 private:
  int fd_ = -1;
};

// In a namespace of its own: "kv-host" is this host's LAN interface (with the
// default route), "kv-lan" the LAN's end of the cable, where the capture
// listens. Every send that the guard lets through must leave nothing on the
// cable; a marker sent on purpose afterwards shows that the capture works and
// that everything sent before it had time to arrive.
TEST(NetworkGuard, WhatItLetsThroughNeverReachesTheWire) {
  KIVO_RUN_IN_NETNS();
  ASSERT_TRUE(testing::setup_loopback(nullptr, nullptr));
  // The addresses exist only inside this namespace (a documentation range).
  const char* setup =
      "ip link add kv-host type veth peer name kv-lan && ip addr add 192.0.2.1/24 dev kv-host && "
      "ip link set kv-host up && ip link set kv-lan up && ip route add default dev kv-host && "
      "ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev kv-host";
  if (std::system((std::string(setup) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot make a veth pair here (no ip command or no veth support)";
  ASSERT_FALSE(kivo_testing::only_loopback_network());
  Capture capture("kv-lan");
  ASSERT_TRUE(capture.ok()) << "no packet socket: " << std::strerror(errno);

  send_what_stays_on_the_host();
  expect_refused_everywhere();

  Datagram marker;
  ASSERT_EQ(marker.send_to("192.0.2.2", kMarkerPort), 1);
  const auto ports = capture.ports_until(kMarkerPort, std::chrono::seconds(5));
  EXPECT_EQ(ports, std::vector<std::uint16_t>{kMarkerPort}) << "what arrived on the LAN's end";
}

}  // namespace
}  // namespace kivo_client

namespace {

// The connect guard's decision, on addresses built in memory: nothing here
// tries a connection.
TEST(NetworkGuard, RefusesAConnectionBeyondLoopbackOutsideAPrivateNetwork) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"192.0.2.1", true},  {"::ffff:192.0.2.1", true}, {"10.0.0.1", true},          {"2001:db8::1", true},
      {"127.0.0.1", false}, {"127.1.2.3", false},       {"::ffff:127.0.0.1", false}, {"::1", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (std::string(c.address).find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &a->sin_addr), 1);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
      len = sizeof *a;
    }
    const auto* to = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(!kivo_testing::connect_refused(to, len, false).empty(), c.refused) << c.address;
    EXPECT_TRUE(kivo_testing::connect_refused(to, len, true).empty()) << c.address << " in a private network";
  }
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_TRUE(kivo_testing::connect_refused(reinterpret_cast<const sockaddr*>(&local), sizeof local, false).empty());
}

}  // namespace
