/*
 * Carries a session's traffic to other processes over TCP links and finds them by UDP multicast
 * scouting. One I/O thread per transport drives the sockets and timers. Each connection, accepted
 * or made by a Connector, becomes a Link that exchanges Init, registers with the Router, passes
 * decoded messages to it and writes out the frames given to send(). Opening prepares sockets
 * before the thread starts, then waits on a condition variable for counters the I/O thread updates
 * under the mutex. Shutdown posts goodbyes, waits briefly, joins the thread and closes what
 * remains from the calling thread.
 */
#include "transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include <asio.hpp>

#include "kivo_rt/log.hpp"
#include "wire.hpp"

namespace kivo::zenoh::detail {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetryDelay = 1s;          // between attempts on a connect endpoint
constexpr auto kHelloPeriod = 1s;         // scouting announcements
constexpr auto kHelloMinGap = 20ms;       // Hellos answering Scout messages, at most this often
constexpr auto kPeerScoutDelay = 250ms;   // a scouting peer's open waits this long for the nodes already there...
constexpr auto kPeerScoutLimit = 1s;      // ...and at most this long for their handshakes
constexpr auto kClientScoutWindow = 1s;   // a client without reachable endpoints scouts this long at open
constexpr auto kGoodbyeLimit = 300ms;     // close waits this long for the goodbyes to leave
// 32 << 20 is 33,554,432 bytes. Between this mark and the next, declarations, queries and final
// replies are still queued, so the two sides keep agreeing on routing state while bulk data is
// shed.
constexpr std::size_t kDropDataAbove = std::size_t{32} << 20;  // queued bytes: samples and replies are dropped...
constexpr std::size_t kCloseAbove = std::size_t{64} << 20;     // ...and the link is closed
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
constexpr std::string_view kLog = "kivo_zenoh::transport";

// Accepted links of the whole process (every transport's I/O thread updates them).
std::atomic<std::size_t> g_handshake_links{0};
// An accepted link is counted in exactly one of these two from its construction until close(): it
// starts in the handshake count and on_init() moves it over. Links made by a Connector are in
// neither, so the limits apply to incoming connections only.
std::atomic<std::size_t> g_established_links{0};

// Fills the id eight bytes at a time, low byte of each generated word first. The inner loop writes
// id[i + k] unchecked, which stays in range because the id's size is a multiple of 8.
wire::Id16 random_id() {
  std::random_device rd;
  std::mt19937_64 gen{(std::uint64_t{rd()} << 32) ^ rd()};
  wire::Id16 id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    auto v = gen();
    for (std::size_t k = 0; k < 8; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return id;
}

std::string hex(const wire::Id16& id) {
  ZenohId z;
  z.bytes = id;
  return z.to_string();
}

// ---- configuration ------------------------------------------------------------

struct Endpoint {
  std::string text;
  std::string host;
  std::uint16_t port = 0;
};

// The whole text must be a decimal number that fits 16 bits: "65535" passes, while "65536" is out
// of range and "80x" leaves characters over. Port 0 is accepted; for a listening endpoint it lets
// the system choose the port.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size();
}

// "host:port" or "[v6]:port".
bool split_host_port(std::string_view addr, std::string& host, std::uint16_t& port) {
  std::string_view port_text;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    // For "[::1]:7447" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port text starts at index 6. The check above has already ruled out "[::1]"
    // with nothing after it.
    host = std::string(addr.substr(1, close - 1));
    port_text = addr.substr(close + 2);
  } else {
    // The last colon separates the port, so everything before it, colons included, is taken as the
    // host.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port_text = addr.substr(colon + 1);
  }
  return !host.empty() && parse_port(port_text, port);
}

Result<Endpoint> parse_endpoint(const std::string& text) {
  auto slash = text.find('/');
  // Text without a slash gives an empty protocol and ends in the "unsupported endpoint" error, so
  // slash + 1 below is computed only from a slash that was found.
  const std::string proto = slash == std::string::npos ? std::string{} : text.substr(0, slash);
  if (proto == "udp") {
    return make_error("udp endpoints are not supported: '" + text +
                      "' (sessions of different processes link over tcp/ endpoints only)");
  }
  if (proto != "tcp") return make_error("unsupported endpoint '" + text + "': only tcp/ endpoints are supported");
  Endpoint e{text, {}, 0};
  if (!split_host_port(std::string_view(text).substr(slash + 1), e.host, e.port)) {
    return make_error("invalid endpoint '" + text + "': expected tcp/host:port");
  }
  return e;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "tcp/" + host + ":" + std::to_string(ep.port());
}

wire::WhatAmI whatami_of(const std::string& mode) {
  if (mode == "router") return wire::WhatAmI::Router;
  if (mode == "client") return wire::WhatAmI::Client;
  return wire::WhatAmI::Peer;
}

