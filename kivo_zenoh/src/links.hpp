// Links: the TCP connections of a transport to sessions of other processes,
// and the connectors that make them (a configured endpoint, again and again
// while it fails or its link drops; or once, a node found by scouting).
//
// A link's send() may be called from any thread: the message is queued, or,
// when nothing is queued ahead of it, written at once from the calling thread
// as far as the socket takes it. Everything else runs on the I/O thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router.hpp"
#include "send_queue.hpp"
#include "transport_state.hpp"

namespace kivo::zenoh::detail {

inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;  // bytes a link reads at least at a time

// Connects to a configured endpoint (and again after a failure or a lost link),
// or once to a node found by scouting.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(TransportState& owner, Endpoint endpoint)
      : owner_(owner), text_(endpoint.text), endpoint_(std::move(endpoint)), persistent_(true), at_open_(true) {}
  Connector(TransportState& owner, std::vector<tcp::endpoint> targets, const wire::Id16& scouted)
      : owner_(owner), text_("scouted node " + hex(scouted)), targets_(std::move(targets)), scouted_(scouted) {}

  const std::string& text() const noexcept { return text_; }
  const std::optional<wire::Id16>& scouted() const noexcept { return scouted_; }
  // Set while open() still waits for this endpoint's first outcome; cleared under the owner's mutex.
  bool at_open_pending() const noexcept { return at_open_; }
  void clear_at_open() noexcept { at_open_ = false; }

  void attempt();

  // The link made from this connection has closed.
  void link_closed();
  // The other side is this very process: nothing to retry.
  void reached_own_process() { stopped_ = true; }

  void stop();

 private:
  void try_next(const std::string& last_error);

  void connected(std::error_code ec);  // after Link

  void failed(const std::string& why);
  void retry_later();

  TransportState& owner_;
  const std::string text_;
  std::optional<Endpoint> endpoint_;
  std::vector<tcp::endpoint> targets_;
  std::size_t next_ = 0;
  std::optional<wire::Id16> scouted_;
  const bool persistent_ = false;
  bool at_open_ = false;
  bool stopped_ = false;
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<asio::steady_timer> timer_;
};

// One TCP connection to a session of another process, from its handshake
// (both sides send Init) until it closes; the router routes over it once open.
class Link final : public LinkFace, public std::enable_shared_from_this<Link> {
 public:
  Link(TransportState& owner, tcp::socket socket, std::shared_ptr<Connector> connector)
      : owner_(owner),
        connector_(std::move(connector)),
        socket_(std::make_unique<tcp::socket>(std::move(socket))),
        tick_(std::make_unique<asio::steady_timer>(owner.io)) {
    reader_.set_limit(kMaxHandshakeFrame);
    if (!connector_) g_handshake_links.fetch_add(1, std::memory_order_relaxed);
  }

  const std::shared_ptr<Connector>& connector() const noexcept { return connector_; }
  const wire::Id16& remote_zid() const noexcept { return remote_zid_; }

  void start();
  void send(const wire::Message& m) override;

  // Leaves the routing at once (another link to the same process takes over),
  // sends Close after what is queued, and closes once the other side has closed
  // too: samples it sent before it saw the Close still arrive.
  void goodbye(const std::string& reason);
  void close(const std::string& reason);

 private:
  enum class State { Handshake, Open, Closed };

  void kick_locked();
  void write();
  void write_some();
  void written(std::error_code ec, std::size_t n);
  void read();
  void received(std::error_code ec, std::size_t n);
  std::optional<KeyExpr> key_of(const std::string& text);
  void handle(wire::Message&& message);
  void on_init(const wire::Init& v);
  milliseconds tick_period() const;
  milliseconds handshake_limit() const { return connector_ ? owner_.cfg.open_timeout : owner_.cfg.accept_timeout; }

  void schedule_tick();
  void on_tick();

  TransportState& owner_;
  const std::shared_ptr<Connector> connector_;  // none for an accepted connection
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<asio::steady_timer> tick_;
  SendQueue::Chunks wchunks_;              // the chunks being written
  std::vector<asio::const_buffer> wbufs_;  // ...as one gather write
  wire::FrameReader reader_;               // the socket reads into it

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
  SendQueue out_;
  bool closed_ = false;
  bool goodbye_ = false;
  bool writing_ = false;
  bool kicked_ = false;
  bool overflow_ = false;
  std::uint64_t unreported_drops_ = 0;
  std::uint64_t unreported_drop_bytes_ = 0;
  Clock::time_point last_drop_report_{};
  Clock::time_point last_direct_write_{};
};

}  // namespace kivo::zenoh::detail
