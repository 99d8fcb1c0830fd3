// Helpers of the transport tests: a UDP socket bound on loopback (the device's
// end of a link, or a reply socket), a transport's operations as tasks, and a
// fixture with a runtime and a log capture.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "kivo_client/transport/udp.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_testing/client/test_names.hpp"
#include "link_test_util.hpp"

namespace kivo_client::testing {

// A UDP socket bound to `ip` on a port the system picks.
struct UdpSocket {
  explicit UdpSocket(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }

  std::uint16_t port() const { return ntohs(addr.sin_port); }
  // "a.b.c.d:port"
  std::string endpoint() const {
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, port());
  }
  transport::udp::SocketAddrV4 v4() const {
    transport::udp::SocketAddrV4 a;
    std::memcpy(a.ip.data(), &addr.sin_addr.s_addr, 4);
    a.port = port();
    return a;
  }

  void send_to(const sockaddr_in& to, const Bytes& b) const {
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  void send_to(const UdpSocket& to, const Bytes& b) const { send_to(to.addr, b); }

  // The next datagram and its sender, or nothing within the limit.
  std::optional<std::pair<Bytes, sockaddr_in>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{buf, from};
  }

  int fd = -1;
  sockaddr_in addr{};
};

inline kivo::rt::Task<transport::RecvResult> recv_into(transport::Transport* t, Bytes* buf) {
  auto receive = t->recv(*buf);
  auto r = co_await receive;
  co_return r;
}

inline kivo::rt::Task<transport::SendResult> send_bytes(transport::Transport* t, Bytes bytes) {
  auto sending = t->send(bytes);
  auto r = co_await sending;
  co_return r;
}

// A receive that loses a race against a short sleep, as in the actor's loop.
inline kivo::rt::Task<bool> recv_loses_race(transport::Transport* t, Bytes* buf) {
  auto race = kivo::rt::select(t->recv(*buf), kivo::rt::sleep(std::chrono::milliseconds(20)));
  auto r = co_await race;
  co_return r.index() == 1;
}

// A runtime with two workers and a capture of every log line; the transport's
// operations run to completion on the runtime, receives into `buf_`.
class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(std::string thread_name)
      : runtime_(
            kivo::rt::Runtime::multi_thread({.thread_name = std::move(thread_name), .worker_threads = 2}).value()) {}

  transport::RecvResult recv(transport::Transport& t) {
    auto r = runtime_.block_on(recv_into(&t, &buf_));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  transport::SendResult send(transport::Transport& t, Bytes b) {
    auto r = runtime_.block_on(send_bytes(&t, std::move(b)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // The first `n` bytes of the receive buffer.
  Bytes received(std::size_t n) const { return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }

  kivo::log::ScopedCapture log_{names::Level::Trace};
  kivo::rt::Runtime runtime_;
  Bytes buf_ = Bytes(1500);
};

}  // namespace kivo_client::testing