// A list, or the list of `mode` in an object of lists per mode (none when absent).
std::vector<std::string> mode_list(const nlohmann::json& v, const std::string& mode) {
  std::vector<std::string> out;
  const nlohmann::json* list = &v;
  if (v.is_object()) {
    if (!v.contains(mode)) return out;
    list = &v.at(mode);
  }
  // Anything but an array counts as an empty list, and entries that are not strings are skipped
  // without an error.
  if (!list->is_array()) return out;
  for (const auto& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

struct Settings {
  wire::WhatAmI whatami = wire::WhatAmI::Peer;
  std::vector<Endpoint> listen, connect;
  bool scouting = false;
  std::string group_text;
  std::string interface_text;
  // Bit set of WhatAmI values, one bit per kind of node to connect to; on_hello() tests a node's
  // kind against it with &.
  std::uint8_t autoconnect = 0;
  milliseconds lease{10000}, open_timeout{10000}, accept_timeout{10000};
};

// The tree must already hold every key read here with the right type, because at() and get() throw
// otherwise. Only a bad endpoint text comes back as an error Result.
Result<Settings> read_settings(const nlohmann::json& t) {
  Settings s;
  const std::string mode = t.at("mode").get<std::string>();
  s.whatami = whatami_of(mode);
  for (const auto& text : mode_list(t.at("listen").at("endpoints"), mode)) {
    auto e = parse_endpoint(text);
    if (!e.ok()) return Err{std::move(e).error()};
    s.listen.push_back(std::move(e).value());
  }
  for (const auto& text : mode_list(t.at("connect").at("endpoints"), mode)) {
    auto e = parse_endpoint(text);
    if (!e.ok()) return Err{std::move(e).error()};
    s.connect.push_back(std::move(e).value());
  }
  const auto& mc = t.at("scouting").at("multicast");
  s.scouting = mc.at("enabled").get<bool>();
  s.group_text = mc.at("address").get<std::string>();
  s.interface_text = mc.at("interface").get<std::string>();
  for (const auto& w : mode_list(mc.at("autoconnect"), mode)) s.autoconnect |= static_cast<std::uint8_t>(whatami_of(w));
  // The lower bound of 1 turns a configured 0 into 1 ms, so no lease or timeout is ever zero. The
  // upper bound of 3'600'000 used below is one hour.
  auto ms = [](const nlohmann::json& v, std::uint64_t max) {
    return milliseconds(std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 1, max));
  };
  s.lease = ms(t.at("transport").at("link").at("tx").at("lease"), wire::kMaxLeaseMs);
  s.open_timeout = ms(t.at("transport").at("unicast").at("open_timeout"), 3'600'000);
  s.accept_timeout = ms(t.at("transport").at("unicast").at("accept_timeout"), 3'600'000);
  return s;
}

// The IPv4 addresses scouting runs on: "auto" is the loopback interface;
// otherwise each comma-separated item is an IPv4 address or an interface name.
Result<std::vector<asio::ip::address_v4>> scouting_interfaces(const std::string& spec) {
  std::vector<asio::ip::address_v4> out;
  if (spec == "auto") {
    out.push_back(asio::ip::address_v4::loopback());
    return out;
  }
  std::size_t start = 0;
  // The comparison is <= so that a trailing comma still yields a last, empty item: for "lo," the
  // second pass starts at 3, which equals the size, and the empty name is rejected instead of
  // being ignored.
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    // For a blank item the first erase has removed everything, find_last_not_of returns npos, and
    // npos + 1 wraps to 0, so this erase stays in range.
    item.erase(item.find_last_not_of(" \t") + 1);
    std::error_code ec;
    auto addr = asio::ip::make_address(item, ec);
    if (!ec && addr.is_v4()) {
      out.push_back(addr.to_v4());
    } else if (!ec) {
      return make_error("IPv6 interface '" + item + "' is not supported for scouting");
    } else {
      ifaddrs* list = nullptr;
      bool found = false;
      // The system lists one entry per address, so an interface with several IPv4 addresses
      // contributes the first one listed. The list has to be released before any return, hence the
      // found flag instead of returning from inside the loop.
      if (getifaddrs(&list) == 0) {
        for (auto* i = list; i; i = i->ifa_next) {
          if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && item == i->ifa_name) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The socket structure holds the address in network byte order, while address_v4 takes
            // an integer in host order.
            out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
            found = true;
            break;
          }
        }
        freeifaddrs(list);
      }
      if (!found) return make_error("no IPv4 interface named '" + item + "'");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Merges several lambdas into one object whose call operators overload each other, so std::visit
// picks the lambda by message type. A message type that no lambda accepts fails to compile, which
// shows where a new one must be handled.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class Link;
class Connector;

}  // namespace

// ---- Impl -----------------------------------------------------------------------

struct Transport::Impl {
  // The work guard keeps io.run() from returning while nothing is pending, so the I/O thread lives
  // until shutdown() ends it.
  Impl(Settings s, std::shared_ptr<Router> r, const ZenohId& z)
      : cfg(std::move(s)), router(std::move(r)), zid(z.bytes), work(asio::make_work_guard(io)) {}

  // I/O thread.
  void begin();
  void accept(std::size_t which);  // acceptors[which]
  void add_link(const std::shared_ptr<Link>& link);
  void on_link_open(Link& link);
  void on_link_synced(Link& link);
  void on_own_process(Link& link);
  void on_link_closed(Link& link, bool was_open, bool was_synced, const std::string& reason);
  void on_connect_failed(Connector& c, const std::string& why);
  void forget_connector(Connector& c);

  Result<Unit> setup_scouting();  // before the I/O thread uses the sockets
  void receive_datagram();
  void send_datagram(const wire::Datagram& d);
  void send_hello();
  void hello_tick();
  void answer_scout();
  void on_hello(const wire::Hello& h, const asio::ip::address& from);

  void shutdown();

  const Settings cfg;
  const std::shared_ptr<Router> router;
  const wire::Id16 zid;
  asio::io_context io;  // declared before every I/O object, so destroyed after them
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // I/O-thread state (the opening thread's before the I/O thread starts, and after it ends).
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<asio::steady_timer>> accept_pauses;  // one per acceptor, after a failed accept
  std::vector<std::string> locators;
  std::unique_ptr<udp::socket> scout_rx;
  std::vector<std::unique_ptr<udp::socket>> scout_tx;
  udp::endpoint scout_group;
  udp::endpoint scout_from;
  std::vector<std::uint8_t> scout_buf;
  std::unique_ptr<asio::steady_timer> hello_timer;
  std::unique_ptr<asio::steady_timer> answer_timer;  // a deferred answer to Scout messages
  bool answer_pending = false;
  Clock::time_point last_hello{};
  std::set<std::shared_ptr<Link>> links;
  std::set<std::shared_ptr<Connector>> connectors;
  // A count instead of a set, because two links to the same session can exist for a while, for
  // example when both sides connect; the entry goes only when the last of them closes.
  std::map<wire::Id16, int> linked;    // links past their Init, by the other session
  // Together with `linked` this stops the Hello repeated every second from starting another
  // connection to a session. An entry must be removed on every way a scouted connection can end,
  // or that session would never be connected to again.
  std::set<wire::Id16> connecting;     // scouted sessions being connected to
  bool stopping = false;

  // Shared with open() and close().
  std::mutex m;
  // Notified after each change of the counters below that a waiter may depend on; the predicates
  // are checked under m.
  std::condition_variable cv;
  std::size_t unresolved = 0;  // connect endpoints not yet linked or failed once
  std::size_t handshakes = 0;  // links not yet past the other side's declarations
  std::size_t synced = 0;      // links that got past them
  std::size_t own = 0;         // connections that reached this very process
  std::size_t live = 0;        // links not closed
  std::vector<std::string> failures;
  bool closed = false;
};

