// Sessions in different processes: two zn-peer processes (or this process and
// one zn-peer) linked over TCP on 127.0.0.1, or finding each other by multicast
// scouting confined to the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <asio.hpp>

#include "kivo_testing/zenoh/peer_process.hpp"
#include "test_util.hpp"
#include "wire.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The time bounds of the tests below derive from this lease: a killed process must be noticed
// within half of it (500 ms), a stopped one after 800 to 3000 ms.
constexpr int kLeaseMs = 1000;

// Takes the arguments by value and appends to the copy, so a caller can pass a temporary or reuse
// its own list.
std::vector<std::string> with_common(std::vector<std::string> args, int lease_ms = kLeaseMs) {
  args.insert(args.end(), {"--lease", std::to_string(lease_ms), "--timeout", "5000"});
  return args;
}

// Once it returns, everything `from` declared before is known to `to`: a token
// declared after it travels the same ordered link.
void sync(PeerProcess& from, PeerProcess& to) {
  // A new key for each call: the tokens of earlier calls are not withdrawn here, and a reused key
  // could be reported before the new declaration arrived.
  static std::atomic<int> n{0};
  const std::string key = "zn/sync/" + std::to_string(n++);
  // A failed ASSERT leaves only this function; the test is marked as failed but its body goes on.
  ASSERT_EQ(from.command("token " + key), "ok");
  ASSERT_EQ(to.command("lsub " + key), "ok");
  ASSERT_TRUE(to.take_line("alive put " + key)) << "no sync through " << key;
}

// A listens on a loopback port, B connects to it.
class TwoProcesses : public ::testing::Test {
 protected:
  // A must be ready before B starts, so that B has a listener to connect to. The lease is read
  // here, which means a derived fixture has to set it earlier, in its constructor.
  void SetUp() override {
    const int port = free_port();
    a_ = std::make_unique<PeerProcess>(with_common({"--listen", loopback_endpoint(port)}, lease_ms_));
    ASSERT_TRUE(a_->ready()) << a_->first_line();
    b_ = std::make_unique<PeerProcess>(with_common({"--connect", loopback_endpoint(port)}, lease_ms_));
    ASSERT_TRUE(b_->ready()) << b_->first_line();
  }
  // Processes still running end cleanly: exit 0, so no sanitizer finding either.
  void TearDown() override {
    // This runs even when SetUp stopped at a failed ASSERT, so either pointer may be null. The
    // comparison with b_ serves as the index: false is 0 for A, true is 1 for B.
    for (auto* p : {a_.get(), b_.get()}) {
      if (p && p->ready() && alive_[p == b_.get()]) {
        EXPECT_EQ(p->quit(), 0);
      }
    }
  }
  PeerProcess& a() { return *a_; }
  PeerProcess& b() { return *b_; }
  // To be called by a test that ends B itself, by a signal or by quit; otherwise TearDown would
  // ask a process that is gone to quit and expect exit code 0.
  void killed_b() { alive_[1] = false; }

  std::unique_ptr<PeerProcess> a_, b_;
  bool alive_[2] = {true, true};
  int lease_ms_ = kLeaseMs;
};

// The same with a lease that no stall of a loaded machine outlasts: a link
// lost on the way ends a get as well, without "Timeout".
class TwoSteadyProcesses : public TwoProcesses {
 protected:
  // The constructor runs before SetUp, which passes the value to both processes: 10 * 1000 makes a
  // lease of 10 seconds.
  TwoSteadyProcesses() { lease_ms_ = 10 * kLeaseMs; }
};

TEST_F(TwoProcesses, LivelinessGetFindsTheOtherProcessToken) {
  ASSERT_EQ(a().command("token kivo/SN_A/@alive"), "ok");
  ASSERT_EQ(b().command("token kivo/SN_B/@alive"), "ok");
  // B asks, and its own token is part of the answer along with A's.
  auto lines = b().get_lines("lget kivo/*/@alive");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"reply ok kivo/SN_A/@alive", "reply ok kivo/SN_B/@alive"}));

  ASSERT_EQ(a().command("untoken kivo/SN_A/@alive"), "ok");
  EXPECT_EQ(b().get_lines("lget kivo/*/@alive"), (std::vector<std::string>{"reply ok kivo/SN_B/@alive"}));
}

