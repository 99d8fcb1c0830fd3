// The UDP transport on loopback against a plain socket playing the device.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/udp.hpp"
#include "transport_test_util.hpp"

namespace kivo_client::transport {
namespace {

using namespace testing::names;
using testing::Bytes;
using Peer = testing::UdpSocket;

class UdpTransportTest : public testing::TransportTest {
 protected:
  UdpTransportTest() : TransportTest("udp-test") {}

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
  // A transport to a port whose socket is already closed: what it sends is
  // refused, and the refusal is its next receive's.
  std::unique_ptr<UdpTransport> open_to_a_closed_port() {
    std::string gone;
    {
      Peer device;
      gone = device.endpoint();
    }
    return open(gone);
  }
  // The transport's address as `device` sees it, learnt from a heartbeat the
  // transport sends; nothing when the heartbeat does not arrive.
  std::optional<sockaddr_in> introduce(UdpTransport& t, const Peer& device) {
    if (!send(t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok()) return std::nullopt;
    auto got = device.receive();
    if (!got) return std::nullopt;
    return got->second;
  }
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
  EXPECT_TRUE(log_->contains(Level::Debug, log_target::kTransportUdp,
                             fmt::format("Async UDP transport: local=127.0.0.1:{}, remote={}",
                                         ntohs(got->second.sin_port), device.endpoint())));

  // Answers, one of them longer than the receive buffer (cut to it).
  const Bytes reply = testing::encode_frame(proto::msg::kGetResp, testing::filled(40, 2), 3);
  const Bytes jumbo(2000, 0x57);
  device.send_to(got->second, reply);
  device.send_to(got->second, jumbo);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), reply);
  n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1500u);
}

// Datagrams queued before the transport reads are read several at a time;
// each comes out once, in order, cut to the receive buffer, and once the
// socket is empty try_recv reports none until the next one arrives.
TEST_F(UdpTransportTest, QueuedDatagramsComeOutInOrder) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  Transport& link = *t;
  EXPECT_FALSE(link.try_recv(buf_));  // nothing yet, and no error
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);

  // More than one batch; short, long (cut to 1500) and empty datagrams.
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    const std::size_t size = i % 10 == 3 ? 2000 + 500 * (i % 3) : i % 10 == 7 ? 0 : 1229 - i;
    sent.push_back(Bytes(size, static_cast<std::uint8_t>(i)));
    device.send_to(*from, sent.back());
  }
  auto expected = [&](std::size_t i) {
    return Bytes(sent[i].begin(), sent[i].begin() + std::min<std::ptrdiff_t>(1500, sent[i].size()));
  };
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), expected(0));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    auto more = link.try_recv(buf_);
    ASSERT_TRUE(more) << "datagram " << i;
    ASSERT_TRUE(more->ok());
    EXPECT_EQ(received(**more), expected(i)) << "datagram " << i;
  }
  EXPECT_FALSE(link.try_recv(buf_));

  const Bytes last = testing::encode_frame(proto::msg::kHeartbeatResp, Bytes{0, 0, 1});
  device.send_to(*from, last);
  n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), last);
}

// Receives `count` datagrams, counting them in `done`; stops early when
// none comes for 5 s.
kivo::rt::Task<void> receive_all(Transport* t, Bytes* buf, std::size_t count, std::atomic<std::size_t>* done) {
  while (done->load() < count) {
    auto wait = kivo::rt::timeout(std::chrono::seconds(5), t->recv(*buf));
    auto r = co_await wait;
    if (!r || !r->ok()) co_return;
    done->fetch_add(1);
    while (done->load() < count) {
      auto more = t->try_recv(*buf);
      if (!more || !more->ok()) break;
      done->fetch_add(1);
    }
  }
}

// A datagram that arrives just after the transport found the socket empty,
// around the time it starts waiting, is not missed.
TEST_F(UdpTransportTest, DatagramsAroundTheStartOfAWaitAreNotMissed) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);
  constexpr std::size_t kCount = 3000;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    const Bytes b(64, 0x33);
    for (std::size_t i = 0; i < kCount && !ended.load(); ++i) {
      // Never more than a few ahead, so that the socket's buffer drops none.
      while (i - received.load() > 8 && !ended.load()) std::this_thread::yield();
      device.send_to(*from, b);
      // Pauses of different lengths, so that sends fall at every point of
      // the receiver's pass.
      for (volatile std::size_t k = 0; k < (i * 7919) % 2000;) k = k + 1;
    }
  });
  ASSERT_TRUE(runtime_.block_on(receive_all(t.get(), &buf_, kCount, &received)).ok());
  ended = true;
  sender.join();
  EXPECT_EQ(received.load(), kCount);
}

TEST_F(UdpTransportTest, BindsTheGivenLocalAddress) {
  Peer device;
  auto t = open(device.endpoint(), "127.0.0.2");
  ASSERT_TRUE(t);
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.0.2");
  EXPECT_FALSE(t->device_info().local_ip);
}

