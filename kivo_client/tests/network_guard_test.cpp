// The guard every test program carries: a broadcast or multicast send that
// could leave the host fails the test (and is not sent) unless the test runs
// in a private network; what stays on the host passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "kivo_testing/network.hpp"
#include "link_test_util.hpp"

namespace kivo_client {
namespace {

struct Datagram {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Datagram() { ::close(fd); }
  // -1 with errno, or the bytes sent.
  ssize_t send_to(const char* ip, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    const std::uint8_t byte = 0;
    return ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

constexpr const char* kRefused = "outside a private network namespace";

TEST(NetworkGuard, RefusesWhatCouldLeaveTheHost) {
  if (kivo_testing::only_loopback_network()) GTEST_SKIP() << "no interface but loopback here";
  Datagram broadcast;
  const int on = 1;
  ASSERT_EQ(::setsockopt(broadcast.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  ssize_t sent = 0;
  EXPECT_NONFATAL_FAILURE(sent = broadcast.send_to("255.255.255.255", 9), kRefused);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPERM);

  Datagram multicast;  // default interface and a TTL of 1: it would reach the LAN
  EXPECT_NONFATAL_FAILURE(sent = multicast.send_to("239.255.0.1", 9), kRefused);
  EXPECT_EQ(sent, -1);
}

TEST(NetworkGuard, LetsThroughWhatStaysOnTheHost) {
  Datagram unicast;
  EXPECT_EQ(unicast.send_to("127.0.0.1", 9), 1);

  Datagram on_loopback;
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::setsockopt(on_loopback.fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  errno = 0;
  (void)on_loopback.send_to("239.255.0.1", 9);
  EXPECT_NE(errno, EPERM);

  Datagram ttl_zero;
  const unsigned char ttl = 0;
  ASSERT_EQ(::setsockopt(ttl_zero.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  errno = 0;
  (void)ttl_zero.send_to("239.255.0.1", 9);
  EXPECT_NE(errno, EPERM);

  // Without SO_BROADCAST the kernel refuses a broadcast itself, so the
  // guard leaves it alone (a refusal of its own would also fail this test):
  // EACCES, or ENETUNREACH first where only loopback has a route.
  Datagram plain;
  errno = 0;
  EXPECT_EQ(plain.send_to("255.255.255.255", 9), -1);
  EXPECT_NE(errno, 0);
  EXPECT_NE(errno, EPERM);
}

TEST(NetworkGuard, LetsBroadcastsThroughInAPrivateNetwork) {
  KIVO_RUN_IN_NETNS();
  ASSERT_TRUE(testing::setup_loopback(nullptr, nullptr));
  ASSERT_TRUE(kivo_testing::only_loopback_network());
  Datagram broadcast;
  const int on = 1;
  ASSERT_EQ(::setsockopt(broadcast.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  errno = 0;
  (void)broadcast.send_to("255.255.255.255", 9);  // may find no route; never refused by the guard
  EXPECT_NE(errno, EPERM);
}

}  // namespace
}  // namespace kivo_client
