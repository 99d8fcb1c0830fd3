// Opening sessions that listen, connect or scout: what is refused and why, and
// sessions of one process that reach each other's endpoints.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "kivo_testing/zenoh/peer_process.hpp"
#include "test_util.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Sessions are opened from short lists of configuration keys, and the tests check either the exact
// text of a refusal or how the opened session behaves. config_of first turns scouting and
// listening off, then applies the given keys in order, so a test's own value replaces the default
// and a session uses only the endpoints and groups it names. Endpoints are built from ports chosen
// at run time, with HeldPort supplying one that is already taken. Thread counts cover the whole
// process, so a test that expects zero must have closed every session first.
Config config_of(const std::vector<std::pair<std::string, std::string>>& keys) {
  Config cfg;
  EXPECT_TRUE(cfg.insert_json5("scouting/multicast/enabled", "false").ok());
  EXPECT_TRUE(cfg.insert_json5("listen/endpoints", "[]").ok());
  for (const auto& [k, v] : keys) EXPECT_TRUE(cfg.insert_json5(k, v).ok()) << k << " = " << v;
  return cfg;
}

// A socket listening on a loopback port, so that nobody else can.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which makes bind pick a free port; getsockname then reads back
    // which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while endpoint strings need the host's
    // number.
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct OpenCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string error;  // exact, or a prefix when it ends with "..."
};

