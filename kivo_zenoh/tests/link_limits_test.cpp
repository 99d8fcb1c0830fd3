// A session facing a misbehaving other side: a raw TCP connection that speaks
// the link protocol by hand. Whatever breaks the rules or a limit ends the link
// (the connection closes) while the session goes on; a flood of queries is
// answered with an error beyond the limit.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <sys/resource.h>

#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"
#include "kivo_testing/zenoh/peer_process.hpp"
#include "link_limits.hpp"
#include "router.hpp"
#include "test_util.hpp"
#include "transport.hpp"
#include "wire.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace wire = detail::wire;

class RawLink {
 public:
  explicit RawLink(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawLink() { ::close(fd_); }

  void send(const wire::Message& m) { send_bytes(frame(m)); }
  static std::vector<std::uint8_t> frame(const wire::Message& m) {
    std::vector<std::uint8_t> out;
    wire::append_frame(m, out);
    return out;
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // closed by the other side meanwhile
      at += static_cast<std::size_t>(n);
    }
  }
  // `lease_ms`: how long the session waits for something from this side.
  void handshake(std::uint32_t lease_ms = 10000) {
    wire::Init init;
    init.zid[0] = 0xAB;
    init.process[0] = 0xCD;  // not this process
    init.lease_ms = lease_ms;
    send(init);
    ASSERT_TRUE(next_of<wire::Init>());
    ASSERT_TRUE(next_of<wire::DeclareDone>());
  }

  // The next message; nothing at the end of the connection or after `limit`.
  std::optional<wire::Message> next(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      std::span<const std::uint8_t> body;
      if (reader_.next(body) == wire::FrameReader::Status::Frame) {
        auto m = wire::decode(body);
        if (!m.ok()) throw std::runtime_error(m.error().message);
        return std::move(m).value();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      reader_.feed({buf, static_cast<std::size_t>(n)});
    }
  }
  // The next message of type T, skipping keep-alives and others.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 10s) {
    while (auto m = next(limit)) {
      if (auto* v = std::get_if<T>(&*m)) return *v;
    }
    return std::nullopt;
  }
  // Whether the other side closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline)
      (void)next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    return closed_;
  }

 private:
  int fd_ = -1;
  wire::FrameReader reader_;
  bool closed_ = false;
};

class LinkLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    Config cfg;
    ASSERT_TRUE(
        cfg.insert_json5("listen/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port_)}))
            .ok());
    ASSERT_TRUE(cfg.insert_json5("scouting/multicast/enabled", "false").ok());
    session_ = must(Session::open(cfg));
  }
  // The session still serves a well-behaved link.
  void expect_session_fine() {
    RawLink good(port_);
    good.handshake();
    good.send(wire::LivelinessQuery{1, "**"});
    auto final = good.next_of<wire::ReplyFinal>();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->qid, 1u);
  }
  int port_ = 0;
  std::optional<Session> session_;
};