namespace {

// ---- Connector --------------------------------------------------------------------

// Connects to a configured endpoint (and again after a failure or a lost link),
// or once to a node found by scouting.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(Transport::Impl& owner, Endpoint endpoint)
      : owner_(owner), text_(endpoint.text), endpoint_(std::move(endpoint)), persistent_(true), at_open_(true) {}
  Connector(Transport::Impl& owner, std::vector<tcp::endpoint> targets, const wire::Id16& scouted)
      : owner_(owner), text_("scouted node " + hex(scouted)), targets_(std::move(targets)), scouted_(scouted) {}

  const std::string& text() const noexcept { return text_; }
  const std::optional<wire::Id16>& scouted() const noexcept { return scouted_; }
  // Set while open() still waits for this endpoint's first outcome; cleared under the owner's mutex.
  bool at_open_pending() const noexcept { return at_open_; }
  void clear_at_open() noexcept { at_open_ = false; }

  void attempt() {
    if (stopped_) return;
    if (endpoint_) {
      tcp::resolver resolver(owner_.io);
      std::error_code ec;
      // Names are resolved again on every attempt, so a retry follows a changed address. The port
      // is already a number, so numeric_service skips the lookup of service names.
      auto results = resolver.resolve(endpoint_->host, std::to_string(endpoint_->port),
                                      tcp::resolver::numeric_service, ec);
      if (ec) return failed("cannot resolve '" + endpoint_->host + "': " + ec.message());
      targets_.clear();
      for (const auto& r : results) targets_.push_back(r.endpoint());
    }
    next_ = 0;
    // The text is the failure reported when the target list is empty; otherwise each failed
    // address replaces it with its own error, and the last one is reported.
    try_next("no address");
  }

  // The link made from this connection has closed.
  void link_closed() {
    // A configured endpoint is tried again after kRetryDelay for as long as the transport runs. A
    // scouted one, or one that turned out to be this process, is dropped instead.
    if (persistent_ && !stopped_) {
      retry_later();
    } else {
      owner_.forget_connector(*this);
    }
  }
  // The other side is this very process: nothing to retry.
  void reached_own_process() { stopped_ = true; }

  // Destroying the socket and the timer cancels what they have pending. The cancelled handlers
  // still run or wait in the queue holding a reference to this object, and they find stopped_ set.
  void stop() {
    stopped_ = true;
    socket_.reset();
    timer_.reset();
  }

 private:
  void try_next(const std::string& last_error) {
    if (stopped_) return;
    if (next_ >= targets_.size()) return failed(last_error);
    // The index moves on before the connection starts, so a failure reported through connected()
    // goes to the next address. Each address gets a full open_timeout of its own.
    const auto target = targets_[next_++];
    socket_ = std::make_unique<tcp::socket>(owner_.io);
    timer_ = std::make_unique<asio::steady_timer>(owner_.io);
    timer_->expires_after(owner_.cfg.open_timeout);
    timer_->async_wait([self = shared_from_this()](std::error_code ec) {
      // The expiry may already be queued when the connection succeeds; socket_ is null once the
      // socket has been handed to a Link, and then there is nothing to close.
      if (!ec && self->socket_) self->socket_->close(ec);  // the connect then ends with operation_aborted
    });
    socket_->async_connect(target, [self = shared_from_this()](std::error_code ec) { self->connected(ec); });
  }

  void connected(std::error_code ec);  // after Link

  void failed(const std::string& why) {
    socket_.reset();
    timer_.reset();
    // The failure is reported before the connector may be forgotten, because forget_connector()
    // drops the transport's reference. The caller must hold another one, which the handlers do
    // through their captured `self`.
    owner_.on_connect_failed(*this, text_ + ": " + why);
    if (persistent_ && !stopped_) {
      retry_later();
    } else {
      owner_.forget_connector(*this);
    }
  }

  void retry_later() {
    timer_ = std::make_unique<asio::steady_timer>(owner_.io);
    timer_->expires_after(kRetryDelay);
    timer_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->attempt();
    });
  }

  Transport::Impl& owner_;
  const std::string text_;
  std::optional<Endpoint> endpoint_;
  // Refilled by each resolve for a configured endpoint, fixed at construction for a scouted node.
  std::vector<tcp::endpoint> targets_;
  std::size_t next_ = 0;
  std::optional<wire::Id16> scouted_;
  const bool persistent_ = false;
  bool at_open_ = false;
  bool stopped_ = false;
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<asio::steady_timer> timer_;
};

// ---- Link ---------------------------------------------------------------------------

class Link final : public LinkFace, public std::enable_shared_from_this<Link> {
 public:
  Link(Transport::Impl& owner, tcp::socket socket, std::shared_ptr<Connector> connector)
      : owner_(owner),
        connector_(std::move(connector)),
        socket_(std::make_unique<tcp::socket>(std::move(socket))),
        tick_(std::make_unique<asio::steady_timer>(owner.io)),
        rbuf_(kReadChunk) {
    // Until an Init is accepted, only small frames are allowed, so a connection that has not
    // introduced itself cannot make this side buffer large ones. on_init() raises the limit.
    reader_.set_limit(kMaxHandshakeFrame);
    // Counted at construction and taken off again only by on_init() or close(), so an accepted
    // link has to end through close() even if its handshake never completes.
    if (!connector_) g_handshake_links.fetch_add(1, std::memory_order_relaxed);
  }

  const std::shared_ptr<Connector>& connector() const noexcept { return connector_; }
  const wire::Id16& remote_zid() const noexcept { return remote_zid_; }

  // Separate from the constructor because the handlers started here use shared_from_this(), which
  // needs a shared_ptr to own the object already.
  void start() {
    std::error_code ec;
    socket_->set_option(tcp::no_delay(true), ec);
    started_ = last_rx_ = Clock::now();
    // Init has to be the first frame out, since the receiver treats nearly any other message
    // before it as a protocol error. The lease sent here is the silence after which the other side
    // gives this link up.
    send(wire::Init{owner_.zid, this_process(), owner_.cfg.whatami,
                    static_cast<std::uint32_t>(owner_.cfg.lease.count()), owner_.locators});
    read();
    schedule_tick();
  }

  void send(const wire::Message& m) override {
    std::lock_guard lk(out_m_);
    // Once goodbye() has queued Close, nothing may follow it, so later messages are dropped here.
    if (closed_ || goodbye_) return;
    if (out_.size() > kCloseAbove) {
      if (!overflow_) {
        overflow_ = true;
        // send() may run on any thread, but close() touches the socket and I/O-thread state, so it
        // is posted. overflow_ makes sure that happens once, however many senders find the queue
        // full.
        asio::post(owner_.io, [self = shared_from_this()] { self->close("send queue overflow: the other side does not read"); });
      }
      return;
    }
    const bool data = std::holds_alternative<wire::Put>(m) || std::holds_alternative<wire::Reply>(m);
    // Only out_ is measured, not the batch already being written from wbuf_. ReplyFinal does not
    // count as data, so a query whose replies were dropped here can still be ended.
    if (data && out_.size() > kDropDataAbove) return;
    wire::append_frame(m, out_);
    kick_locked();
  }

