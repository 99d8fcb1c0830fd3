// The UDP transport on loopback against a plain socket playing the device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "../link_test_util.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/rt.hpp"

namespace kivo_client::transport {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using testing::Bytes;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;

constexpr std::string_view kTarget = "kivo_client::transport::udp";

// A bound UDP socket on a loopback address.
struct Peer {
  explicit Peer(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return ntohs(addr.sin_port); }
  std::string endpoint() const {
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, port());
  }
  void send_to(const sockaddr_in& to, const Bytes& b) const {
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram and its sender, or nothing within the limit.
  std::optional<std::pair<Bytes, sockaddr_in>> receive(std::chrono::milliseconds limit = 5s) const {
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

rt::Task<RecvResult> recv_into(Transport* t, Bytes* buf) {
  auto receive = t->recv(*buf);
  auto r = co_await receive;
  co_return r;
}
rt::Task<SendResult> send_bytes(Transport* t, Bytes bytes) {
  auto sending = t->send(bytes);
  auto r = co_await sending;
  co_return r;
}
rt::Task<bool> recv_loses_race(Transport* t, Bytes* buf) {
  auto race = rt::select(t->recv(*buf), rt::sleep(20ms));
  auto r = co_await race;
  co_return r.index() == 1;
}

class UdpTransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<UdpTransport> open(std::string address, std::optional<std::string> local = std::nullopt) {
    auto r = runtime_.block_on(udp::open(std::move(address), std::move(local)));
    EXPECT_TRUE(r.ok());
    if (!r->ok()) {
      ADD_FAILURE() << r->error().to_string();
      return nullptr;
    }
    return std::move(*r).value();
  }
  kivo::Result<std::unique_ptr<UdpTransport>, TransportError> open_result(std::string address,
                                                                           std::optional<std::string> local) {
    return runtime_.block_on(udp::open(std::move(address), std::move(local))).value();
  }
  RecvResult recv(Transport& t) { return runtime_.block_on(recv_into(&t, &buf_)).value(); }
  SendResult send(Transport& t, Bytes b) { return runtime_.block_on(send_bytes(&t, std::move(b))).value(); }

  kivo::log::ScopedCapture log_{Level::Trace};
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "udp-test", .worker_threads = 2}).value();
  Bytes buf_ = Bytes(1500);
};

TEST_F(UdpTransportTest, ExchangesOneFramePerDatagram) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  const auto& info = t->device_info();
  EXPECT_EQ(info.address, device.endpoint());
  EXPECT_EQ(info.kind, TransportKind::Udp);
  EXPECT_FALSE(info.serial_number);
  EXPECT_FALSE(info.local_ip);
  EXPECT_EQ(info.model, 0);

  const Bytes request = testing::encode_frame(proto::msg::kGet, testing::filled(5, 1), 3);
  ASSERT_TRUE(send(*t, request).ok());
  auto got = device.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, request);
  EXPECT_TRUE(log_->contains(Level::Debug, kTarget,
                             fmt::format("Async UDP transport: local=127.0.0.1:{}, remote={}", ntohs(got->second.sin_port),
                                         device.endpoint())));

  // Answers, one of them longer than the receive buffer (cut to it).
  const Bytes reply = testing::encode_frame(proto::msg::kGetResp, testing::filled(40, 2), 3);
  const Bytes jumbo(2000, 0x57);
  device.send_to(got->second, reply);
  device.send_to(got->second, jumbo);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n)), reply);
  n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1500u);
}

TEST_F(UdpTransportTest, BindsTheGivenLocalAddress) {
  Peer device;
  auto t = open(device.endpoint(), "127.0.0.2");
  ASSERT_TRUE(t);
  ASSERT_TRUE(send(*t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok());
  auto got = device.receive();
  ASSERT_TRUE(got);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &got->second.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.0.2");
  EXPECT_FALSE(t->device_info().local_ip);
}

TEST_F(UdpTransportTest, OnlyThePeersDatagramsArrive) {
  Peer device, stranger;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  ASSERT_TRUE(send(*t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok());
  auto got = device.receive();
  ASSERT_TRUE(got);
  stranger.send_to(got->second, Bytes{1, 2, 3});
  const Bytes reply = testing::encode_frame(proto::msg::kHeartbeatResp, Bytes{0, 0, 1});
  std::this_thread::sleep_for(20ms);
  device.send_to(got->second, reply);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n)), reply);
}

TEST_F(UdpTransportTest, AbandonedReceiveLosesNothing) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  ASSERT_TRUE(send(*t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok());
  auto got = device.receive();
  ASSERT_TRUE(got);
  ASSERT_TRUE(runtime_.block_on(recv_loses_race(t.get(), &buf_)).value());
  const Bytes reply = testing::encode_frame(proto::msg::kHeartbeatResp, Bytes{0, 0, 1});
  device.send_to(got->second, reply);
  std::this_thread::sleep_for(20ms);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, reply.size());
}

TEST_F(UdpTransportTest, ReceiveFailsOnceThePeerRefuses) {
  std::string gone;
  {
    Peer device;
    gone = device.endpoint();
  }
  auto t = open(gone);
  ASSERT_TRUE(t);
  ASSERT_TRUE(send(*t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok());
  auto n = recv(*t);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().to_string(), "IO error: Connection refused");
}

TEST_F(UdpTransportTest, OpenFailures) {
  struct Case {
    std::string address;
    std::optional<std::string> local;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "invalid socket address"},
      {"127.0.0.1:65536", std::nullopt, "invalid port value"},
      {"127.0.0.1:5000", "192.0.2.1", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.local.value_or("-"));
    auto r = open_result(c.address, c.local);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "IO error: " + c.text);
  }
}

}  // namespace
}  // namespace kivo_client::transport