TEST_F(LinkLimits, RuleBreakersAreCutOff) {
  struct Case {
    const char* name;
    bool handshake;
    std::function<void(RawLink&)> act;
  };
  const std::vector<Case> cases = {
      {"a message before Init", false,
       [](RawLink& l) {
         l.send(wire::Put{"zn/x", Bytes{}});
       }},
      {"a frame above the size limit before Init", false,
       [](RawLink& l) {
         const auto n = static_cast<std::uint32_t>(detail::kMaxHandshakeFrame + 1);
         l.send_bytes({static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
       }},
      {"a frame above the size limit", true,
       [](RawLink& l) {
         const auto n = static_cast<std::uint32_t>(wire::kMaxFrame + 1);
         l.send_bytes({static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
       }},
      {"a key expression above the limit", true,
       [](RawLink& l) {
         std::vector<std::uint8_t> body{7};  // Put, with a key length of 1025
         body.push_back(0x01);
         body.push_back(0x04);
         body.insert(body.end(), 1025, 'k');
         body.insert(body.end(), {0, 0, 0, 0});
         std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(body.size()),
                                         static_cast<std::uint8_t>(body.size() >> 8), 0, 0};
         frame.insert(frame.end(), body.begin(), body.end());
         l.send_bytes(frame);
       }},
      {"an invalid key expression", true,
       [](RawLink& l) {
         l.send(wire::Put{"zn//x", Bytes{}});
       }},
      {"a second Init", true,
       [](RawLink& l) {
         l.send(wire::Init{{}, {1}, wire::WhatAmI::Peer, 1000, {}});
       }},
      {"too many declarations", true,
       [](RawLink& l) {
         std::vector<std::uint8_t> all;
         for (std::uint64_t i = 0; i <= detail::kMaxLinkDeclarations; ++i) {
           wire::append_frame(wire::Declare{wire::DeclKind::Subscriber, i, "zn/flood/" + std::to_string(i)}, all);
         }
         l.send_bytes(all);
       }},
      {"a declaration made twice", true,
       [](RawLink& l) {
         l.send(wire::Declare{wire::DeclKind::Token, 5, "zn/a"});
         l.send(wire::Declare{wire::DeclKind::Token, 5, "zn/b"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink rogue(port_);
    if (c.handshake) rogue.handshake();
    c.act(rogue);
    EXPECT_TRUE(rogue.closed_within(10s));
  }
  expect_session_fine();
}

// A payload of `size` bytes whose first eight are `seq`.
Bytes numbered(std::uint64_t seq, std::size_t size) {
  std::vector<std::uint8_t> v(std::max<std::size_t>(size, 8), static_cast<std::uint8_t>(seq));
  for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<std::uint8_t>(seq >> (8 * k));
  return Bytes(std::move(v));
}

// Samples of mixed sizes, some larger than a chunk of the send queue or a read.
const std::vector<std::size_t> kMixedSizes = {1500, 1500, 200000, 1500, 70000, 8, 1500};

// A burst still queued when the session closes: the other side reads all of
// it, in order, and then the Close.
TEST_F(LinkLimits, ABurstQueuedAtCloseArrivesWholeAndInOrder) {
  RawLink peer(port_);
  peer.handshake();
  peer.send(wire::Declare{wire::DeclKind::Subscriber, 1, "zn/burst"});
  auto pub = must(session_->declare_publisher("zn/burst"));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return must(pub.matching_status()).matching; }));
  constexpr std::uint64_t kCount = 21;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pub.put(numbered(i, kMixedSizes[i % kMixedSizes.size()])).ok());
  }
  std::thread closer([&] { (void)session_->close(); });
  for (std::uint64_t i = 0; i < kCount; ++i) {
    auto p = peer.next_of<wire::Put>();
    ASSERT_TRUE(p) << "sample " << i;
    EXPECT_EQ(p->payload, numbered(i, kMixedSizes[i % kMixedSizes.size()])) << "sample " << i;
  }
  EXPECT_TRUE(peer.next_of<wire::Close>());
  closer.join();
}

// A burst written at once by the other side, frames split across the
// session's reads: its samples reach the subscriber whole and in order.
TEST_F(LinkLimits, ABurstReceivedAtOnceIsDeliveredInOrder) {
  auto sub = must(session_->declare_subscriber("zn/in"));
  RawLink peer(port_);
  peer.handshake();
  constexpr std::uint64_t kCount = 300;
  std::vector<std::uint8_t> all;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    wire::append_frame(wire::Put{"zn/in", numbered(i, kMixedSizes[i % kMixedSizes.size()])}, all);
  }
  peer.send_bytes(all);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    auto s = sub.receiver().recv_for(kPatience);
    ASSERT_TRUE(s) << "sample " << i;
    EXPECT_EQ(s->payload, numbered(i, kMixedSizes[i % kMixedSizes.size()])) << "sample " << i;
  }
  EXPECT_FALSE(peer.closed_within(50ms));
}

// The transport's warnings among what `capture` kept.
std::vector<std::string> transport_warnings(const kivo::log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture->lines()) {
    if (l.level == kivo::log::Level::Warn && l.target == "kivo_zenoh::transport") out.push_back(l.message);
  }
  return out;
}