  // Leaves the routing at once (another link to the same process takes over),
  // sends Close after what is queued, and closes once the other side has closed
  // too: samples it sent before it saw the Close still arrive.
  void goodbye(const std::string& reason) {
    if (state_ == State::Closed) return;
    // Without a completed handshake the router does not know the link and no samples are in
    // transit, so there is nothing to wait for.
    if (state_ == State::Handshake) return close(reason);
    if (registered_) {
      // Cleared so that the close() that follows later does not remove the link from the router a
      // second time.
      registered_ = false;
      owner_.router->remove_link(link_id_);
    }
    {
      std::lock_guard lk(out_m_);
      if (closed_ || goodbye_) return;
      wire::append_frame(wire::Close{reason.substr(0, wire::kMaxReason)}, out_);
      goodbye_ = true;
      // The reason doubles as the closing flag for received() and handle(), which test whether it
      // is empty, so callers must pass a non-empty one.
      goodbye_reason_ = reason;
    }
    // If a write is already in flight this returns at once, and written() sends the rest, Close
    // included, when that write ends.
    write();
  }

  // Ends the link from any state, on the I/O thread or after that thread is gone; further calls do
  // nothing. The caller must hold a shared_ptr to the link, because on_link_closed() at the end
  // drops the transport's own.
  void close(const std::string& reason) {
    if (state_ == State::Closed) return;
    const bool was_open = state_ == State::Open;
    // Relies on state_ still telling which counter holds this link, so it has to come after
    // was_open is taken and must match the move made in on_init().
    if (!connector_) (was_open ? g_established_links : g_handshake_links).fetch_sub(1, std::memory_order_relaxed);
    state_ = State::Closed;
    {
      std::lock_guard lk(out_m_);
      closed_ = true;
      out_.clear();
    }
    std::error_code ec;
    if (socket_) socket_->close(ec);
    socket_.reset();  // no I/O object outlives the transport, even when a reply sink keeps this link
    tick_.reset();
    deadlines_.clear();
    if (registered_) owner_.router->remove_link(link_id_);
    owner_.on_link_closed(*this, was_open, synced_, reason);
  }

 private:
  enum class State { Handshake, Open, Closed };

  // The caller holds out_m_. At most one write() is posted at a time, so a burst of send() calls
  // goes out as one batch. During a write no post is needed, because written() looks at the queue
  // again.
  void kick_locked() {
    if (!writing_ && !kicked_) {
      kicked_ = true;
      asio::post(owner_.io, [self = shared_from_this()] { self->write(); });
    }
  }

  void write() {
    {
      std::lock_guard lk(out_m_);
      kicked_ = false;
      if (closed_ || writing_ || out_.empty()) return;
      writing_ = true;
      // Swapping keeps the bytes handed to the socket still in wbuf_ while other threads append to
      // out_, and reuses both buffers' capacity. writing_ guarantees a single async_write at a
      // time; two would mix their bytes on the stream.
      wbuf_.swap(out_);
      out_.clear();
    }
    asio::async_write(*socket_, asio::buffer(wbuf_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) { self->written(ec); });
  }