TEST(TransportOpen, RefusesWhatItCannotDo) {
  // Must live until the loop below is done: its destructor closes the socket, and the "port in
  // use" case would then find the port free.
  HeldPort held;
  const std::string held_ep = loopback_endpoint(held.port());
  const std::string closed_ep = loopback_endpoint(free_port());
  const std::string group = private_scouting_address();
  const std::vector<OpenCase> cases = {
      {"udp connect",
       {{"connect/endpoints", R"(["udp/127.0.0.1:7447"])"}},
       "udp endpoints are not supported: 'udp/127.0.0.1:7447' (sessions of different processes link over tcp/ "
       "endpoints only)"},
      {"udp listen",
       {{"listen/endpoints", R"({peer: ["udp/127.0.0.1:7447"]})"}},
       "udp endpoints are not supported: 'udp/127.0.0.1:7447' (sessions of different processes link over tcp/ "
       "endpoints only)"},
      {"other protocol",
       {{"connect/endpoints", R"(["quic/127.0.0.1:7447"])"}},
       "unsupported endpoint 'quic/127.0.0.1:7447': only tcp/ endpoints are supported"},
      {"port in use",
       {{"listen/endpoints", json5_quote_list(std::vector<std::string>{held_ep})}},
       "cannot listen on '" + held_ep + "': Address already in use"},
      {"client with nothing to reach",
       {{"mode", R"("client")"}, {"connect/endpoints", json5_quote_list(std::vector<std::string>{closed_ep})}},
       "a client session must reach a router or peer: " + closed_ep + ": Connection refused"},
      {"client without endpoints or scouting",
       {{"mode", R"("client")"}},
       "a client session must reach a router or peer: no connect endpoint and scouting is off"},
      {"IPv6 scouting group",
       {{"scouting/multicast/enabled", "true"}, {"scouting/multicast/address", R"("[ff02::1]:7446")"}},
       "scouting: IPv6 scouting address '[ff02::1]:7446' is not supported"},
      {"unknown scouting interface",
       {{"scouting/multicast/enabled", "true"},
        {"scouting/multicast/address", json5_quote(group)},
        {"scouting/multicast/interface", R"("nosuchif0")"}},
       "scouting: no IPv4 interface named 'nosuchif0'"},
      {"non-local scouting interface",
       {{"scouting/multicast/enabled", "true"},
        {"scouting/multicast/address", json5_quote(group)},
        {"scouting/multicast/interface", R"("127.0.0.1,192.0.2.1")"}},
       "scouting: cannot join 224.0.0.224 on interface 192.0.2.1: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case lists only what differs from config_of's defaults. "client without endpoints or
    // scouting" sets nothing but the mode, yet its message can say that scouting is off.
    auto s = Session::open(config_of(c.keys));
    // Stops at the first case that opens after all, since there would be no error to read; the
    // trace above names that case.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
  // None of them left a thread behind.
  EXPECT_EQ(settle_threads("kivo-zn-io", 0), 0u);
  // settle_threads polls for up to ten seconds and returns the last count, so a thread that is
  // still ending passes and one that stays shows up as a non-zero number.
  EXPECT_EQ(settle_threads("kivo-zn-cb", 0), 0u);
}

TEST(TransportOpen, ClientReachingItsOwnProcessOpensWithoutALink) {
  const std::string ep = loopback_endpoint(free_port());
  // The router has to be listening before the client opens, because a client that reaches nobody
  // is refused, as the table above shows.
  Session router = must(Session::open(
      config_of({{"mode", R"("router")"}, {"listen/endpoints", json5_quote_list(std::vector<std::string>{ep})}})));
  // Declared before the client exists, so the client's get must find a token that was already
  // there.
  auto token = must(router.liveliness().declare_token("kivo/SN/@alive"));
  Session client = must(Session::open(
      config_of({{"mode", R"("client")"}, {"connect/endpoints", json5_quote_list(std::vector<std::string>{ep})}})));
  // Sessions of one process meet inside it.
  auto rx = must(client.liveliness().get("kivo/*/@alive"));
  auto r = rx.recv();
  ASSERT_TRUE(r && r->is_ok());
  EXPECT_EQ(r->ok().key_expr.as_str(), "kivo/SN/@alive");
  // One token gives one reply; the empty result after it is the end of the get. recv() has no time
  // limit, so a get that never ended would hang here.
  EXPECT_FALSE(rx.recv());
  // One such thread for each of the two open sessions.
  EXPECT_EQ(count_threads("kivo-zn-io"), 2u);
  // Closed explicitly because the destructors would run only at the end of the test, after the
  // count below.
  ASSERT_TRUE(client.close().ok());
  ASSERT_TRUE(router.close().ok());
  EXPECT_EQ(settle_threads("kivo-zn-io", 0), 0u);  // joined threads may be listed for a moment more
}

TEST(TransportOpen, PutTooLargeForALinkIsRefusedButStaysFineLocally) {
  const int port = free_port();
  Session s = must(Session::open(
      config_of({{"listen/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port)})}})));
  // Started after the session is open, since the other process connects to the port on which s
  // listens.
  PeerProcess peer({"--connect", loopback_endpoint(port)});
  ASSERT_TRUE(peer.ready()) << peer.first_line();
  ASSERT_EQ(peer.command("sub zn/big"), "ok");
  auto pub = must(s.declare_publisher("zn/big"));
  Latch matched;
  auto ml = must(pub.declare_matching_listener([&](const MatchingStatus& m) {
    if (m.matching) matched.set();
  }));
  // The subscription is made in another process and takes time to become known here. Without this
  // wait the large put could run while the publisher still had no match, and a put that nobody
  // behind a link wants is accepted.
  ASSERT_TRUE(matched.wait());

  // 5 << 20 is 5242880 bytes, one MiB above the limit of 4194304 (4 << 20) named in the message.
  const Bytes big(std::vector<std::uint8_t>(std::size_t{5} << 20, 1));
  auto refused = pub.put(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "too large to send to another process: a message holds at most 4194304 bytes and a key expression at "
            "most 1024 bytes");
  EXPECT_TRUE(s.put("zn/elsewhere", big).ok());  // nobody behind a link wants it
  // Shows that the refusal concerned that one message: the same publisher and link still deliver.
  ASSERT_TRUE(pub.put(Bytes::from_string("small")).ok());
  EXPECT_TRUE(peer.take_line("sample zn/big small"));
  EXPECT_EQ(peer.quit(), 0);
}

}  // namespace
}  // namespace kivo::zenoh