TEST_F(LinkLimits, SamplesBeyondTheQueueLimitAreCountedAndReported) {
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);

  RawLink slow(port_);     // declares a subscriber, then reads nothing
  slow.handshake(600000);  // and sends no keep-alives: a lease longer than the test
  slow.send(wire::Declare{wire::DeclKind::Subscriber, 1, "zn/flood"});
  auto pub = must(session_->declare_publisher("zn/flood"));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return must(pub.matching_status()).matching; }));
  EXPECT_EQ(session_->link_stats().dropped_samples, 0u);

  // 32 MiB queued and what the kernel buffers hold: fewer than 40,000 samples of 1.5 kB.
  const std::vector<std::uint8_t> sample(1500, 0x5a);
  const auto t0 = Clock::now();
  std::uint64_t put = 0;
  for (; put < 40000 && session_->link_stats().dropped_samples == 0; ++put) {
    ASSERT_TRUE(pub.put(Bytes(sample)).ok());
  }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pub.put(Bytes(sample)).ok());
  ASSERT_TRUE(kivo_testing::wait_until([&] { return session_->link_stats().dropped_samples >= 1000; }, 60s));
  const auto stats = session_->link_stats();
  EXPECT_EQ(stats.dropped_bytes, stats.dropped_samples * sample.size());
  EXPECT_GT(put, 10000u) << "dropped before 32 MiB were queued";

  // One warning at the first drop, then at most one a second.
  const auto lines = transport_warnings(capture);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1);
  EXPECT_NE(lines[0].find("samples ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dropped"), std::string::npos) << lines[0];
  EXPECT_FALSE(slow.closed_within(100ms)) << "the link stays up";
}

TEST_F(LinkLimits, QueriesBeyondTheLimitAreAnsweredWithAnError) {
  std::mutex m;
  std::vector<Query> held;  // never answered while the test runs
  auto q = must(session_->declare_queryable("zn/hold", [&](const Query& query) {
    std::lock_guard lk(m);
    held.push_back(query);
  }));
  RawLink rogue(port_);
  rogue.handshake();
  std::vector<std::uint8_t> all;
  for (std::uint64_t i = 1; i <= detail::kMaxLinkQueries + 1; ++i) {
    wire::append_frame(wire::Query{i, "zn/hold", "", std::nullopt, 60000}, all);
  }
  rogue.send_bytes(all);
  auto err = rogue.next_of<wire::ReplyErr>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->qid, detail::kMaxLinkQueries + 1);
  EXPECT_EQ(err->payload.to_string(), "too many queries in flight");
  auto final = rogue.next_of<wire::ReplyFinal>();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->qid, detail::kMaxLinkQueries + 1);

  // Answering one makes room for one more.
  const auto deadline = Clock::now() + 10s;
  for (bool all = false; !all && Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    std::lock_guard lk(m);
    all = held.size() == detail::kMaxLinkQueries;
  }
  {
    std::lock_guard lk(m);
    ASSERT_EQ(held.size(), detail::kMaxLinkQueries);
    held.erase(held.begin());
  }
  auto done = rogue.next_of<wire::ReplyFinal>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->qid, 1u);
  rogue.send(wire::Query{5000, "zn/hold", "", std::nullopt, 60000});
  rogue.send(wire::LivelinessQuery{5001, "**"});  // answered at once, after the query is taken in
  auto next = rogue.next_of<wire::ReplyFinal>();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->qid, 5001u);
  std::lock_guard lk(m);
  held.clear();
}