  void written(std::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) return close("connection lost: " + ec.message());
    bool more = false, finish = false;
    {
      std::lock_guard lk(out_m_);
      writing_ = false;
      wbuf_.clear();
      more = !out_.empty();
      // True only when Close itself has been written: after goodbye_ is set nothing more is
      // queued, so an empty queue means the last frame has left.
      finish = goodbye_ && !more;
    }
    if (more) {
      write();
    } else if (finish) {
      std::error_code ignored;
      socket_->shutdown(tcp::socket::shutdown_send, ignored);  // reading goes on until the other side closes
    }
  }

  void read() {
    socket_->async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->received(ec, n);
    });
  }

  void received(std::error_code ec, std::size_t n) {
    if (state_ == State::Closed) return;
    if (ec) {
      // After a goodbye the end of the connection is expected, so the original reason is reported
      // instead of a lost connection.
      if (!goodbye_reason_.empty()) return close(goodbye_reason_);
      return close(ec == asio::error::eof ? "connection closed by the other side" : "connection lost: " + ec.message());
    }
    // Any received bytes renew the lease, not just KeepAlive messages.
    last_rx_ = Clock::now();
    reader_.feed({rbuf_.data(), n});
    // One read may hold several frames or part of one. Every complete frame is handled before the
    // next read starts, so a slow receiver holds the other side back through TCP flow control.
    // handle() may close the link, hence the state check after it.
    for (;;) {
      std::span<const std::uint8_t> body;
      auto status = reader_.next(body);
      if (status == wire::FrameReader::Status::NeedMore) break;
      if (status == wire::FrameReader::Status::Invalid) return close("malformed message: invalid frame length");
      auto message = wire::decode(body);
      if (!message.ok()) return close(message.error().message);
      handle(std::move(message).value());
      if (state_ == State::Closed) return;
    }
    read();
  }

  // An invalid key closes the link here, so callers only have to stop when they get nothing back.
  std::optional<KeyExpr> key_of(const std::string& text) {
    auto k = KeyExpr::make(text);
    if (!k.ok()) {
      close("malformed message: " + k.error().message);
      return std::nullopt;
    }
    return std::move(k).value();
  }

  void handle(wire::Message&& message) {
    if (!goodbye_reason_.empty()) {  // closing: only samples still count
      if (auto* put = std::get_if<wire::Put>(&message)) {
        // The link has left the router by now and its link_id_ is no longer valid there, so the
        // sample goes in through deliver_put(), which takes no link.
        if (auto key = key_of(put->key)) owner_.router->deliver_put(Sample{std::move(*key), std::move(put->payload), SampleKind::Put});
      } else if (std::holds_alternative<wire::Close>(message)) {
        close(goodbye_reason_);
      }
      return;
    }
    // Before Init is accepted, link_id_ is still 0 and the router has no entry for this link, so
    // no message that needs one may reach the calls below.
    if (state_ == State::Handshake && !std::holds_alternative<wire::Init>(message) &&
        !std::holds_alternative<wire::Close>(message)) {
      return close("protocol error: a message before Init");
    }
    std::visit(
        Overloaded{
            [&](wire::Init& v) { on_init(v); },
            [&](wire::KeepAlive&) {},
            [&](wire::Close& v) { close("closed by the other side: " + v.reason); },
            [&](wire::Declare& v) {
              auto key = key_of(v.key);
              if (!key) return;
              if (auto problem = owner_.router->link_declare(link_id_, v.kind, v.id, *key)) {
                KIVO_WARN(kLog, "Zenoh link closed: {}", *problem);
                close("protocol error: " + *problem);
              }
            },
            [&](wire::Undeclare& v) { owner_.router->link_undeclare(link_id_, v.kind, v.id); },
            [&](wire::DeclareDone&) {
              // Counts the first DeclareDone only; a repeated one would lower the transport's
              // handshake counter twice for the same link.
              if (!synced_) {
                synced_ = true;
                owner_.on_link_synced(*this);
              }
            },
            [&](wire::Put& v) {
              if (auto key = key_of(v.key)) {
                owner_.router->link_put(link_id_, Sample{std::move(*key), std::move(v.payload), SampleKind::Put});
              }
            },
            [&](wire::Query& v) {
              auto key = key_of(v.key);
              if (!key) return;
              auto get = owner_.router->link_query(link_id_, v.qid, *key, std::move(v.parameters), std::move(v.payload));
              // Kept weakly, so a query that finishes early is not held alive until its deadline.
              // Deadlines are checked on ticks, so one can end up to a tick period late.
              if (get) deadlines_.emplace(Clock::now() + milliseconds(v.timeout_ms), get);
            },
            [&](wire::Reply& v) {
              if (auto key = key_of(v.key)) {
                owner_.router->link_reply(link_id_, v.qid,
                                          Reply(Sample{std::move(*key), std::move(v.payload), SampleKind::Put}));
              }
            },
            [&](wire::ReplyErr& v) {
              owner_.router->link_reply(link_id_, v.qid, Reply(ReplyError{std::move(v.payload)}));
            },
            [&](wire::ReplyFinal& v) { owner_.router->link_reply_final(link_id_, v.qid); },
            [&](wire::LivelinessQuery& v) {
              if (auto key = key_of(v.key)) owner_.router->link_liveliness_query(link_id_, v.qid, *key);
            },
            [&](wire::LivelinessReply& v) {
              if (auto key = key_of(v.key)) owner_.router->link_liveliness_reply(link_id_, v.qid, *key);
            },
        },
        message);
  }

  void on_init(const wire::Init& v) {
    if (state_ != State::Handshake) return close("protocol error: a second Init");
    if (v.process == this_process()) {
      // Must run before close(): it marks the endpoint as resolved, so closing records no failure,
      // and stops the connector, so it is forgotten and not retried.
      owner_.on_own_process(*this);
      return close("the other side is this process");
    }
    if (!connector_) {
      const std::size_t established = g_established_links.load(std::memory_order_relaxed);
      if (established >= kMaxEstablishedLinks) {
        KIVO_WARN(kLog, "Zenoh link refused: {} established links (limit {})", established, kMaxEstablishedLinks);
        // Closed while still in the Handshake state, so close() takes the link off the handshake
        // count; the move between the counters comes only after this check.
        return close("too many links");
      }
      g_handshake_links.fetch_sub(1, std::memory_order_relaxed);
      g_established_links.fetch_add(1, std::memory_order_relaxed);
    }
    remote_zid_ = v.zid;
    remote_lease_ = milliseconds(v.lease_ms);
    reader_.set_limit(wire::kMaxFrame);
    state_ = State::Open;
    // The link becomes visible to routing only now, with the other side's id, lease and frame
    // limit already in place. on_link_open() follows because it uses remote_zid_.
    link_id_ = owner_.router->add_link(shared_from_this(), v.process);
    registered_ = true;
    owner_.on_link_open(*this);
  }

  milliseconds tick_period() const {
    // The smaller lease governs: the other side drops the link after our lease without traffic,
    // and this side checks theirs. A quarter of it leaves room for several KeepAlives; 2000 ms
    // gives a tick every 500 ms, 10000 ms gives 2500 and is capped to 1000.
    auto limit = state_ == State::Handshake ? handshake_limit() : std::min(owner_.cfg.lease, remote_lease_);
    return std::clamp(milliseconds(limit.count() / 4), milliseconds(1), milliseconds(1000));
  }
  milliseconds handshake_limit() const { return connector_ ? owner_.cfg.open_timeout : owner_.cfg.accept_timeout; }

  void schedule_tick() {
    // close() destroys the timer, so a link that closed has nothing left to schedule.
    if (!tick_) return;
    tick_->expires_after(tick_period());
    tick_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->on_tick();
    });
  }

  void on_tick() {
    if (state_ == State::Closed) return;
    const auto now = Clock::now();
    if (state_ == State::Handshake) {
      if (now - started_ > handshake_limit()) {
        return close("no handshake within " + std::to_string(handshake_limit().count()) + " ms");
      }
    } else {
      if (now - last_rx_ > remote_lease_) {
        return close("lease expired: nothing received for " + std::to_string(remote_lease_.count()) + " ms");
      }
      send(wire::KeepAlive{});
      // Queries of the other side that outlived its own limit end here too.
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto get = deadlines_.begin()->second.lock();
        deadlines_.erase(deadlines_.begin());
        if (get) get->on_timeout();
      }
    }
    schedule_tick();
  }

  Transport::Impl& owner_;
  const std::shared_ptr<Connector> connector_;  // none for an accepted connection
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<asio::steady_timer> tick_;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> wbuf_;  // the bytes being written
  wire::FrameReader reader_;

  // I/O thread.
  State state_ = State::Handshake;
  bool synced_ = false;
  bool registered_ = false;
  LinkId link_id_ = 0;
  wire::Id16 remote_zid_{};
  milliseconds remote_lease_{10000};
  Clock::time_point started_{}, last_rx_{};
  std::multimap<Clock::time_point, std::weak_ptr<GetState>> deadlines_;
  std::string goodbye_reason_;

  // Any thread.
  std::mutex out_m_;
  std::vector<std::uint8_t> out_;
  // Repeats state_ == Closed for send(), which runs on any thread and may not read the I/O
  // thread's state_.
  bool closed_ = false;
  bool goodbye_ = false;
  bool writing_ = false;
  bool kicked_ = false;
  bool overflow_ = false;
};