TEST_F(TwoProcesses, GetCollectsEveryReplyPageInOrder) {
  ASSERT_EQ(a().command("queryable kivo/SN/@capability 3 5"), "ok");
  ASSERT_EQ(a().command("queryable-err kivo/SN/busy busy"), "ok");
  // B has to know the queryables before it asks. A get that finds none ends at once and empty, as
  // the last check shows, so without this wait the first gets could come back with nothing.
  sync(a(), b());
  EXPECT_EQ(b().get_lines("get kivo/SN/@capability?kind=summary"),
            (std::vector<std::string>{"reply ok kivo/SN/@capability page-0", "reply ok kivo/SN/@capability page-1",
                                      "reply ok kivo/SN/@capability page-2"}));
  EXPECT_EQ(b().get_lines("get kivo/SN/busy"), (std::vector<std::string>{"reply err busy"}));
  // The list is empty, without even a "reply err Timeout", which shows that the get did not run
  // until its limit of 500 ms.
  EXPECT_EQ(b().get_lines("get kivo/SN/nobody 500"), std::vector<std::string>{});  // no queryable: ends at once
}

TEST_F(TwoSteadyProcesses, GetEndsWithTimeoutWhenTheReplierIsSlow) {
  // Five pages spaced by 300 ms need at least 1200 ms, more than the 1000 ms the get below allows,
  // so the last one cannot make it.
  ASSERT_EQ(a().command("queryable zn/slow 5 300"), "ok");
  sync(a(), b());
  const auto t0 = Clock::now();
  auto lines = b().get_lines("get zn/slow 1000");
  // 100 ms less than the limit, as a margin for timing differences between the two processes.
  EXPECT_GE(Clock::now() - t0, 900ms);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "reply err Timeout");
  // Takes off the Timeout entry, so that only pages remain and the position in the list is the
  // expected page number.
  lines.pop_back();
  EXPECT_LT(lines.size(), 5u);  // the pages that made it in time, in order
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "reply ok zn/slow page-" + std::to_string(i));
}