// A query of the other side whose limit passes here ends without a word: the
// querier's own limit ends it there with "Timeout", which an end sent from
// here could overtake.
TEST_F(LinkLimits, AQueryPastItsLimitHereEndsSilently) {
  std::mutex m;
  std::vector<Query> held;  // never answered in time
  auto q = must(session_->declare_queryable("zn/hold", [&](const Query& query) {
    std::lock_guard lk(m);
    held.push_back(query);
  }));
  RawLink rogue(port_);
  rogue.handshake();
  rogue.send(wire::Query{1, "zn/hold", "", std::nullopt, 50});
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    std::lock_guard lk(m);
    return held.size() == 1;
  }));
  // Each round answers the query once more, then asks a liveliness query
  // that is answered at once behind that answer on the same link: once the
  // answer no longer comes before it, the query has ended here.
  bool ended = false;
  const auto deadline = Clock::now() + 20s;
  for (std::uint64_t marker = 2; !ended && Clock::now() < deadline; ++marker) {
    {
      std::lock_guard lk(m);
      (void)held[0].reply("zn/hold", Bytes::from_string("late"));
    }
    rogue.send(wire::LivelinessQuery{marker, "**"});
    bool answered = false;
    for (;;) {
      auto message = rogue.next();
      ASSERT_TRUE(message);
      if (auto* r = std::get_if<wire::Reply>(&*message); r && r->qid == 1) answered = true;
      if (auto* f = std::get_if<wire::ReplyFinal>(&*message)) {
        ASSERT_NE(f->qid, 1u) << "the query past its limit was ended from here";
        if (f->qid == marker) break;
      }
    }
    ended = !answered;
  }
  EXPECT_TRUE(ended);
  std::lock_guard lk(m);
  held.clear();
}

TEST_F(LinkLimits, RepliesOnlyReachTheQueryTheyAnswer) {
  RawLink remote(port_);
  remote.handshake();
  remote.send(wire::Declare{wire::DeclKind::Queryable, 1, "zn/remote/**"});
  remote.send(wire::Declare{wire::DeclKind::Token, 2, "zn/remote/ready"});
  Latch ready;
  auto lsub = must(session_->liveliness().declare_subscriber(
      "zn/remote/ready", [&](const Sample&) { ready.set(); }, LivelinessSubscriberOptions{true}));
  ASSERT_TRUE(ready.wait());

  auto rx = must(session_->get("zn/remote/a", GetOptions{10s, std::nullopt}));
  auto query = remote.next_of<wire::Query>();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->key, "zn/remote/a");
  remote.send(wire::Reply{query->qid + 1000, "zn/remote/a", Bytes::from_string("not yours")});  // unknown query
  remote.send(wire::Reply{query->qid, "zn/other", Bytes::from_string("off the key")});          // outside its key
  remote.send(wire::LivelinessReply{query->qid, "zn/remote/a"});                                // wrong kind
  remote.send(wire::Reply{query->qid, "zn/remote/a", Bytes::from_string("yes")});
  remote.send(wire::ReplyFinal{query->qid});
  auto r = rx.recv_for(10s);
  ASSERT_TRUE(r && r->is_ok());
  EXPECT_EQ(text(r->ok().payload), "yes");
  EXPECT_FALSE(rx.recv_for(10s));  // ended by the final
  EXPECT_TRUE(rx.closed());
}

using kivo::log::Level;
using kivo_testing::wait_until;
constexpr std::string_view kTransportLog = "kivo_zenoh::transport";

TEST_F(LinkLimits, ConnectionsBeyondTheHandshakeCapAreRefused) {
  kivo::log::ScopedCapture log(Level::Warn);
  ASSERT_TRUE(wait_until([] { return detail::handshake_links() == 0; }));
  // Connections that never send Init, up to the cap.
  std::vector<std::unique_ptr<RawLink>> idle;
  for (std::size_t i = 0; i < detail::kMaxHandshakeLinks; ++i) idle.push_back(std::make_unique<RawLink>(port_));
  ASSERT_TRUE(wait_until([] { return detail::handshake_links() == detail::kMaxHandshakeLinks; }));

  RawLink refused(port_);
  EXPECT_TRUE(refused.closed_within(10s));
  EXPECT_TRUE(
      log->contains(Level::Warn, kTransportLog,
                    fmt::format("Zenoh link refused: {0} links in handshake (limit {0})", detail::kMaxHandshakeLinks)));
  // A link that completes its handshake frees its place.
  idle.front()->handshake();
  ASSERT_TRUE(wait_until([] { return detail::handshake_links() == detail::kMaxHandshakeLinks - 1; }));
  idle.clear();
  ASSERT_TRUE(wait_until([] { return detail::handshake_links() == 0 && detail::established_links() == 0; }));
  expect_session_fine();
}

