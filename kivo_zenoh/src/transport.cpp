/*
 * Runs a session's network side on one I/O thread: listeners, scouting, connectors and the links
 * they produce. Transport::open() sets everything up before that thread exists, then starts it,
 * posts begin() and waits for the configured endpoints to be resolved. Links and connectors report
 * back through the on_ methods, which keep the link maps on the I/O thread and the counters that
 * open() and shutdown() wait on under `m`. Each counter must go up and down exactly once per link
 * or endpoint, or those waits end early or run to their limit. shutdown() joins the thread before
 * it clears what the thread was using.
 */
#include "transport.hpp"

#include <pthread.h>

#include <random>
#include <system_error>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_zenoh/log_targets.hpp"
#include "links.hpp"
#include "transport_state.hpp"

namespace kivo::zenoh::detail {

namespace {

constexpr auto kPeerScoutDelay = 250ms;  // a scouting peer's open waits this long for the nodes already there...
constexpr auto kPeerScoutLimit = 1s;     // ...and at most this long for their handshakes
constexpr auto kClientScoutWindow = 1s;  // a client without reachable endpoints scouts this long at open
constexpr auto kGoodbyeLimit = 300ms;    // close waits this long for the goodbyes to leave

wire::Id16 random_id() {
  std::random_device rd;
  // Two draws are combined into one 64-bit seed. The generator is local to the call, so it needs
  // no lock.
  std::mt19937_64 gen{(std::uint64_t{rd()} << 32) ^ rd()};
  wire::Id16 id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    auto v = gen();
    for (std::size_t k = 0; k < 8; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return id;
}

}  // namespace

std::string hex(const wire::Id16& id) {
  ZenohId z;
  z.bytes = id;
  return z.to_string();
}

// ---- State: links and connectors --------------------------------------------------

void TransportState::begin() {
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    // Pushed before accept(i), whose error path uses the timer at the same index as its acceptor.
    accept_pauses.push_back(std::make_unique<asio::steady_timer>(io));
    accept(i);
  }
  if (scout_rx) {
    // A receive is pending before the first datagram goes out, so answers find a reader.
    receive_datagram();
    const wire::Id16 process = this_process();
    send_datagram(wire::Scout{zid, process});
    send_hello();
    hello_timer = std::make_unique<asio::steady_timer>(io);
    answer_timer = std::make_unique<asio::steady_timer>(io);
    hello_tick();
  }
  // A copy, because forget_connector() erases from the set, which would break a loop running over
  // the set itself.
  const std::vector<std::shared_ptr<Connector>> configured(connectors.begin(), connectors.end());
  for (const auto& c : configured) c->attempt();
}

void TransportState::accept(std::size_t which) {
  acceptors[which]->async_accept([this, which](std::error_code ec, tcp::socket socket) {
    // These cases end the chain of accepts for this acceptor; the paths below lead to another
    // accept(), at once or after a pause.
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (ec) {
      // Out of descriptors, for one: the pending connection stays queued, and
      // accepting again at once would only spin.
      KIVO_DEBUG(log_target::kTransport, "accept failed: {}; next attempt in {} ms", ec.message(),
                 kAcceptBackoff.count());
      auto& pause = *accept_pauses[which];
      pause.expires_after(kAcceptBackoff);
      pause.async_wait([this, which](std::error_code wait_ec) {
        // wait_ec covers a timer cancelled by shutdown; `stopping` covers one that had already
        // expired when shutdown came.
        if (!wait_ec && !stopping) accept(which);
      });
      return;
    }
    const std::size_t waiting = g_handshake_links.load(std::memory_order_relaxed);
    if (waiting >= kMaxHandshakeLinks) {
      KIVO_WARN(log_target::kTransport, "Zenoh link refused: {} links in handshake (limit {})", waiting,
                kMaxHandshakeLinks);
      std::error_code ignored;
      socket.close(ignored);
    } else {
      // An accepted link has no connector, which is why the handlers below test link.connector()
      // first.
      add_link(std::make_shared<Link>(*this, std::move(socket), nullptr));
    }
    accept(which);
  });
}

void TransportState::add_link(const std::shared_ptr<Link>& link) {
  // Stored and counted before start(), so that a link failing at once is already there for
  // on_link_closed() to take back.
  links.insert(link);
  {
    std::lock_guard lk(m);
    ++handshakes;
    ++live;
  }
  link->start();
}

void TransportState::on_link_open(Link& link) {
  // A count rather than a flag, since several links can lead to the same remote id; the entry goes
  // when the last of them closes.
  ++linked[link.remote_zid()];
  if (link.connector() && link.connector()->scouted()) connecting.erase(*link.connector()->scouted());
}

void TransportState::on_link_synced(Link& link) {
  {
    std::lock_guard lk(m);
    --handshakes;
    ++synced;
    // The first outcome of a configured endpoint clears its pending mark, so a later reconnect or
    // failure cannot lower `unresolved` a second time.
    if (link.connector() && link.connector()->at_open_pending()) {
      link.connector()->clear_at_open();
      --unresolved;
    }
  }
  cv.notify_all();
}

void TransportState::on_own_process(Link& link) {
  {
    std::lock_guard lk(m);
    // Reaching our own process satisfies a client's open just as a synced link does. `handshakes`
    // is not lowered here; on_link_closed() does that, as this link never synced.
    ++own;
    if (link.connector() && link.connector()->at_open_pending()) {
      link.connector()->clear_at_open();
      --unresolved;
    }
  }
  if (link.connector()) link.connector()->reached_own_process();
  cv.notify_all();
}

void TransportState::on_link_closed(Link& link, bool was_open, bool was_synced, const std::string& reason) {
  // The two flags tell which counts the link had joined: an open link is in `linked`, and one that
  // never synced is still in `handshakes`.
  if (was_open) {
    auto it = linked.find(link.remote_zid());
    if (it != linked.end() && --it->second == 0) linked.erase(it);
  }
  const auto& c = link.connector();
  {
    std::lock_guard lk(m);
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
    // Not told while stopping, so the end of a link during shutdown does not prompt the connector
    // to act.
    if (!stopping) c->link_closed();
  }
  // Comes last because it may release the link's owning pointer; neither `link` nor `c` should be
  // used after it.
  links.erase(link.shared_from_this());
}

// There was no link yet, so `handshakes` and `live` stay as they are and just the endpoint's
// outcome is recorded.
void TransportState::on_connect_failed(Connector& c, const std::string& why) {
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

void TransportState::forget_connector(Connector& c) {
  if (c.scouted()) connecting.erase(*c.scouted());
  connectors.erase(c.shared_from_this());
}

// ---- State: shutdown --------------------------------------------------------------------

void TransportState::shutdown() {
  {
    std::lock_guard lk(m);
    if (closed) return;
    closed = true;
  }
  // Runs twice when there is a thread: there first, then again after the join in case the loop
  // stopped before the posted task ran. Each step must therefore bear being repeated.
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
      // A copy, since a link that closes is erased from `links` by on_link_closed().
      const std::vector<std::shared_ptr<Link>> all(links.begin(), links.end());
      for (const auto& l : all) l->goodbye("session closed");
    });
    {
      std::unique_lock lk(m);
      // The wait releases `m`, which the I/O thread needs to lower `live`. A remote end that never
      // takes its goodbye delays the close by 300 ms at most.
      cv.wait_for(lk, kGoodbyeLimit, [&] { return live == 0; });
    }
    work.reset();
    // Links still open after the limit would keep run() busy, so without this the join could wait
    // forever.
    io.stop();
    thread.join();
  }
  // The I/O thread is gone: what is left is closed from here.
  stop_all();
  const std::vector<std::shared_ptr<Link>> all(links.begin(), links.end());
  for (const auto& l : all) l->close("session closed");
  connectors.clear();
  accept_pauses.clear();
  // Acceptors, sockets and timers refer to `io`, so they are destroyed while it still exists.
  acceptors.clear();
  scout_rx.reset();
  scout_tx.clear();
  hello_timer.reset();
  answer_timer.reset();
}