void Connector::connected(std::error_code ec) {
  // Covers stop(), which clears the socket while the cancelled handler is still on its way.
  if (stopped_ || !socket_) return;
  timer_.reset();
  if (ec) {
    // With stop() handled above, operation_aborted can only come from the timer closing the
    // socket, so it is reported as a timeout.
    return try_next(ec == asio::error::operation_aborted
                        ? "no connection within " + std::to_string(owner_.cfg.open_timeout.count()) + " ms"
                        : ec.message());
  }
  // The link holds its connector, but the connector does not hold the link, so no ownership cycle
  // arises. The link's end comes back through link_closed().
  auto link = std::make_shared<Link>(owner_, std::move(*socket_), shared_from_this());
  socket_.reset();
  owner_.add_link(link);
}

}  // namespace

// ---- Impl: links and connectors ---------------------------------------------------

void Transport::Impl::begin() {
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    // The timer has to be in place before accept(i), whose handler looks it up under the same
    // index.
    accept_pauses.push_back(std::make_unique<asio::steady_timer>(io));
    accept(i);
  }
  if (scout_rx) {
    receive_datagram();
    const wire::Id16 process = this_process();
    // Scout asks the nodes already running to announce themselves, and the Hello tells them about
    // this one without waiting for the first period. The timers are created after receiving
    // starts, which is fine because no handler runs until begin() returns.
    send_datagram(wire::Scout{zid, process});
    send_hello();
    hello_timer = std::make_unique<asio::steady_timer>(io);
    answer_timer = std::make_unique<asio::steady_timer>(io);
    hello_tick();
  }
  const std::vector<std::shared_ptr<Connector>> configured(connectors.begin(), connectors.end());
  for (const auto& c : configured) c->attempt();
}

void Transport::Impl::accept(std::size_t which) {
  acceptors[which]->async_accept([this, which](std::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (ec) {
      // Out of descriptors, for one: the pending connection stays queued, and
      // accepting again at once would only spin.
      KIVO_DEBUG(kLog, "accept failed: {}; next attempt in {} ms", ec.message(), kAcceptBackoff.count());
      auto& pause = *accept_pauses[which];
      pause.expires_after(kAcceptBackoff);
      pause.async_wait([this, which](std::error_code wait_ec) {
        if (!wait_ec && !stopping) accept(which);
      });
      return;
    }
    // The count covers the whole process, not just this acceptor. A refused socket is closed
    // before a Link exists, so the count does not change.
    const std::size_t waiting = g_handshake_links.load(std::memory_order_relaxed);
    if (waiting >= kMaxHandshakeLinks) {
      KIVO_WARN(kLog, "Zenoh link refused: {} links in handshake (limit {})", waiting, kMaxHandshakeLinks);
      std::error_code ignored;
      socket.close(ignored);
    } else {
      add_link(std::make_shared<Link>(*this, std::move(socket), nullptr));
    }
    accept(which);
  });
}

void Transport::Impl::add_link(const std::shared_ptr<Link>& link) {
  // The link joins the set and the counters before start(), so that every later path through
  // on_link_closed() finds them to undo.
  links.insert(link);
  {
    std::lock_guard lk(m);
    ++handshakes;
    ++live;
  }
  link->start();
}

void Transport::Impl::on_link_open(Link& link) {
  ++linked[link.remote_zid()];
  // The session enters `linked` before it leaves `connecting`, so on_hello() always finds it in
  // one of them.
  if (link.connector() && link.connector()->scouted()) connecting.erase(*link.connector()->scouted());
}

void Transport::Impl::on_link_synced(Link& link) {
  {
    std::lock_guard lk(m);
    --handshakes;
    ++synced;
    // Each configured endpoint lowers `unresolved` once, at its first outcome: synced, own
    // process, closed or failed. Clearing the flag under the mutex keeps later reconnects from
    // counting again.
    if (link.connector() && link.connector()->at_open_pending()) {
      link.connector()->clear_at_open();
      --unresolved;
    }
  }
  cv.notify_all();
}

void Transport::Impl::on_own_process(Link& link) {
  {
    std::lock_guard lk(m);
    ++own;
    if (link.connector() && link.connector()->at_open_pending()) {
      link.connector()->clear_at_open();
      --unresolved;
    }
  }
  if (link.connector()) link.connector()->reached_own_process();
  cv.notify_all();
}

void Transport::Impl::on_link_closed(Link& link, bool was_open, bool was_synced, const std::string& reason) {
  if (was_open) {
    auto it = linked.find(link.remote_zid());
    if (it != linked.end() && --it->second == 0) linked.erase(it);
  }
  const auto& c = link.connector();
  {
    std::lock_guard lk(m);
    // A link that synced has already left `handshakes`, so only one that did not is taken off
    // here.
    if (!was_synced) --handshakes;
    --live;
    if (c && c->at_open_pending()) {
      c->clear_at_open();
      --unresolved;
      failures.push_back(c->text() + ": " + reason);
    }
  }
  cv.notify_all();
  if (c) {
    if (c->scouted()) connecting.erase(*c->scouted());
    // While stopping, no retry may be scheduled, and shutdown() clears the connectors itself.
    if (!stopping) c->link_closed();
  }
  // Comes last, because it gives up the transport's reference to the link whose members are used
  // above.
  links.erase(link.shared_from_this());
}

void Transport::Impl::on_connect_failed(Connector& c, const std::string& why) {
  {
    std::lock_guard lk(m);
    if (c.at_open_pending()) {
      c.clear_at_open();
      --unresolved;
      failures.push_back(why);
    }
  }
  cv.notify_all();
  if (c.scouted()) connecting.erase(*c.scouted());
}

void Transport::Impl::forget_connector(Connector& c) {
  if (c.scouted()) connecting.erase(*c.scouted());
  connectors.erase(c.shared_from_this());
}

// ---- Impl: scouting -------------------------------------------------------------------

