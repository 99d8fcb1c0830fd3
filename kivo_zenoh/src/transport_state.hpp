// The inside of a Transport, shared by its parts: endpoints.hpp (what the
// configuration asks for), links.hpp (the connections and the connectors that
// make them), scouting.cpp (announcing this node and finding others) and
// transport.cpp (opening, the bookkeeping of links, closing). Unless noted,
// everything here is used on the transport's I/O thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "endpoints.hpp"
#include "link_counters.hpp"
#include "link_limits.hpp"
#include "router.hpp"
#include "wire.hpp"

namespace kivo::zenoh::detail {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Accepted links of the whole process (every transport's I/O thread updates them).
inline std::atomic<std::size_t> g_handshake_links{0};
inline std::atomic<std::size_t> g_established_links{0};

// A session or process id as logs show it.
std::string hex(const wire::Id16& id);

// The random identity of this process that links carry, so that sessions of one
// process never link to each other.
const ProcessId& this_process();

class Link;
class Connector;

struct TransportState {
  TransportState(Settings s, std::shared_ptr<Router> r, const ZenohId& z, std::shared_ptr<LinkCounters> c)
      : cfg(std::move(s)),
        router(std::move(r)),
        zid(z.bytes),
        counters(std::move(c)),
        work(asio::make_work_guard(io)) {}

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
  const std::shared_ptr<LinkCounters> counters;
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
  std::map<wire::Id16, int> linked;  // links past their Init, by the other session
  std::set<wire::Id16> connecting;   // scouted sessions being connected to
  bool stopping = false;

  // Shared with open() and close().
  std::mutex m;
  std::condition_variable cv;
  std::size_t unresolved = 0;  // connect endpoints not yet linked or failed once
  std::size_t handshakes = 0;  // links not yet past the other side's declarations
  std::size_t synced = 0;      // links that got past them
  std::size_t own = 0;         // connections that reached this very process
  std::size_t live = 0;        // links not closed
  std::vector<std::string> failures;
  bool closed = false;
};

}  // namespace kivo::zenoh::detail