// ---- Transport ---------------------------------------------------------------------------

std::size_t handshake_links() noexcept { return g_handshake_links.load(std::memory_order_relaxed); }
std::size_t established_links() noexcept { return g_established_links.load(std::memory_order_relaxed); }

const ProcessId& this_process() {
  // Created on the first call and unchanged for the life of the process; the language makes this
  // initialisation happen once even with several threads calling.
  static const ProcessId id = random_id();
  return id;
}

Result<std::unique_ptr<Transport>> Transport::open(const Config& config, std::shared_ptr<Router> router,
                                                   const ZenohId& zid, std::shared_ptr<LinkCounters> counters) {
  auto settings = KIVO_TRY(read_settings(config.tree()));
  // With nothing to set up, a client fails because it depends on another node, while other modes
  // succeed with a null transport and stay local.
  if (settings.listen.empty() && settings.connect.empty() && !settings.scouting) {
    if (settings.whatami == wire::WhatAmI::Client) {
      return make_error("a client session must reach a router or peer: no connect endpoint and scouting is off");
    }
    return std::unique_ptr<Transport>{};
  }
  auto impl = std::make_shared<TransportState>(std::move(settings), std::move(router), zid, std::move(counters));
  const Settings& cfg = impl->cfg;

  for (const auto& ep : cfg.listen) {
    std::error_code ec;
    tcp::resolver resolver(impl->io);
    auto results =
        resolver.resolve(ep.host, std::to_string(ep.port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty()) return make_error("cannot listen on '" + ep.text + "': " + ec.message());
    auto acceptor = std::make_unique<tcp::acceptor>(impl->io);
    const tcp::endpoint where = results.begin()->endpoint();
    acceptor->open(where.protocol(), ec);
    // Each step runs only if the one before succeeded, so the first error is the one reported
    // below.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("cannot listen on '" + ep.text + "': " + ec.message());
    // Read back from the socket, not from the setting: with port 0 the system picks the port, and
    // others need the real one.
    impl->locators.push_back(endpoint_text(acceptor->local_endpoint()));
    impl->acceptors.push_back(std::move(acceptor));
  }
  // Shortens the advertised list only; the listeners beyond it still accept.
  if (impl->locators.size() > wire::kMaxLocators) impl->locators.resize(wire::kMaxLocators);
  if (cfg.scouting) {
    auto r = impl->setup_scouting();
    if (!r.ok()) return make_error("scouting: " + r.error().message);
  }
  for (const auto& ep : cfg.connect) impl->connectors.insert(std::make_shared<Connector>(*impl, ep));
  // Set before the thread starts, so it needs no lock and is in place before an attempt can lower
  // it.
  impl->unresolved = cfg.connect.size();

  TransportState* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  pthread_setname_np(impl->thread.native_handle(), "kivo-zn-io");
  const auto start = Clock::now();
  asio::post(impl->io, [raw] { raw->begin(); });

  std::unique_lock lk(impl->m);
  // With an open_timeout of 1 s this waits up to 2.1 s. Running out is not an error by itself: the
  // checks below decide, and a node that is not a client opens anyway.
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
      // shutdown() locks `m` itself and then waits for the I/O thread, whose handlers need it too,
      // so holding it here would deadlock.
      lk.unlock();
      impl->shutdown();
      return make_error("a client session must reach a router or peer: " + why);
    }
  } else if (cfg.scouting) {
    lk.unlock();
    // Counted from `start`: if the wait above took 100 ms, 150 ms remain. Without this pause
    // `handshakes` could be 0 simply because no scouted link had begun. The lock is released so
    // that the link handlers can go on.
    std::this_thread::sleep_until(start + kPeerScoutDelay);
    lk.lock();
    impl->cv.wait_until(lk, start + kPeerScoutLimit, [&] { return impl->handshakes == 0; });
  }
  lk.unlock();
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() { close(); }

void Transport::close() {
  if (impl_) impl_->shutdown();
}

}  // namespace kivo::zenoh::detail