Result<Unit> Transport::Impl::setup_scouting() {
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(cfg.group_text, host, port)) return make_error("invalid scouting address '" + cfg.group_text + "'");
  std::error_code ec;
  auto group = asio::ip::make_address(host, ec);
  if (ec || !group.is_multicast()) return make_error("'" + cfg.group_text + "' is not a multicast group address");
  if (!group.is_v4()) return make_error("IPv6 scouting address '" + cfg.group_text + "' is not supported");
  auto interfaces = scouting_interfaces(cfg.interface_text);
  if (!interfaces.ok()) return Err{std::move(interfaces).error()};
  scout_group = udp::endpoint(group, port);

  scout_rx = std::make_unique<udp::socket>(io);
  // Captures ec by reference, so the message describes whichever step failed last.
  auto fail = [&](const std::string& what) { return make_error(what + ": " + ec.message()); };
  scout_rx->open(udp::v4(), ec);
  if (ec) return fail("cannot open a scouting socket");
  // Lets several processes on the same host bind the scouting port at once.
  scout_rx->set_option(udp::socket::reuse_address(true), ec);
  scout_rx->bind(scout_group, ec);  // bound to the group: datagrams of other groups on the port stay out
  if (ec) return fail("cannot bind " + cfg.group_text);
  for (const auto& iface : *interfaces) {
    scout_rx->set_option(asio::ip::multicast::join_group(group.to_v4(), iface), ec);
    if (ec) return fail("cannot join " + host + " on interface " + iface.to_string());
    // The outgoing interface is a setting of the socket, so each interface needs a sender of its
    // own, while the one receiving socket joins the group on all of them.
    auto tx = std::make_unique<udp::socket>(io);
    tx->open(udp::v4(), ec);
    if (!ec) tx->set_option(asio::ip::multicast::outbound_interface(iface), ec);
    // Without loopback, other processes on this host would not see the announcements. Our own come
    // back too and are recognised by their process id.
    if (!ec) tx->set_option(asio::ip::multicast::enable_loopback(true), ec);
    // Loopback announcements never leave the host; on a named interface they stay on its link.
    if (!ec) tx->set_option(asio::ip::multicast::hops(iface.is_loopback() ? 0 : 1), ec);
    if (ec) return fail("cannot send scouting datagrams on interface " + iface.to_string());
    scout_tx.push_back(std::move(tx));
  }
  // The extra byte exposes oversized datagrams: one too long for the limit fills kMaxDatagram + 1
  // bytes, which receive_datagram() rejects instead of decoding a cut-off message.
  scout_buf.resize(wire::kMaxDatagram + 1);
  return Unit{};
}

void Transport::Impl::send_datagram(const wire::Datagram& d) {
  if (!wire::fits(d)) return;
  const auto bytes = wire::encode_datagram(d);
  for (auto& tx : scout_tx) {
    std::error_code ec;
    tx->send_to(asio::buffer(bytes), scout_group, 0, ec);  // a lost announcement is repeated a second later
  }
}

void Transport::Impl::send_hello() {
  last_hello = Clock::now();
  send_datagram(wire::Hello{zid, this_process(), cfg.whatami, cfg.autoconnect, locators});
}

void Transport::Impl::hello_tick() {
  hello_timer->expires_after(kHelloPeriod);
  hello_timer->async_wait([this](std::error_code ec) {
    if (ec || stopping) return;
    send_hello();
    hello_tick();
  });
}

// Every Scout is answered by a Hello sent after it arrived: the node that
// scouts may have bound its socket only after the last Hello left. Scouts that
// come closer together than the minimum gap share one answer at its end.
void Transport::Impl::answer_scout() {
  // With the last Hello at 0 ms, a Scout at 5 ms sets the timer to 20 ms. Another at 12 ms returns
  // here, and the Hello at 20 ms answers both.
  if (answer_pending) return;
  const auto due = last_hello + kHelloMinGap;
  if (Clock::now() >= due) {
    send_hello();
    return;
  }
  answer_pending = true;
  answer_timer->expires_at(due);
  answer_timer->async_wait([this](std::error_code ec) {
    answer_pending = false;
    if (ec || stopping) return;
    send_hello();
  });
}

void Transport::Impl::receive_datagram() {
  // scout_buf and scout_from are shared by all receives, so only one may be outstanding; the next
  // starts after the datagram has been handled. A bad datagram or a passing error does not end the
  // loop.
  scout_rx->async_receive_from(asio::buffer(scout_buf), scout_from, [this](std::error_code ec, std::size_t n) {
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec && n <= wire::kMaxDatagram) {
      auto d = wire::decode_datagram({scout_buf.data(), n});
      if (d.ok()) {
        if (const auto* scout = std::get_if<wire::Scout>(&d.value())) {
          if (scout->process != this_process()) answer_scout();
        } else {
          on_hello(std::get<wire::Hello>(d.value()), scout_from.address());
        }
      }
    }
    receive_datagram();
  });
}

void Transport::Impl::on_hello(const wire::Hello& h, const asio::ip::address& from) {
  if (h.process == this_process() || h.zid == zid) return;
  const auto mine = static_cast<std::uint8_t>(cfg.whatami);
  if ((cfg.autoconnect & static_cast<std::uint8_t>(h.whatami)) == 0) return;
  if (linked.contains(h.zid) || connecting.contains(h.zid)) return;
  // When both would connect, the session with the smaller id does.
  if ((h.autoconnect & mine) != 0 && !locators.empty() && h.zid < zid) return;
  std::vector<tcp::endpoint> targets;
  for (const auto& l : h.locators) {
    std::string host;
    std::uint16_t port = 0;
    if (l.rfind("tcp/", 0) != 0 || !split_host_port(std::string_view(l).substr(4), host, port)) continue;
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);  // addresses only: names from the network are not resolved
    if (ec) continue;
    if (addr.is_unspecified()) addr = from;  // listening on every address: reach it where it announced from
    targets.emplace_back(addr, port);
  }
  if (targets.empty()) return;
  connecting.insert(h.zid);
  auto c = std::make_shared<Connector>(*this, std::move(targets), h.zid);
  connectors.insert(c);
  c->attempt();
}

// ---- Impl: shutdown ---------------------------------------------------------------------

