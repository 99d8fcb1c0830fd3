// Transport: a session's connections to sessions of other processes.
//
// It listens on the TCP endpoints of the session's mode, connects to its
// connect endpoints (again and again while they fail or drop), and, with
// multicast scouting on, announces itself on the scouting group and connects to
// the nodes it hears of whose kind is in its autoconnect list. Every TCP
// connection becomes a link once both sides have sent their Init; the router
// (router.hpp) then routes over it. Links are a full mesh between the nodes that
// find each other: nothing is relayed, so a process reaches only the processes
// it has a link to.
//
// Modes: a router listens and never connects to scouted nodes by default; a
// peer listens and connects to scouted routers and peers; a client does not
// listen, and opening it fails unless it reaches a router or peer (a connect
// endpoint, or one found by scouting within a second). A peer with scouting
// waits a moment at open so that the nodes already there are linked first.
//
// A link is lost at once when its connection ends (a killed process), and after
// the other side's lease when nothing arrives from it (a stopped process);
// keep-alives go out four times per lease.
//
// What other hosts can make a process hold is bounded, over all its
// transports: connections accepted while too many links are in their handshake
// or established are closed at once (with a warning); before its Init a link
// takes only small frames; a failed accept waits a moment before the next one.
//
// Threads: one I/O thread per transport, "kivo-zn-io". It never runs user code.
// A message sent on an idle link is written by the sending thread itself (no
// thread switch); the I/O thread writes what the socket did not take at once.
//
// Files: endpoints.hpp (the settings a configuration gives), links.hpp (links
// and connectors), scouting.cpp, transport.cpp (open, bookkeeping, close),
// transport_state.hpp (the state they share).
#pragma once

#include <cstddef>
#include <memory>

#include "kivo_zenoh/config.hpp"
#include "kivo_zenoh/session.hpp"
#include "link_counters.hpp"
#include "router.hpp"

namespace kivo::zenoh::detail {

// Accepted links of this process now: in their handshake, established.
std::size_t handshake_links() noexcept;
std::size_t established_links() noexcept;

struct TransportState;

class Transport {
 public:
  // Nothing (and no thread) when the configuration neither listens, connects nor scouts
  // (refused for a client, which has nothing to reach then).
  static Result<std::unique_ptr<Transport>> open(const Config& config, std::shared_ptr<Router> router,
                                                 const ZenohId& zid, std::shared_ptr<LinkCounters> counters);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Says goodbye on every link, closes everything and joins the I/O thread. Idempotent.
  void close();

 private:
  explicit Transport(std::shared_ptr<TransportState> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TransportState> impl_;
};

}  // namespace kivo::zenoh::detail