TEST_F(TwoProcesses, SamplesArriveInOrder) {
  constexpr int kSamples = 3000;
  ASSERT_EQ(b().command("count zn/stream"), "ok");
  // The direction is reversed here, because A is the sender: it must know B's subscriber before
  // the burst, or the first samples would have nowhere to go.
  sync(b(), a());
  // 3000 samples of 1500 bytes make 4.5 MB, well below the 32 MiB that the link limit tests name
  // for the send queue, so the full count can be expected.
  ASSERT_EQ(a().command("burst zn/stream " + std::to_string(kSamples) + " 1500"), "ok");
  std::string counted;
  const auto deadline = Clock::now() + 20s;
  // The burst may still be on its way when A answers "ok", so B is asked until the count is
  // complete. The last answer is kept and shows how far it got if time runs out.
  do {
    counted = b().command("counted zn/stream");
    if (counted == "counted " + std::to_string(kSamples) + " inorder") break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  EXPECT_EQ(counted, "counted " + std::to_string(kSamples) + " inorder");
}

TEST_F(TwoProcesses, MatchingFlipsWithTheOtherProcessSubscriber) {
  ASSERT_EQ(a().command("pub zn/m"), "ok");
  ASSERT_EQ(b().command("sub zn/m"), "ok");
  // This wait also makes the put below reliable: A sends only after it has learned of B's
  // subscriber.
  ASSERT_TRUE(a().take_line("matching true"));
  ASSERT_EQ(a().command("put zn/m hello"), "ok");
  EXPECT_TRUE(b().take_line("sample zn/m hello"));
  ASSERT_EQ(b().command("unsub zn/m"), "ok");
  EXPECT_TRUE(a().take_line("matching false"));
  ASSERT_EQ(b().command("sub zn/*"), "ok");  // a wildcard subscriber matches as well
  EXPECT_TRUE(a().take_line("matching true"));
}

TEST_F(TwoProcesses, KilledProcessTokenIsDeletedAtOnce) {
  ASSERT_EQ(b().command("token kivo/SN_B/@alive"), "ok");
  ASSERT_EQ(a().command("lsub kivo/*/@alive"), "ok");
  ASSERT_TRUE(a().take_line("alive put kivo/SN_B/@alive"));
  const auto t0 = Clock::now();
  // SIGKILL cannot be caught, so B has no chance to say goodbye. The kernel closes its sockets,
  // and the end of the connection is what A notices.
  b().signal(SIGKILL);
  auto deleted = a().take_line("alive delete kivo/SN_B/@alive", 5s);
  // Comes before the ASSERT, so that TearDown leaves B alone even when the delete never arrived.
  killed_b();
  b().reap();
  ASSERT_TRUE(deleted);
  // At once: well before the lease, which is how a stopped process's token goes.
  EXPECT_LT(deleted->at - t0, std::chrono::milliseconds(kLeaseMs / 2));
}

TEST_F(TwoProcesses, StoppedProcessTokenIsDeletedAfterTheLeaseAndReturnsWithIt) {
  ASSERT_EQ(b().command("token kivo/SN_B/@alive"), "ok");
  ASSERT_EQ(a().command("lsub kivo/*/@alive"), "ok");
  ASSERT_TRUE(a().take_line("alive put kivo/SN_B/@alive"));
  const auto t0 = Clock::now();
  // A stopped process keeps its connection open and just falls silent, so only the lease can tell
  // A that it is gone.
  b().signal(SIGSTOP);
  auto deleted = a().take_line("alive delete kivo/SN_B/@alive", std::chrono::milliseconds(kLeaseMs) + 3s);
  // Before the ASSERT, so that B runs again in any case and can still answer the quit in TearDown.
  b().signal(SIGCONT);
  ASSERT_TRUE(deleted);
  // The lower bound is 800 ms and not the full lease: A counts from the last thing it heard from
  // B, which may lie a little before the stop.
  EXPECT_GE(deleted->at - t0, std::chrono::milliseconds(kLeaseMs * 8 / 10));
  EXPECT_LE(deleted->at - t0, std::chrono::milliseconds(kLeaseMs) + 2s);
  // Running again, B finds its link gone and connects anew: the token is back.
  EXPECT_TRUE(a().take_line("alive put kivo/SN_B/@alive", 10s));
}

TEST_F(TwoProcesses, GracefulCloseDeletesTokensAtOnce) {
  ASSERT_EQ(b().command("token kivo/SN_B/@alive"), "ok");
  ASSERT_EQ(a().command("lsub kivo/*/@alive"), "ok");
  ASSERT_TRUE(a().take_line("alive put kivo/SN_B/@alive"));
  const auto t0 = Clock::now();
  // Quitting ends B in an orderly way, with exit code 0. The time is taken before it, so the bound
  // below covers the shutdown as well.
  EXPECT_EQ(b().quit(), 0);
  killed_b();
  auto deleted = a().take_line("alive delete kivo/SN_B/@alive", 5s);
  ASSERT_TRUE(deleted);
  EXPECT_LT(deleted->at - t0, std::chrono::milliseconds(kLeaseMs / 2));
}

// ---- scouting ------------------------------------------------------------------

struct ScoutCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // letters, digits or underscores.
  const char* name;
  const char* mode_a;  // declares the token
  const char* mode_b;  // looks for it
};

class Scouting : public ::testing::TestWithParam<ScoutCase> {};

// A client gets no listener and has to connect by itself. The others listen on port 0, where the
// system picks a free port that nobody is told: it can only be learned by scouting. The mode is
// made a string first, since comparing two char pointers would compare addresses.
std::vector<std::string> scout_args(const char* mode, const std::string& group) {
  std::vector<std::string> args{"--mode", mode, "--scout", "--scout-addr", group, "--scout-iface", "127.0.0.1"};
  if (std::string(mode) != "client") args.insert(args.end(), {"--listen", "tcp/127.0.0.1:0"});
  return with_common(args);
}