void Transport::Impl::shutdown() {
  {
    std::lock_guard lk(m);
    // Makes a second call return at once, so the destructor can follow an explicit close().
    if (closed) return;
    closed = true;
  }
  // Runs up to twice, first on the I/O thread and again after it has ended, so every step must
  // tolerate repetition. The second run covers a posted one that never got its turn.
  auto stop_all = [this] {
    stopping = true;
    std::error_code ec;
    for (auto& a : acceptors) a->close(ec);
    for (auto& p : accept_pauses) p->cancel();
    if (scout_rx) scout_rx->close(ec);
    if (hello_timer) hello_timer->cancel();
    if (answer_timer) answer_timer->cancel();
    for (const auto& c : connectors) c->stop();
  };
  if (thread.joinable()) {
    asio::post(io, [this, stop_all] {
      stop_all();
      // Works on a copy because goodbye() can close a link at once, which erases it from `links`
      // during the loop.
      const std::vector<std::shared_ptr<Link>> all(links.begin(), links.end());
      for (const auto& l : all) l->goodbye("session closed");
    });
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, kGoodbyeLimit, [&] { return live == 0; });
    }
    work.reset();
    // Drops whatever is still pending, so the join does not wait for slow connections. Only after
    // the join may this thread touch the I/O state.
    io.stop();
    thread.join();
  }
  // The I/O thread is gone: what is left is closed from here.
  stop_all();
  const std::vector<std::shared_ptr<Link>> all(links.begin(), links.end());
  for (const auto& l : all) l->close("session closed");
  // Handlers left in io can keep links and connectors alive until io is destroyed, but stop() and
  // close() have already released their sockets and timers. The transport's own I/O objects are
  // released here.
  connectors.clear();
  accept_pauses.clear();
  acceptors.clear();
  scout_rx.reset();
  scout_tx.clear();
  hello_timer.reset();
  answer_timer.reset();
}

// ---- Transport ---------------------------------------------------------------------------

std::size_t handshake_links() noexcept { return g_handshake_links.load(std::memory_order_relaxed); }
std::size_t established_links() noexcept { return g_established_links.load(std::memory_order_relaxed); }

// Touching each category creates it now. Statics are destroyed in reverse order of creation, so
// those created after this call can still use the categories during their own destruction at exit.
void make_io_statics() {
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_system_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
}

// One random id per process, created on first use and shared by all its sessions. It lets a link
// or datagram from the same process be recognised even when the session ids differ.
const ProcessId& this_process() {
  static const ProcessId id = random_id();
  return id;
}

Result<std::unique_ptr<Transport>> Transport::open(const Config& config, std::shared_ptr<Router> router,
                                                   const ZenohId& zid) {
  auto settings = read_settings(config.tree());
  if (!settings.ok()) return Err{std::move(settings).error()};
  if (settings->listen.empty() && settings->connect.empty() && !settings->scouting) {
    if (settings->whatami == wire::WhatAmI::Client) {
      return make_error("a client session must reach a router or peer: no connect endpoint and scouting is off");
    }
    // Success with a null pointer: a peer or router with nothing to listen on, connect to or scout
    // needs no thread, and the caller must expect no transport.
    return std::unique_ptr<Transport>{};
  }
  auto impl = std::make_shared<Impl>(std::move(settings).value(), std::move(router), zid);
  const Settings& cfg = impl->cfg;

  for (const auto& ep : cfg.listen) {
    std::error_code ec;
    tcp::resolver resolver(impl->io);
    auto results = resolver.resolve(ep.host, std::to_string(ep.port), tcp::resolver::numeric_service |
                                                                          tcp::resolver::passive, ec);
    if (ec || results.empty()) return make_error("cannot listen on '" + ep.text + "': " + ec.message());
    auto acceptor = std::make_unique<tcp::acceptor>(impl->io);
    // Only the first resolved address is listened on, even if the name has several.
    const tcp::endpoint where = results.begin()->endpoint();
    acceptor->open(where.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("cannot listen on '" + ep.text + "': " + ec.message());
    // Read back from the socket, so an endpoint configured with port 0 is announced with the port
    // it was really given.
    impl->locators.push_back(endpoint_text(acceptor->local_endpoint()));
    impl->acceptors.push_back(std::move(acceptor));
  }
  // Limits what is announced to what a message may carry; every acceptor still accepts
  // connections.
  if (impl->locators.size() > wire::kMaxLocators) impl->locators.resize(wire::kMaxLocators);
  if (cfg.scouting) {
    auto r = impl->setup_scouting();
    if (!r.ok()) return make_error("scouting: " + r.error().message);
  }
  for (const auto& ep : cfg.connect) impl->connectors.insert(std::make_shared<Connector>(*impl, ep));
  // Set before the thread starts, so no outcome can be counted down before the total is in place.
  impl->unresolved = cfg.connect.size();

  Impl* raw = impl.get();
  // A plain pointer is enough because shutdown() joins the thread before Impl is destroyed; an
  // owning one would keep Impl alive from its own thread.
  impl->thread = std::thread([raw] { raw->io.run(); });
  pthread_setname_np(impl->thread.native_handle(), "kivo-zn-io");
  const auto start = Clock::now();
  asio::post(impl->io, [raw] { raw->begin(); });

  std::unique_lock lk(impl->m);
  // One connection attempt and one handshake may each take open_timeout, so 10 s allows 20.1 s in
  // all. An endpoint that needs longer does not fail the open; its connector keeps trying in the
  // background.
  impl->cv.wait_until(lk, start + 2 * cfg.open_timeout + 100ms, [&] { return impl->unresolved == 0; });
  if (cfg.whatami == wire::WhatAmI::Client) {
    if (impl->synced == 0 && impl->own == 0 && cfg.scouting) {
      impl->cv.wait_for(lk, kClientScoutWindow, [&] { return impl->synced > 0 || impl->own > 0; });
    }
    if (impl->synced == 0 && impl->own == 0) {
      std::string why;
      for (const auto& f : impl->failures) why += (why.empty() ? "" : "; ") + f;
      if (cfg.scouting) why += std::string(why.empty() ? "" : "; ") + "no router or peer found by scouting";
      if (why.empty()) why = "no connect endpoint and scouting is off";
      // shutdown() locks the same mutex, and the I/O thread needs it to finish closing links, so
      // it must be free here.
      lk.unlock();
      impl->shutdown();
      return make_error("a client session must reach a router or peer: " + why);
    }
  } else if (cfg.scouting) {
    lk.unlock();
    // The wait is outside the lock so that the I/O thread can update the counters. Both limits are
    // measured from start: if the endpoints above took over a second, neither adds any delay.
    std::this_thread::sleep_until(start + kPeerScoutDelay);
    lk.lock();
    impl->cv.wait_until(lk, start + kPeerScoutLimit, [&] { return impl->handshakes == 0; });
  }
  lk.unlock();
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() { close(); }

// Must not run on the I/O thread, which shutdown() joins.
void Transport::close() {
  if (impl_) impl_->shutdown();
}

}  // namespace kivo::zenoh::detail
