// zn-peer: one session of the messaging layer in a process of its own, driven
// line by line on stdin, for tests and demos across processes. Its options
// and commands: kUsage below (`zn-peer --help`).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_peer_io/peer_io.hpp"
#include "kivo_zenoh/session.hpp"

using namespace kivo::zenoh;
using namespace std::chrono_literals;

namespace {

// Opens a session from the command-line options, then runs one command at a time from standard
// input until quit or the end of input. Peer maps each command to session calls and keeps the
// resulting handles by key, so that later commands can use or drop them. Replies are returned to
// main, which prints them, while callbacks print events themselves; both go through say, whose
// lock keeps lines whole. Delayed query replies and the TCP echo run on worker threads, which Peer
// joins when it is destroyed, before the final bye.
constexpr const char* kUsage =
    "usage: zn-peer [--mode peer|client|router] [--listen EP]... [--connect EP]...\n"
    "          [--scout] [--scout-addr GROUP:PORT] [--scout-iface IFACES]\n"
    "          [--lease MS] [--timeout MS] [--fallback]\n"
    "\n"
    "Without --listen it does not listen; without --scout it does not scout.\n"
    "--fallback: when the open with scouting fails, open again without scouting and\n"
    "say so on a \"warn\" line. It prints \"ready <zid>\" once open, or \"error <text>\"\n"
    "and exits with 1.\n"
    "\n"
    "Commands (one per line; a reply line follows each, events come as they happen):\n"
    "  token K | untoken K                  liveliness token                 -> ok\n"
    "  sub K | unsub K                      subscriber; events \"sample K PAYLOAD\"\n"
    "  lsub K                               liveliness subscriber with history;\n"
    "                                       events \"alive put K\", \"alive delete K\"\n"
    "  pub K                                publisher with a matching listener;\n"
    "                                       events \"matching true|false\"\n"
    "  put K PAYLOAD                        through the publisher of K if declared\n"
    "  burst K N SIZE                       N puts of SIZE bytes, a sequence number first\n"
    "  count K | counted K                  counting subscriber; \"counted N inorder|outoforder\"\n"
    "  echo KIN KOUT                        puts every sample of KIN again on KOUT\n"
    "  queryable K PAGES DELAY_MS           answers each query with PAGES replies\n"
    "                                       \"page-<i>\" on K, one every DELAY_MS\n"
    "  queryable-err K TEXT                 answers each query with an error reply\n"
    "  get SELECTOR [TIMEOUT_MS]            \"reply ok KEY PAYLOAD\" / \"reply err PAYLOAD\"\n"
    "                                       lines, then \"done\"\n"
    "  lget K [TIMEOUT_MS]                  \"reply ok KEY\" lines, then \"done\"\n"
    "  timed-get SELECTOR N                 N gets one after another: \"timed OK US...\",\n"
    "                                       how many got an ok first reply and the\n"
    "                                       microseconds to each get's first reply\n"
    "  tcp-echo SIZE                        plain TCP on 127.0.0.1 for comparison:\n"
    "                                       \"tcp-echo PORT\"; one connection, messages of\n"
    "                                       SIZE bytes, those whose first byte is 1 sent back\n"
    "  quit                                 closes the session, \"bye\", exit 0\n";

using kivo_peer_io::say;

// Values stay as the text given on the command line; make_config turns them into configuration
// entries, and a bad one shows up only there or when the session opens.
struct Options {
  std::string mode = "peer";
  std::vector<std::string> listen, connect;
  bool scout = false;
  // Left empty, this and the lease and timeout below insert no key at all, so the configuration
  // keeps its own value for them.
  std::optional<std::string> scout_addr;
  // Loopback by default: scouting stays on this machine unless --scout-iface names other
  // interfaces.
  std::string scout_iface = "127.0.0.1";
  std::optional<std::string> lease, timeout;
  bool fallback = false;
};

// Scouting is a parameter of its own, apart from o.scout, so that the fallback in main can build
// the same configuration again with only scouting turned off.
Result<Config> make_config(const Options& o, bool scouting) {
  Config c;
  auto set = [&](const char* key, const std::string& value) -> Result<Unit> {
    auto r = c.insert_json5(key, value);
    // The key goes in front of the message, since the values come from several options and the
    // text alone may not tell which one was refused.
    if (!r.ok()) return kivo::Err{Error{std::string(key) + ": " + r.error().message}};
    return Unit{};
  };
  // Holds the first failure: once r is an error, all inserts nothing more, and the later calls to
  // it pass over their items until the error is returned at the end.
  Result<Unit> r = Unit{};
  auto all = [&](std::initializer_list<std::pair<const char*, std::string>> items) {
    for (const auto& [k, v] : items) {
      if (r.ok()) r = set(k, v);
    }
  };
  // Values are JSON5 text, so strings and lists are quoted while the booleans go in bare. The
  // endpoint lists are written even when empty, which is how a run without --listen gets an
  // explicit empty list.
  all({{"mode", json5_quote(o.mode)},
       {"listen/endpoints", json5_quote_list(o.listen)},
       {"connect/endpoints", json5_quote_list(o.connect)},
       {"scouting/multicast/enabled", scouting ? "true" : "false"},
       {"scouting/multicast/interface", json5_quote(o.scout_iface)}});
  if (o.scout_addr) all({{"scouting/multicast/address", json5_quote(*o.scout_addr)}});
  // Lease and timeout go in unquoted, as numbers; text that is not valid JSON5 fails in
  // insert_json5 and comes back as an error naming the key.
  if (o.lease) all({{"transport/link/tx/lease", *o.lease}});
  if (o.timeout) all({{"queries_default_timeout", *o.timeout}});
  KIVO_TRY(std::move(r));
  return c;
}

// Keeps an event or reply on one line, since the driving process reads line by line. Each line
// break character becomes one space: "a\r\nb" is printed as a, two spaces, b.
std::string payload_text(const Bytes& b) {
  std::string s = b.to_string();
  for (auto& ch : s) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return s;
}

// Commands run on the thread that calls run, one after another; callbacks do not touch the handle
// maps, and the one that needs the object adds only to workers_, under m_.
class Peer {
 public:
  explicit Peer(Session s) : session_(std::move(s)) {}