TEST_P(Scouting, SessionsFindEachOtherOnLoopback) {
  const auto p = GetParam();
  // The same group goes to both processes. It is all they share: neither is given an endpoint to
  // connect to.
  const std::string group = private_scouting_address();
  PeerProcess a(scout_args(p.mode_a, group));
  ASSERT_TRUE(a.ready()) << a.first_line();
  ASSERT_EQ(a.command("token kivo/SN_A/@alive"), "ok");
  // Started only after A holds its token, so the token has to come over a link that is found
  // later.
  PeerProcess b(scout_args(p.mode_b, group));
  ASSERT_TRUE(b.ready()) << b.first_line();
  ASSERT_EQ(b.command("lsub kivo/*/@alive"), "ok");
  EXPECT_TRUE(b.take_line("alive put kivo/SN_A/@alive"));
  EXPECT_EQ(b.quit(), 0);
  EXPECT_EQ(a.quit(), 0);
}

// In the pairs with a router, it takes either side: it holds the token in two cases and looks for
// it in one. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(Modes, Scouting,
                         ::testing::Values(ScoutCase{"PeerPeer", "peer", "peer"},
                                           ScoutCase{"RouterClient", "router", "client"},
                                           ScoutCase{"RouterPeer", "router", "peer"},
                                           ScoutCase{"PeerRouter", "peer", "router"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScoutingOpen, ClientFindsNoRouterAmongPeers) {
  const std::string group = private_scouting_address();
  PeerProcess a(scout_args("peer", group));
  ASSERT_TRUE(a.ready()) << a.first_line();
  PeerProcess b(scout_args("client", group));
  // The first line is the error in place of the ready line. The message speaks of a router or
  // peer, but the scouted peer A is not enough for a client here.
  EXPECT_EQ(b.first_line(), "error a client session must reach a router or peer: no router or peer found by scouting");
  EXPECT_EQ(a.quit(), 0);
}

TEST(ScoutingOpen, GroupFromTheEnvironment) {
  const std::string group = private_scouting_address();
  // The blanks around the address are deliberate: both processes must still read it correctly. No
  // group is given on the command line, so the variable alone supplies it.
  const std::vector<std::string> env = {"KIVO_ZENOH_SCOUTING_ADDRESS=  " + group + " "};
  std::vector<std::string> args = with_common({"--scout", "--listen", "tcp/127.0.0.1:0"});
  // Both are started before either is waited for, so they may come up in any order.
  PeerProcess a(args, env);
  PeerProcess b(args, env);
  ASSERT_TRUE(a.ready()) << a.first_line();
  ASSERT_TRUE(b.ready()) << b.first_line();
  ASSERT_EQ(a.command("token zn/env"), "ok");
  ASSERT_EQ(b.command("lsub zn/env"), "ok");
  EXPECT_TRUE(b.take_line("alive put zn/env"));
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

TEST(ScoutingOpen, NonLocalInterfaceFailsScoutingAndTheFallbackOpensWithoutIt) {
  const std::string group = private_scouting_address();
  // The interface address belongs to a range reserved for documentation, so no machine should have
  // it. The text also fixes the group's IP address, so it must change along with what
  // private_scouting_address returns; the port does not appear.
  const std::string why = "scouting: cannot join 224.0.0.224 on interface 192.0.2.1: No such device";
  std::vector<std::string> args = with_common({"--scout", "--scout-addr", group, "--scout-iface", "192.0.2.1"});

  PeerProcess plain(args);
  EXPECT_EQ(plain.first_line(), "error " + why);

  args.push_back("--fallback");
  PeerProcess fallback(args);
  ASSERT_TRUE(fallback.ready()) << fallback.first_line();
  // No waiting: the warning must already be there when the process reports ready.
  auto warn = fallback.take_prefix("warn ", 0ms);
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->text,
            "warn cross-process device sharing is disabled: multicast scouting failed (" + why +
                "), continuing without it. Set KIVO_ZENOH_SCOUTING_ADDRESS=<ip:port> to move scouting off the "
                "contended port and restore sharing; the device connection itself and explicitly configured "
                "endpoints are unaffected");
  EXPECT_EQ(fallback.quit(), 0);
}

// A node that starts scouting right after another node's Scout was answered
// (its socket bound after that Hello left) still gets an answer at once, not
// only the next periodic Hello a second later.
TEST(ScoutingOpen, EveryScoutIsAnsweredEvenRightAfterAHello) {
  using asio::ip::udp;
  namespace wire = detail::wire;
  const std::string group = private_scouting_address();
  PeerProcess router(scout_args("router", group));
  ASSERT_TRUE(router.ready()) << router.first_line();
  // Splits the group, written as address and port with a colon between, into the endpoint that the
  // sockets bind and send to.
  const auto colon = group.find(':');
  const udp::endpoint to(asio::ip::make_address(group.substr(0, colon)),
                         static_cast<std::uint16_t>(std::stoi(group.substr(colon + 1))));
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // Never run: the sockets below are used only with direct calls, without asynchronous handlers.
  asio::io_context io;

  // A scouting socket like a node's: bound to the group, joined on loopback.
  auto scouting_socket = [&] {
    auto s = std::make_unique<udp::socket>(io, udp::v4());
    // Must be set before the bind, because several sockets use the group's port at once: the
    // router's and up to two from this test.
    s->set_option(udp::socket::reuse_address(true));
    s->bind(to);
    s->set_option(asio::ip::multicast::join_group(to.address().to_v4(), loopback));
    s->set_option(asio::ip::multicast::outbound_interface(loopback));
    // Sender and router are on one machine, so the datagrams have to be looped back to it.
    s->set_option(asio::ip::multicast::enable_loopback(true));
    // Lets a receive return at once when nothing is there; a blocking one could hold hello_within
    // beyond its limit.
    s->non_blocking(true);
    return s;
  };
  auto send_scout = [&](udp::socket& s, std::uint8_t seed) {
    wire::Id16 id{};
    // The seeds are 1 to 3 for the first sockets and 101 to 103 for the second ones, so no two
    // Scouts of this test come from the same id.
    id.fill(seed);  // a process of its own, so the router answers
    s.send_to(asio::buffer(wire::encode_datagram(wire::Scout{id, id})), to);
  };
  // Waits for a Hello; returns when it came, or nothing.
  auto hello_within = [&](udp::socket& s, std::chrono::milliseconds limit) -> std::optional<Clock::time_point> {
    std::array<std::uint8_t, 2048> buf{};
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::error_code ec;
      const auto n = s.receive(asio::buffer(buf), 0, ec);
      if (!ec) {
        // Anything but a Hello is skipped. That includes this socket's own Scout, which comes back
        // to it as a member of the group.
        auto d = wire::decode_datagram({buf.data(), n});
        if (d.ok() && std::holds_alternative<wire::Hello>(d.value())) return Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  };

  // A periodic Hello can fall into the 500 ms window by chance; several rounds make it unlikely to
  // pass for an answer each time.
  for (std::uint8_t round = 1; round <= 3; ++round) {
    auto first = scouting_socket();
    send_scout(*first, round);
    ASSERT_TRUE(hello_within(*first, 2s)) << "round " << int(round);
    auto second = scouting_socket();  // bound after that Hello left
    const auto sent = Clock::now();
    send_scout(*second, static_cast<std::uint8_t>(round + 100));
    auto answered = hello_within(*second, 2s);
    ASSERT_TRUE(answered) << "round " << int(round);
    EXPECT_LT(*answered - sent, 500ms) << "round " << int(round);
  }
  EXPECT_EQ(router.quit(), 0);
}

// ---- this process and a zn-peer -------------------------------------------------

class LocalAndPeer : public ::testing::Test {
 protected:
  // The local session opens first, so its listener is in place when the peer connects. Both sides
  // use the same lease.
  void SetUp() override {
    const int port = free_port();
    Config cfg;
    ASSERT_TRUE(
        cfg.insert_json5("listen/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port)})).ok());
    ASSERT_TRUE(cfg.insert_json5("scouting/multicast/enabled", "false").ok());
    ASSERT_TRUE(cfg.insert_json5("transport/link/tx/lease", std::to_string(kLeaseMs)).ok());
    local_ = must(Session::open(cfg));
    peer_ = std::make_unique<PeerProcess>(with_common({"--connect", loopback_endpoint(port)}));
    ASSERT_TRUE(peer_->ready()) << peer_->first_line();
  }
  void TearDown() override {
    // A peer that never became ready, or that the test killed, cannot be asked to quit.
    if (peer_ && peer_->ready() && !killed_) {
      EXPECT_EQ(peer_->quit(), 0);
    }
  }

  std::optional<Session> local_;
  std::unique_ptr<PeerProcess> peer_;
  bool killed_ = false;
};

TEST_F(LocalAndPeer, EveryKindOfTrafficCrossesTheLink) {
  Session& s = *local_;
  PeerProcess& p = *peer_;
  Collector<Sample> alive;
  auto lsub = must(s.liveliness().declare_subscriber(
      "zn/*/@alive", [&](const Sample& x) { alive.add(x); }, LivelinessSubscriberOptions{true}));
  auto q = must(s.declare_queryable("zn/local/q", [](const Query& query) {
    (void)query.reply("zn/local/q", Bytes::from_string("x"));
    (void)query.reply_err(Bytes::from_string("and an error"));
  }));
  auto pub = must(s.declare_publisher("zn/local/s"));
  Collector<MatchingStatus> matching;
  auto ml = must(pub.declare_matching_listener([&](const MatchingStatus& m) { matching.add(m); }));

  // The peer's token, subscriber and queryable reach this process...
  ASSERT_EQ(p.command("queryable zn/peer/q 2 0"), "ok");
  ASSERT_EQ(p.command("sub zn/local/s"), "ok");
  // The token goes last on purpose: the link keeps the order, so once it shows up here the
  // queryable is known too and the get below finds it.
  ASSERT_EQ(p.command("token zn/peer/@alive"), "ok");
  ASSERT_TRUE(alive.wait_for(1));
  EXPECT_EQ(alive.items()[0].key_expr.as_str(), "zn/peer/@alive");
  ASSERT_TRUE(matching.wait_for(1));
  EXPECT_TRUE(matching.items()[0].matching);
  ASSERT_TRUE(pub.put(Bytes::from_string("from-local")).ok());
  EXPECT_TRUE(p.take_line("sample zn/local/s from-local"));

  auto rx = must(s.get("zn/peer/q"));
  std::vector<std::string> pages;
  while (auto r = rx.recv()) pages.push_back(r->is_ok() ? text(r->ok().payload) : "err");
  EXPECT_EQ(pages, (std::vector<std::string>{"page-0", "page-1"}));

  // ...and this process's queryable answers the peer.
  EXPECT_EQ(p.get_lines("get zn/local/q"),
            (std::vector<std::string>{"reply ok zn/local/q x", "reply err and an error"}));

  // A killed peer: its token goes, its subscriber too.
  p.signal(SIGKILL);
  p.reap();
  // Set before the checks that can end the test early, so that TearDown does not expect a clean
  // exit from a killed process.
  killed_ = true;
  ASSERT_TRUE(alive.wait_for(2));
  EXPECT_EQ(alive.items()[1].kind, SampleKind::Delete);
  ASSERT_TRUE(matching.wait_for(2));
  EXPECT_FALSE(matching.items()[1].matching);
}

TEST_F(LocalAndPeer, GetWaitsForTheOtherProcessOnlyUntilItsLimit) {
  Session& s = *local_;
  PeerProcess& p = *peer_;
  ASSERT_EQ(p.command("queryable zn/peer/slow 1 1000"), "ok");
  // Declared after the queryable, so its arrival below proves that this process knows whom to ask.
  ASSERT_EQ(p.command("token zn/peer/ready"), "ok");
  Collector<Sample> alive;
  auto lsub = must(s.liveliness().declare_subscriber(
      "zn/peer/ready", [&](const Sample& x) { alive.add(x); }, LivelinessSubscriberOptions{true}));
  ASSERT_TRUE(alive.wait_for(1));
  // The limit of 300 ms passes well before the reply, which the peer holds back for 1000 ms.
  auto rx = must(s.get("zn/peer/slow", GetOptions{300ms, std::nullopt}));
  auto r = rx.recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->is_ok());
  EXPECT_EQ(text(r->err().payload), "Timeout");
  // Timeout is the last reply: the receiver then ends and does not wait for the late page.
  EXPECT_FALSE(rx.recv());
}

// Two sessions of this process linked to the same zn-peer: the other process is
// seen once, traffic crosses once, and losing one link changes nothing while the
// other remains.
TEST(TwoLinksToOneProcess, CountOnceAndTakeOverWithoutALivelinessChange) {
  const int port = free_port();
  PeerProcess peer(with_common({"--listen", loopback_endpoint(port)}));
  ASSERT_TRUE(peer.ready()) << peer.first_line();
  ASSERT_EQ(peer.command("token zn/peer/@alive"), "ok");
  ASSERT_EQ(peer.command("sub zn/local/s"), "ok");
  Config cfg;
  ASSERT_TRUE(
      cfg.insert_json5("connect/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port)})).ok());
  ASSERT_TRUE(cfg.insert_json5("listen/endpoints", "[]").ok());
  ASSERT_TRUE(cfg.insert_json5("scouting/multicast/enabled", "false").ok());
  Session first = must(Session::open(cfg));
  Session second = must(Session::open(cfg));
  // All that the watcher exchanges with the peer goes over the links of `first` and `second`, so
  // it can see whether those act as one.
  Session watcher = open_session();  // no link of its own

  Collector<Sample> alive;
  auto lsub = must(watcher.liveliness().declare_subscriber(
      "zn/peer/@alive", [&](const Sample& x) { alive.add(x); }, LivelinessSubscriberOptions{true}));
  ASSERT_TRUE(alive.wait_for(1));
  Collector<Sample> samples;
  auto sub = must(watcher.declare_subscriber("zn/peer/s", [&](const Sample& x) { samples.add(x); }));
  auto token = must(watcher.liveliness().declare_token("zn/local/@alive"));
  auto pub = must(watcher.declare_publisher("zn/local/s"));
  while (!must(pub.matching_status()).matching) std::this_thread::sleep_for(1ms);

  // One sample each way crosses once, though two links carry declarations.
  ASSERT_TRUE(pub.put(Bytes::from_string("once")).ok());
  ASSERT_TRUE(peer.take_line("sample zn/local/s once"));
  ASSERT_EQ(peer.command("lsub zn/local/@alive"), "ok");
  ASSERT_TRUE(peer.take_line("alive put zn/local/@alive"));
  ASSERT_EQ(peer.command("put zn/peer/s once"), "ok");
  ASSERT_TRUE(samples.wait_for(1));
  // Compared without sorting: the peer's own token comes first, then the local one, listed once
  // although two links announce it.
  EXPECT_EQ(peer.get_lines("lget zn/*/@alive"),
            (std::vector<std::string>{"reply ok zn/peer/@alive", "reply ok zn/local/@alive"}));

  // The link of `first` goes: `second` carries on, nobody sees the other side leave.
  // (A liveliness query of the peer ends only once the peer no longer uses that
  // link: what it sends after goes over the other one.)
  ASSERT_TRUE(first.close().ok());
  (void)peer.get_lines("lget zn/*/@alive");
  ASSERT_EQ(peer.command("put zn/peer/s again"), "ok");
  ASSERT_TRUE(samples.wait_for(2));
  // Waits a little for a delete that must not come: the local token is still reachable over the
  // link of `second`.
  EXPECT_FALSE(peer.take_prefix("alive delete", 300ms));
  EXPECT_EQ(alive.size(), 1u);
  EXPECT_EQ(samples.size(), 2u);  // no copy came over the other link

  // With the last link gone each side sees the other leave, although the watcher is still open and
  // still holds its token.
  ASSERT_TRUE(second.close().ok());
  ASSERT_TRUE(alive.wait_for(2));
  EXPECT_EQ(alive.items()[1].kind, SampleKind::Delete);
  EXPECT_TRUE(peer.take_line("alive delete zn/local/@alive"));
  EXPECT_EQ(peer.quit(), 0);
}

}  // namespace
}  // namespace kivo::zenoh