TEST_F(UdpTransportTest, OnlyThePeersDatagramsArrive) {
  Peer device, stranger;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);
  stranger.send_to(*from, Bytes{1, 2, 3});
  const Bytes reply = testing::encode_frame(proto::msg::kHeartbeatResp, Bytes{0, 0, 1});
  std::this_thread::sleep_for(20ms);
  device.send_to(*from, reply);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), reply);
}

TEST_F(UdpTransportTest, AbandonedReceiveLosesNothing) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);
  ASSERT_TRUE(runtime_.block_on(testing::recv_loses_race(t.get(), &buf_)).value());
  const Bytes reply = testing::encode_frame(proto::msg::kHeartbeatResp, Bytes{0, 0, 1});
  device.send_to(*from, reply);
  std::this_thread::sleep_for(20ms);
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, reply.size());
}

TEST_F(UdpTransportTest, ReceiveFailsOnceThePeerRefuses) {
  auto t = open_to_a_closed_port();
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

// A plain thread's turn at reading the link: what it read, and when it stops.
struct Turn {
  std::vector<Bytes> frames;
  std::size_t want = 0;
  std::atomic<bool> stop{false};

  static void sink(void* self, std::span<const std::uint8_t> frame) {
    static_cast<Turn*>(self)->frames.emplace_back(frame.begin(), frame.end());
  }
  static bool done(void* self) {
    auto* t = static_cast<Turn*>(self);
    return t->frames.size() >= t->want || t->stop.load();
  }
  bool take(ThreadReading& reading) { return reading.read_until(&sink, this, &done, this); }
  // take() on a thread of its own.
  std::future<bool> start(std::shared_ptr<ThreadReading> reading) {
    return std::async(std::launch::async, [this, reading] { return take(*reading); });
  }
};

TEST_F(UdpTransportTest, APlainThreadReadsInTurnsWithTheActor) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  const auto from = introduce(*t, device);
  ASSERT_TRUE(from);
  auto reading = t->thread_reading();
  ASSERT_TRUE(reading);
  auto frame = [](int i) { return Bytes(100 + i, static_cast<std::uint8_t>(i)); };

  // A thread that takes the role reads what comes, in order, until it has
  // what it waits for.
  Turn first;
  first.want = 3;
  auto taken = first.start(reading);
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) device.send_to(*from, frame(i));
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(first.frames, (std::vector<Bytes>{frame(0), frame(1), frame(2)}));

  // It gave the role back: what comes next is the actor's, which wakes for it.
  device.send_to(*from, frame(3));
  auto n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), frame(3));

  // While the actor holds the role (a batch not handed out yet) no thread
  // reads; once it has found the socket empty, one may again.
  device.send_to(*from, frame(4));
  device.send_to(*from, frame(5));
  std::this_thread::sleep_for(20ms);
  n = recv(*t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), frame(4));
  Turn refused;
  refused.want = 1;
  EXPECT_FALSE(refused.take(*reading));
  EXPECT_TRUE(refused.frames.empty());
  Transport& link = *t;
  auto more = link.try_recv(buf_);
  ASSERT_TRUE(more && more->ok());
  EXPECT_EQ(received(**more), frame(5));
  EXPECT_FALSE(link.try_recv(buf_));
  Turn second;
  second.want = 1;
  taken = second.start(reading);
  device.send_to(*from, frame(6));
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(second.frames, std::vector<Bytes>{frame(6)});
}

// A thread waiting in its turn returns when asked to look again, and when
// the transport goes; after that nobody reads.
TEST_F(UdpTransportTest, AThreadWaitingInItsTurnIsWoken) {
  Peer device;
  auto t = open(device.endpoint());
  ASSERT_TRUE(t);
  auto reading = t->thread_reading();
  ASSERT_TRUE(reading);
  enum class How { Interrupt, Close };
  for (const How how : {How::Interrupt, How::Close}) {
    SCOPED_TRACE(how == How::Interrupt ? "interrupt" : "close");
    Turn turn;
    turn.want = 1;
    auto taken = turn.start(reading);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
    if (how == How::Interrupt) {
      turn.stop = true;
      reading->interrupt();
    } else {
      t.reset();
    }
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_TRUE(turn.frames.empty());
  }
  Turn late;
  late.want = 1;
  EXPECT_FALSE(late.take(*reading));
}

// A failure that a reading thread meets is the actor's next receive's.
TEST_F(UdpTransportTest, AFailureMetByAReadingThreadReachesTheActor) {
  auto t = open_to_a_closed_port();
  ASSERT_TRUE(t);
  auto reading = t->thread_reading();
  Turn turn;
  turn.want = 1;
  auto taken = turn.start(reading);
  ASSERT_TRUE(send(*t, testing::encode_frame(proto::msg::kHeartbeat, {})).ok());
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  EXPECT_TRUE(turn.frames.empty());
  auto n = runtime_.block_on(testing::recv_into(t.get(), &buf_));
  ASSERT_TRUE(n.ok());
  ASSERT_FALSE(n->ok());
  EXPECT_EQ(n->error().to_string(), "IO error: Connection refused");
}

}  // namespace
}  // namespace kivo_client::transport