TEST_F(LinkLimits, LinksBeyondTheEstablishedCapAreRefused) {
  kivo::log::ScopedCapture log(Level::Warn);
  ASSERT_TRUE(wait_until([] { return detail::established_links() == 0; }));
  std::vector<std::unique_ptr<RawLink>> open;
  for (std::size_t i = 0; i < detail::kMaxEstablishedLinks; ++i) {
    open.push_back(std::make_unique<RawLink>(port_));
    open.back()->handshake();
  }
  EXPECT_EQ(detail::established_links(), detail::kMaxEstablishedLinks);

  RawLink refused(port_);
  wire::Init init;
  init.process[0] = 0xEE;
  init.lease_ms = 10000;
  refused.send(init);
  EXPECT_TRUE(refused.closed_within(10s));
  EXPECT_TRUE(log->contains(
      Level::Warn, kTransportLog,
      fmt::format("Zenoh link refused: {0} established links (limit {0})", detail::kMaxEstablishedLinks)));
  // The links already there still work, and a place that frees up is taken.
  open.back()->send(wire::LivelinessQuery{9, "**"});
  auto final = open.back()->next_of<wire::ReplyFinal>();
  ASSERT_TRUE(final);
  open.clear();
  ASSERT_TRUE(wait_until([] { return detail::established_links() == 0; }));
  expect_session_fine();
}

TEST_F(LinkLimits, DeclarationsAreCappedOverAllLinks) {
  kivo::log::ScopedCapture log(Level::Warn);
  // Links that each stay within their own limit, until the sum is reached.
  const std::size_t per_link = detail::kMaxLinkDeclarations;
  const std::size_t links = detail::kMaxProcessLinkDeclarations / per_link;
  std::vector<std::unique_ptr<RawLink>> full;
  std::uint64_t id = 0;
  for (std::size_t k = 0; k < links; ++k) {
    full.push_back(std::make_unique<RawLink>(port_));
    full.back()->handshake();
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < per_link; ++i, ++id) {
      wire::append_frame(wire::Declare{wire::DeclKind::Subscriber, id, "zn/many/" + std::to_string(id)}, all);
    }
    full.back()->send_bytes(all);
  }
  ASSERT_TRUE(wait_until([] { return detail::link_declarations() == detail::kMaxProcessLinkDeclarations; }, 30s));

  RawLink one_more(port_);
  one_more.handshake();
  one_more.send(wire::Declare{wire::DeclKind::Token, 1, "zn/one/more"});
  EXPECT_TRUE(one_more.closed_within(10s));
  EXPECT_TRUE(log->contains(
      Level::Warn, kTransportLog,
      fmt::format("Zenoh link closed: more than {} declarations on all links", detail::kMaxProcessLinkDeclarations)));
  // The links within the cap stay; once they go, their declarations go too.
  EXPECT_FALSE(full.front()->closed_within(200ms));
  full.clear();
  ASSERT_TRUE(wait_until([] { return detail::link_declarations() == 0; }));
  expect_session_fine();
}

// Out of descriptors, a pending connection cannot be accepted: the listener
// tries again after a pause instead of spinning, and takes the connection
// once descriptors are free again.
TEST_F(LinkLimits, AcceptErrorsBackOff) {
  kivo::log::ScopedCapture log(Level::Debug);
  ASSERT_TRUE(wait_until([] { return detail::handshake_links() == 0; }));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: no new one can be made.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  const auto start = Clock::now();
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const auto failures = [&] { return log->count_containing(Level::Debug, kTransportLog, "accept failed: "); };
  const bool retried = wait_until([&] { return failures() >= 5; });
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(retried);
  // Five attempts take at least four pauses.
  EXPECT_GE(elapsed, 4 * detail::kAcceptBackoff - 20ms);
  EXPECT_TRUE(log->contains(Level::Debug, kTransportLog,
                            fmt::format("accept failed: {}; next attempt in 100 ms",
                                        std::error_code(EMFILE, std::generic_category()).message())));
  // Descriptors are back: the waiting connection is taken.
  EXPECT_TRUE(wait_until([] { return detail::handshake_links() == 1; }));
  ::close(client);
  expect_session_fine();
}

}  // namespace
}  // namespace kivo::zenoh