  // The flag is set first so that a TCP thread still waiting for its connection leaves its poll
  // loop. Query workers do not look at it: they send their remaining pages, so 3 pages at 100 ms
  // can hold this up for about 300 ms.
  ~Peer() {
    stopping_ = true;
    std::vector<std::thread> workers;
    {
      // The threads are taken out under the lock but joined outside it, so that a query callback
      // waiting for m_ is not blocked for the length of the joins.
      std::lock_guard lk(m_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // Takes the words of one line, the command first; a must not be empty. Returns the final reply
  // line, after any lines the command printed itself. Malformed or missing numbers throw from the
  // std::sto functions, and main turns that into an error reply.
  std::string run(const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    // A missing argument reads as the empty string. The static string gives the returned reference
    // something that outlives the call.
    auto arg = [&](std::size_t i) -> const std::string& {
      static const std::string none;
      return i < a.size() ? a[i] : none;
    };
    auto check = [](const auto& r) -> std::string { return r.ok() ? "ok" : "error " + r.error().message; };

    if (cmd == "token") {
      auto t = session_.liveliness().declare_token(arg(1));
      if (!t.ok()) return "error " + t.error().message;
      tokens_.emplace(arg(1), std::move(t).value());
      return "ok";
    }
    if (cmd == "untoken") return erase_one(tokens_, arg(1));
    if (cmd == "sub") {
      const std::string key = arg(1);
      auto s = session_.declare_subscriber(
          key, [](const Sample& smp) { say("sample " + smp.key_expr.as_str() + " " + payload_text(smp.payload)); });
      if (!s.ok()) return "error " + s.error().message;
      // The map owns the subscriber; the handle has to be kept here for as long as the
      // subscription should last.
      subscribers_.emplace(key, std::move(s).value());
      return "ok";
    }
    // Subscribers made by lsub, count and echo are in the same map, so unsub drops those too; an
    // echo is found under its input key.
    if (cmd == "unsub") return erase_one(subscribers_, arg(1));
    if (cmd == "lsub") {
      auto s = session_.liveliness().declare_subscriber(
          arg(1),
          [](const Sample& smp) {
            say(std::string("alive ") + (smp.kind == SampleKind::Put ? "put " : "delete ") + smp.key_expr.as_str());
          },
          LivelinessSubscriberOptions{true});
      if (!s.ok()) return "error " + s.error().message;
      subscribers_.emplace(arg(1), std::move(s).value());
      return "ok";
    }
    if (cmd == "pub") {
      auto p = session_.declare_publisher(arg(1));
      if (!p.ok()) return "error " + p.error().message;
      // The listener is declared while the publisher is still a local, and both are stored only
      // once both succeeded. If the listener fails, the publisher goes away with the error return.
      auto l = p->declare_matching_listener(
          [](const MatchingStatus& st) { say(std::string("matching ") + (st.matching ? "true" : "false")); });
      if (!l.ok()) return "error " + l.error().message;
      listeners_.push_back(std::move(l).value());
      publishers_.emplace(arg(1), std::move(p).value());
      return "ok";
    }
    if (cmd == "put") {
      // The payload is one word, because main splits the line at white space: "put k a b" sends
      // "a", and "put k" sends an empty payload.
      if (auto p = publishers_.find(arg(1)); p != publishers_.end())
        return check(p->second.put(Bytes::from_string(arg(2))));
      return check(session_.put(arg(1), Bytes::from_string(arg(2))));
    }
    if (cmd == "burst") {
      const auto n = std::stoull(arg(2));
      // At least 8 bytes, to hold the sequence number; a SIZE of 3 sends messages of 8.
      const auto size = std::max<std::size_t>(8, std::stoull(arg(3)));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> v(size, 0x5a);
        // Little-endian, low byte first, as count reads it back: message 258 starts with the bytes
        // 2, 1 and six zeros.
        for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
        auto r = session_.put(arg(1), Bytes(std::move(v)));
        // Stops at the first failed put, so the receiver may have counted part of the burst.
        if (!r.ok()) return "error " + r.error().message;
      }
      return "ok";
    }
    if (cmd == "count") {
      // Shared between the map and the callback: a second count on the same key puts a new counter
      // in the map, while the earlier subscriber goes on with its own.
      auto state = std::make_shared<Count>();
      counts_[arg(1)] = state;
      auto s = session_.declare_subscriber(arg(1), [state](const Sample& smp) {
        std::uint64_t seq = 0;
        // A payload shorter than 8 bytes leaves the missing high bytes zero, so an empty one reads
        // as sequence number 0.
        for (std::size_t k = 0; k < 8 && k < smp.payload.size(); ++k)
          seq |= std::uint64_t{smp.payload.data()[k]} << (8 * k);
        std::lock_guard lk(state->m);
        // The number expected is the count of messages so far. Arrivals 0, 1, 3 fail at the third,
        // where 2 was due, and the flag never returns to true. A second burst starts at 0 again,
        // so it needs a fresh count to be reported as in order.
        if (seq != state->n) state->in_order = false;
        ++state->n;
      });
      if (!s.ok()) return "error " + s.error().message;
      subscribers_.emplace(arg(1), std::move(s).value());
      return "ok";
    }
    if (cmd == "counted") {
      auto it = counts_.find(arg(1));
      if (it == counts_.end()) return "error no counter on " + arg(1);
      // Locked so that the count and the order flag belong to the same moment while messages may
      // still be arriving.
      std::lock_guard lk(it->second->m);
      return "counted " + std::to_string(it->second->n) + (it->second->in_order ? " inorder" : " outoforder");
    }
    if (cmd == "echo") {
      const std::string out = arg(2);
      // The callback holds its own copies of the session and the output key, so it needs nothing
      // from this object.
      Session s = session_;
      auto sub = session_.declare_subscriber(arg(1), [s, out](const Sample& smp) { (void)s.put(out, smp.payload); });
      if (!sub.ok()) return "error " + sub.error().message;
      subscribers_.emplace(arg(1), std::move(sub).value());
      return "ok";
    }
    if (cmd == "tcp-echo") return tcp_echo(std::max<std::size_t>(1, std::stoull(arg(1))));
    if (cmd == "queryable") {
      const std::string key = arg(1);
      const int pages = std::stoi(arg(2));
      const auto delay = std::chrono::milliseconds(std::stoi(arg(3)));
      // Each query gets a thread of its own, so the sleeps between pages do not hold up the
      // callback. The delay also comes before the first page: with 2 pages at 50 ms, page-0 goes
      // out after about 50 ms and page-1 after about 100.
      auto q = session_.declare_queryable(key, [this, key, pages, delay](const Query& query) {
        std::lock_guard lk(m_);
        workers_.emplace_back([query, key, pages, delay] {
          for (int i = 0; i < pages; ++i) {
            std::this_thread::sleep_for(delay);
            (void)query.reply(key, Bytes::from_string("page-" + std::to_string(i)));
          }
        });
      });
      if (!q.ok()) return "error " + q.error().message;
      queryables_.emplace(key, std::move(q).value());
      return "ok";
    }
    if (cmd == "queryable-err") {
      const std::string text = arg(2);
      auto q = session_.declare_queryable(
          arg(1), [text](const Query& query) { (void)query.reply_err(Bytes::from_string(text)); });
      if (!q.ok()) return "error " + q.error().message;
      queryables_.emplace(arg(1), std::move(q).value());
      return "ok";
    }
    if (cmd == "get" || cmd == "lget") {
      std::optional<std::chrono::milliseconds> limit;
      // Without a limit argument none is passed on, which leaves the waiting time to the session.
      if (!arg(2).empty()) limit = std::chrono::milliseconds(std::stoi(arg(2)));
      auto rx = cmd == "get" ? session_.get(arg(1), GetOptions{limit, std::nullopt})
                             : session_.liveliness().get(arg(1), LivelinessGetOptions{limit});
      if (!rx.ok()) return "error " + rx.error().message;
      // Blocks until the replies end, so no further command is read before done; events from other
      // callbacks may be printed between the reply lines.
      while (auto reply = rx->recv()) {
        if (reply->is_ok()) {
          say("reply ok " + reply->ok().key_expr.as_str() +
              (cmd == "get" ? " " + payload_text(reply->ok().payload) : std::string{}));
        } else {
          say("reply err " + payload_text(reply->err().payload));
        }
      }
      return "done";
    }
    if (cmd == "timed-get") return timed_get(arg(1), std::stoull(arg(2)));
    return "error unknown command '" + cmd + "'";
  }

 private:
  // Gets from this process, each timed here up to its first reply (where a
  // reader of one value stops waiting), so that the timing holds nothing of
  // the pipe that drives this process. The next get starts once the last
  // one has ended.
  std::string timed_get(const std::string& selector, std::uint64_t n) {
    std::uint64_t ok = 0;
    std::string times;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto rx = session_.get(selector, GetOptions{});
      if (!rx.ok()) return "error " + rx.error().message;
      auto first = rx->recv();
      const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      // A get that ends without a reply adds neither a time nor an ok, and an error reply adds
      // only a time. Three gets with an ok after 120 µs, an error after 80 µs and no reply give
      // "timed 1 120.000000 80.000000".
      if (!first) continue;
      ok += first->is_ok() ? 1 : 0;
      times += " " + std::to_string(us);
      // Reads the remaining replies to the end, outside the measured time, so that they do not
      // overlap with the next get.
      while (rx->recv()) {
      }
    }
    return "timed " + std::to_string(ok) + times;
  }

  // A plain TCP listener on loopback and the thread serving its one connection.
  std::string tcp_echo(std::size_t size) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the system pick a free one; getsockname then writes it
    // into this same structure for the reply.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (lfd >= 0) ::close(lfd);
      return "error cannot listen";
    }
    // Query callbacks add to workers_ from other threads, so the list is locked here as well.
    std::lock_guard lk(m_);
    workers_.emplace_back([this, lfd, size] {
      pollfd p{lfd, POLLIN, 0};
      // Poll returns 0 after each 100 ms without a connection, which is when stopping_ is looked
      // at again; a connection or a poll error ends the loop.
      while (!stopping_ && ::poll(&p, 1, 100) == 0) {
      }
      const int fd = stopping_ ? -1 : ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(lfd);
      if (fd < 0) return;
      // Without this, small replies could be held back to be merged with later ones, which would
      // distort the timing comparison.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::uint8_t> msg(size);
      for (;;) {
        // TCP keeps no message boundaries: one read may bring part of a message, so it is gathered
        // until size bytes are there. With a size of 1000, reads of 600 and 400 make one message.
        for (std::size_t got = 0; got < size;) {
          const auto n = ::recv(fd, msg.data() + got, size - got, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          got += static_cast<std::size_t>(n);
        }
        // Reading the first byte relies on size being at least 1, which run ensures. MSG_NOSIGNAL
        // turns a send to a closed connection into an error return instead of a signal that would
        // end the process.
        if (msg[0] == 1 && ::send(fd, msg.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
      }
      ::close(fd);
    });
    return "tcp-echo " + std::to_string(ntohs(a.sin_port));
  }

  struct Count {
    std::mutex m;
    std::uint64_t n = 0;
    bool in_order = true;
  };

  // Removes one entry per call: a key declared twice needs two calls before the reply says that
  // nothing is declared.
  template <class Map>
  static std::string erase_one(Map& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return "error nothing declared on " + key;
    map.erase(it);
    return "ok";
  }

  // Declared before the handles, so it is destroyed after them.
  Session session_;
  std::multimap<std::string, LivelinessToken> tokens_;
  std::multimap<std::string, Subscriber> subscribers_;
  std::multimap<std::string, Queryable> queryables_;
  std::map<std::string, Publisher> publishers_;
  std::vector<MatchingListener> listeners_;
  std::map<std::string, std::shared_ptr<Count>> counts_;
  // Guards workers_ only; each Count has a mutex of its own.
  std::mutex m_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

// Exits with 0 after a normal run or the help text, 1 when the session cannot open, and 2 for a
// wrong option or one lacking its value.
int main(int argc, char** argv) {
  Options o;
  kivo_peer_io::PeerArgs args(argc, argv);
  while (const auto next = args.next()) {
    const std::string& a = *next;
    auto value = [&] { return args.value(); };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--mode") o.mode = value();
    else if (a == "--listen") o.listen.push_back(value());
    else if (a == "--connect") o.connect.push_back(value());
    else if (a == "--scout") o.scout = true;
    else if (a == "--scout-addr") o.scout_addr = value();
    else if (a == "--scout-iface") o.scout_iface = value();
    else if (a == "--lease") o.lease = value();
    else if (a == "--timeout") o.timeout = value();
    else if (a == "--fallback") o.fallback = true;
    else {
      say("error unknown option " + a);
      return 2;
    }
  }

  auto open = [&](bool scouting) -> Result<Session> {
    auto cfg = KIVO_TRY(make_config(o, scouting));
    return Session::open(std::move(cfg));
  };
  auto session = open(o.scout);
  if (!session.ok() && o.scout && o.fallback) {
    // Kept because session is overwritten by the second attempt; if that fails as well, the error
    // reported is this first one.
    const std::string first = session.error().message;
    session = open(false);
    if (session.ok()) {
      say("warn cross-process device sharing is disabled: multicast scouting failed (" + first +
          "), continuing without it. Set KIVO_ZENOH_SCOUTING_ADDRESS=<ip:port> to move scouting off the "
          "contended port and restore sharing; the device connection itself and explicitly configured endpoints "
          "are unaffected");
    } else {
      session = kivo::Err{Error{first}};
    }
  }
  if (!session.ok()) {
    say("error " + session.error().message);
    return 1;
  }
  say("ready " + session->zid().to_string());

  {
    Peer peer(session.value());
    std::string line;
    // The end of input closes the session just as quit does, so a driver that goes away does not
    // leave the process behind.
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) continue;
      if (words[0] == "quit") break;
      std::string reply;
      // Catching here keeps one bad command from ending the process: the driver gets an error line
      // and can go on.
      try {
        reply = peer.run(words);
      } catch (const std::exception& e) {  // a malformed number in a command line
        reply = std::string("error ") + e.what();
      }
      say(reply);
    }
    (void)session->close();
  }
  say("bye");
  return 0;
}
