// The DISCOVER broadcast round. Rounds that really broadcast run inside a
// private network namespace (lo plus a second address on it), against the
// device emulator's DISCOVER listener.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_testing/client/session_test_util.hpp"
#include "transport_test_util.hpp"

namespace kivo_client::transport {
namespace {

using namespace testing::names;
using testing::Bytes;
using testing::UdpSocket;

// Exercises the two halves of a DISCOVER round: collecting replies on a socket, and the full round
// that sends the probe and then collects. The collection is driven directly with plain loopback
// sockets, or with an invalid descriptor. The full rounds run in a network namespace, once per
// interface against an emulator and once with nobody answering. Much of the checking goes through
// the captured log, because the ports a round picks for itself appear there and not in its result.
TEST(UdpBroadcastRecv, IgnoresItsOwnSenderAndKeepsEveryOtherReply) {
  kivo::log::ScopedCapture log(Level::Trace);
  UdpSocket reply, self, device;
  // A blocked receive gives up after 50 ms, well inside the 300 ms window, so the collection has
  // to treat such a timeout as a reason to look again, not as its end.
  timeval tv{0, 50'000};
  ASSERT_EQ(::setsockopt(reply.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  const Bytes r1{1, 2, 3}, r2(1500, 7), own{9};
  // All three datagrams are queued on the reply socket before the collection starts, with the one
  // to be ignored in front.
  self.send_to(reply, own);
  device.send_to(reply, r1);
  device.send_to(reply, r2);

  const auto t0 = std::chrono::steady_clock::now();
  auto replies = udp::broadcast_recv(reply.fd, 300ms, self.v4(), self.v4().port, reply.v4().port);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].data, r1);
  // A datagram of 1500 bytes must come back whole, not cut short.
  EXPECT_EQ(replies[1].data, r2);
  EXPECT_EQ(replies[0].from, device.v4());
  EXPECT_EQ(replies[1].from.to_string(), fmt::format("127.0.0.1:{}", device.v4().port));
  // Replies do not end the round early, since further devices may still answer within the window.
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(log->contains(Level::Trace, log_target::kTransportUdp,
                            "UDP broadcast: ignored self packet from " + self.v4().to_string()));
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kTransportUdp,
                            fmt::format("UDP broadcast: received 3 bytes from {} on reply_port {}",
                                        device.v4().to_string(), reply.v4().port)));
  // The summary counts 2, so the ignored datagram is left out of it.
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kTransportUdp,
                                  fmt::format("collected 2 responses on reply_port {}", reply.v4().port)),
            1u);
}

// A descriptor of -1 makes the receive fail at once with EBADF. The error is logged rather than
// returned, and the summary for an empty round still follows.
TEST(UdpBroadcastRecv, ReceiveErrorEndsTheCollection) {
  kivo::log::ScopedCapture log(Level::Trace);
  auto replies = udp::broadcast_recv(-1, 1s, std::nullopt, 0, 0);
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(log->contains(Level::Warn, log_target::kTransportUdp,
                            "UDP broadcast recv error: Bad file descriptor (kind: InvalidInput)"));
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kTransportUdp, "UDP broadcast: NO response after "), 1u);
}

// To the kernel a receive timeout of zero means waiting forever, so a zero window has to be an
// error and not a very short round.
TEST(UdpBroadcastDiscover, ZeroWindowIsRefused) {
  auto r = udp::broadcast_discover("127.0.0.1", "127.0.0.1", 9, 0ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IO error: cannot set a 0 duration timeout");
}

// The port must match the one the rounds below send to. The result may be null, which the caller
// checks.
std::unique_ptr<kivo_devsim::Device> start_discoverable_device() {
  auto o = testing::emulator_options();
  o.pty = false;
  o.discovery = true;
  o.discovery_host = "0.0.0.0";  // broadcasts, inside the test's network namespace
  o.discovery_port = 50000;
  return testing::start_emulator(std::move(o));
}

TEST(UdpBroadcastDiscover, RoundFromEachOfTwoInterfacesInANamespace) {
  // Has to come before any socket is opened, because a socket stays in the network namespace it
  // was created in.
  KIVO_RUN_IN_NETNS();
  ASSERT_TRUE(testing::setup_loopback("10.0.0.1", "255.255.255.0"));
  auto device = start_discoverable_device();
  ASSERT_TRUE(device);
  kivo::log::ScopedCapture log(Level::Trace);

  for (const char* iface : {"127.0.0.1", "10.0.0.1"}) {
    SCOPED_TRACE(iface);
    auto r = udp::broadcast_discover(iface, "255.255.255.255", 50000, 400ms);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const auto& reply = r->front();
    // The listener is bound to the wildcard address, yet each reply must carry the address of the
    // interface its round was sent from.
    EXPECT_EQ(reply.from.to_string(), fmt::format("{}:50000", iface));
    auto frame = proto::WireFrame::decode(reply.data);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->header.msg_type, proto::msg::kDiscoverResp);
    auto body = proto::decode_response_body<proto::DiscoverRespBody>(frame->payload());
    ASSERT_TRUE(body.ok());
    // The body names the device's own UDP port, a separate value from the source port 50000 of the
    // reply.
    EXPECT_EQ(body->port, device->udp_port());
  }
  // Each probe named the port its round listened on.
  const auto probes = device->frames(kivo_devsim::is_rx(proto::msg::kDiscover));
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& p : probes) {
    auto body = proto::decode_body<proto::DiscoverReqBody>(p.payload());
    ASSERT_TRUE(body.ok());
    // Exactly one match ties each probe to a single round: had both rounds listened on the same
    // port, the count would be 2.
    EXPECT_TRUE(log->count_containing(Level::Debug, log_target::kTransportUdp,
                                      fmt::format("reply on port {}", body->reply_port)) == 1);
  }
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kTransportUdp,
                                  "UDP broadcast: sent to 255.255.255.255:50000 from Some("),
            2u);
}

// No emulator is started and no second address is set up, so nothing answers. An empty round is a
// success with no replies, not an error.
TEST(UdpBroadcastDiscover, NoResponseInANamespace) {
  KIVO_RUN_IN_NETNS();
  ASSERT_TRUE(testing::setup_loopback(nullptr, nullptr));
  kivo::log::ScopedCapture log(Level::Trace);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = udp::broadcast_discover("127.0.0.1", "255.255.255.255", 50000, 200ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // The round must wait out its whole window; the upper bound only catches one that hangs.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  // Both ports in the line: the send socket's and the reply socket's.
  const auto lines = log->lines();
  auto sent = std::find_if(lines.begin(), lines.end(),
                           [](const auto& l) { return l.message.starts_with("UDP broadcast: sent to "); });
  ASSERT_NE(sent, lines.end());
  unsigned a, b, c, d, send_port, reply_port;
  // Six conversions are four address octets and two ports. The ports are picked at run time, so
  // they are read from this line to build the exact text expected below.
  ASSERT_EQ(std::sscanf(sent->message.c_str(),
                        "UDP broadcast: sent to 255.255.255.255:50000 from Some(%u.%u.%u.%u:%u), reply on port %u", &a,
                        &b, &c, &d, &send_port, &reply_port),
            6);
  EXPECT_EQ(log->count_containing(
                Level::Debug, log_target::kTransportUdp,
                fmt::format("! send_port={}, reply_port={} (device may have responded to send_port instead of "
                            "reply_port)",
                            send_port, reply_port)),
            1u);
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kTransportUdp, "UDP broadcast: NO response after "), 1u);
}

}  // namespace
}  // namespace kivo_client::transport
