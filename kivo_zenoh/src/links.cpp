/*
 * Makes outgoing TCP connections and runs the message exchange on each link, connected or
 * accepted. A Connector tries its addresses one after another and hands the connected socket to a
 * Link, which sends its Init, waits for the other side's, and then passes messages between the
 * socket and the router. Sending threads share only the output queue and its flags, guarded by
 * out_m_; the handlers on the I/O context own the rest of the link's state. A link moves from
 * Handshake to Open to Closed, or straight to Closed, and close() is the one way into Closed.
 * Pending handlers hold a shared_ptr, so the objects outlive them.
 */
#include "links.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_zenoh/log_targets.hpp"

namespace kivo::zenoh::detail {

namespace {

constexpr auto kRetryDelay = 1s;                               // between attempts on a connect endpoint
constexpr std::size_t kDropDataAbove = std::size_t{32} << 20;  // queued bytes: samples and replies are dropped...
constexpr std::size_t kCloseAbove = std::size_t{64} << 20;     // ...and the link is closed
constexpr auto kDropReportGap = 1s;                            // a link reports dropped samples at most this often
// A link writes from the sending thread when its last such write is at least
// this old; closer messages are a burst, which the I/O thread batches.
constexpr auto kDirectWriteGap = std::chrono::microseconds(50);

// Joins lambdas into one visitor for std::visit. A message type that none of them accepts is a
// compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- Connector --------------------------------------------------------------------

void Connector::attempt() {
  if (stopped_) return;
  // With an endpoint, the name is resolved anew at each attempt, so a retry sees changed
  // addresses. Without one, the targets already present are tried again. The resolve call is
  // synchronous and blocks the calling thread.
  if (endpoint_) {
    tcp::resolver resolver(owner_.io);
    std::error_code ec;
    auto results =
        resolver.resolve(endpoint_->host, std::to_string(endpoint_->port), tcp::resolver::numeric_service, ec);
    if (ec) return failed("cannot resolve '" + endpoint_->host + "': " + ec.message());
    targets_.clear();
    for (const auto& r : results) targets_.push_back(r.endpoint());
  }
  next_ = 0;
  try_next("no address");
}

// Unlike failed(), this reports no connect failure, since the connection had been made; a
// persistent connector just starts over after the retry delay.
void Connector::link_closed() {
  if (persistent_ && !stopped_) {
    retry_later();
  } else {
    owner_.forget_connector(*this);
  }
}

// Destroying the socket and the timer cancels their waits. Handlers that were already queued still
// run, and find stopped_ set.
void Connector::stop() {
  stopped_ = true;
  socket_.reset();
  timer_.reset();
}

void Connector::try_next(const std::string& last_error) {
  if (stopped_) return;
  // With the list used up, the error of the last target tried is the one reported; an empty list
  // reports the "no address" given by attempt().
  if (next_ >= targets_.size()) return failed(last_error);
  const auto target = targets_[next_++];
  socket_ = std::make_unique<tcp::socket>(owner_.io);
  timer_ = std::make_unique<asio::steady_timer>(owner_.io);
  timer_->expires_after(owner_.cfg.open_timeout);
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && self->socket_) self->socket_->close(ec);  // the connect then ends with operation_aborted
  });
  socket_->async_connect(target, [self = shared_from_this()](std::error_code ec) { self->connected(ec); });
}

void Connector::failed(const std::string& why) {
  socket_.reset();
  timer_.reset();
  owner_.on_connect_failed(*this, text_ + ": " + why);
  if (persistent_ && !stopped_) {
    retry_later();
  } else {
    owner_.forget_connector(*this);
  }
}

void Connector::retry_later() {
  timer_ = std::make_unique<asio::steady_timer>(owner_.io);
  timer_->expires_after(kRetryDelay);
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->attempt();
  });
}

void Connector::connected(std::error_code ec) {
  // After stop() the socket is gone, and the result of the cancelled connect means nothing.
  if (stopped_ || !socket_) return;
  timer_.reset();
  if (ec) {
    // stop() was ruled out above, so an aborted connect means that the timer closed the socket at
    // open_timeout.
    return try_next(ec == asio::error::operation_aborted
                        ? "no connection within " + std::to_string(owner_.cfg.open_timeout.count()) + " ms"
                        : ec.message());
  }
  // The link gets the connector as well: a link without one counts as accepted and takes part in
  // the process-wide link limits.
  auto link = std::make_shared<Link>(owner_, std::move(*socket_), shared_from_this());
  socket_.reset();
  owner_.add_link(link);
}

// ---- Link ---------------------------------------------------------------------------

void Link::start() {
  std::error_code ec;
  socket_->set_option(tcp::no_delay(true), ec);
  started_ = last_rx_ = Clock::now();
  // Init has to be the first message out, because a link that receives anything else but Close
  // before it ends the connection.
  send(wire::Init{owner_.zid, this_process(), owner_.cfg.whatami, static_cast<std::uint32_t>(owner_.cfg.lease.count()),
                  owner_.locators});
  read();
  schedule_tick();
}

// May be called from any thread. The message is dropped silently once the link is closed or has
// said goodbye, so a return does not mean that it was sent.
void Link::send(const wire::Message& m) {
  std::unique_lock lk(out_m_);
  if (closed_ || goodbye_) return;
  if (out_.size() > kCloseAbove) {
    if (!overflow_) {
      overflow_ = true;
      // close() changes state owned by the I/O context, so it is posted there instead of being
      // called here; overflow_ makes sure that this happens once.
      asio::post(owner_.io,
                 [self = shared_from_this()] { self->close("send queue overflow: the other side does not read"); });
    }
    return;
  }
  const auto* put = std::get_if<wire::Put>(&m);
  const auto* reply = std::get_if<wire::Reply>(&m);
  // Between 32 and 64 MiB queued only samples and replies are lost. Declarations, queries and
  // final replies still go in, because the other side's state depends on them.
  if ((put || reply) && out_.size() > kDropDataAbove) {
    const std::size_t bytes = put ? put->payload.size() : reply->payload.size();
    owner_.counters->dropped_samples.fetch_add(1, std::memory_order_relaxed);
    owner_.counters->dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
    ++unreported_drops_;
    unreported_drop_bytes_ += bytes;
    const auto now = Clock::now();
    // Drops within a second of the last report are only added up. After a report at 0 ms, drops at
    // 300 and 600 ms stay silent, and one at 1100 ms reports all three.
    if (now - last_drop_report_ < kDropReportGap) return;
    last_drop_report_ = now;
    const std::uint64_t n = std::exchange(unreported_drops_, 0);
    const std::uint64_t b = std::exchange(unreported_drop_bytes_, 0);
    const std::size_t queued = out_.size();
    // Unlocked before logging, so that a slow log does not hold up other senders or the I/O
    // thread.
    lk.unlock();
    KIVO_WARN(log_target::kTransport,
              "Zenoh link to {}: {} samples ({} bytes) dropped, {} bytes already queued: the other side reads "
              "slower than this process sends",
              hex(remote_zid_), n, b, queued);
    return;
  }
  // A direct write is in order only when nothing is queued, being written or about to be;
  // otherwise these bytes would overtake earlier ones and break the framing.
  const bool idle = out_.empty() && !writing_ && !kicked_;
  out_.append(m);
  const auto now = Clock::now();
  if (idle && now - last_direct_write_ >= kDirectWriteGap) {
    // Nothing ahead of it: written from the sending thread, as far as the
    // socket takes it at once; the I/O thread writes only what is left.
    // Messages that follow closely are left to the I/O thread, which writes
    // them together.
    last_direct_write_ = now;
    const auto bytes = out_.front();
    // The socket is still there: close() sets closed_ under this same lock before releasing it.
    // The flags keep the call from blocking and from raising SIGPIPE. On an error nothing is
    // consumed, and the I/O thread's write meets the failure and closes the link.
    const auto n = ::send(socket_->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) out_.consume(static_cast<std::size_t>(n));
    if (out_.empty()) return;
  }
  kick_locked();
}

// Ends an open link in order: Close goes out behind everything queued, sending is then shut down,
// and reading goes on until the other side closes or its lease runs out. reason must not be empty,
// because the receiving side recognises a closing link by goodbye_reason_.
void Link::goodbye(const std::string& reason) {
  if (state_ == State::Closed) return;
  if (state_ == State::Handshake) return close(reason);
  if (registered_) {
    // Cleared here so that close() does not remove the link from the router a second time.
    registered_ = false;
    owner_.router->remove_link(link_id_);
  }
  {
    std::lock_guard lk(out_m_);
    if (closed_ || goodbye_) return;
    out_.append(wire::Close{reason.substr(0, wire::kMaxReason)});
    // From here on send() refuses everything, which keeps Close the last message.
    goodbye_ = true;
    goodbye_reason_ = reason;
  }
  write();
}

void Link::close(const std::string& reason) {
  if (state_ == State::Closed) return;
  const bool was_open = state_ == State::Open;
  // Only accepted links are counted, and the state before closing tells which of the two counters
  // holds this one.
  if (!connector_) (was_open ? g_established_links : g_handshake_links).fetch_sub(1, std::memory_order_relaxed);
  state_ = State::Closed;
  {
    std::lock_guard lk(out_m_);
    // Set under the lock before the socket goes, so no sending thread can be using it or start to.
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

// The caller holds out_m_. At most one write is posted at a time, and none while one is running,
// since written() looks at the queue again when it ends.
void Link::kick_locked() {
  if (!writing_ && !kicked_) {
    kicked_ = true;
    asio::post(owner_.io, [self = shared_from_this()] { self->write(); });
  }
}

void Link::write() {
  {
    std::lock_guard lk(out_m_);
    kicked_ = false;
    if (closed_ || writing_ || out_.empty()) return;
    writing_ = true;
    // The chunks move out of the queue under the lock, so senders can go on appending while these
    // are being written.
    wchunks_ = out_.take();
  }
  wbufs_.clear();
  for (const auto& c : wchunks_) wbufs_.emplace_back(c.data(), c.size());
  write_some();
}

// One gather write of what is left; each completion checks the link first, so
// no write touches a socket that close() has released.
void Link::write_some() {
  socket_->async_write_some(wbufs_,
                            [self = shared_from_this()](std::error_code ec, std::size_t n) { self->written(ec, n); });
}

void Link::written(std::error_code ec, std::size_t n) {
  if (state_ == State::Closed) return;
  if (ec) return close("connection lost: " + ec.message());
  std::size_t done = 0;
  while (done < wbufs_.size() && n >= wbufs_[done].size()) n -= wbufs_[done++].size();
  // A gather write may stop anywhere. With buffers of 100 and 50 bytes and n = 120, the first is
  // removed, n becomes 20, and the second goes on with its last 30 bytes.
  wbufs_.erase(wbufs_.begin(), wbufs_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!wbufs_.empty()) {
    wbufs_.front() += n;
    return write_some();
  }
  bool more = false, finish = false;
  {
    std::lock_guard lk(out_m_);
    // writing_ stays set through all partial writes of a batch, which keeps direct writes out
    // until its last byte is gone.
    writing_ = false;
    out_.give_back(std::move(wchunks_));
    more = !out_.empty();
    finish = goodbye_ && !more;
  }
  if (more) {
    write();
  } else if (finish) {
    std::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);  // reading goes on until the other side closes
  }
}

void Link::read() {
  // Straight into the frame reader, a whole large frame at once when one is begun.
  const auto room = reader_.prepare(std::max(kReadChunk, reader_.missing()));
  socket_->async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](std::error_code ec, std::size_t n) { self->received(ec, n); });
}

void Link::received(std::error_code ec, std::size_t n) {
  if (state_ == State::Closed) return;
  if (ec) {
    // During a goodbye the end of the connection is expected, so it is reported with this side's
    // own reason.
    if (!goodbye_reason_.empty()) return close(goodbye_reason_);
    return close(ec == asio::error::eof ? "connection closed by the other side" : "connection lost: " + ec.message());
  }
  // Any received bytes renew the lease, even part of a message, so a large frame that arrives
  // slowly does not expire it.
  last_rx_ = Clock::now();
  reader_.commit(n);
  for (;;) {
    std::span<const std::uint8_t> body;
    auto status = reader_.next(body);
    if (status == wire::FrameReader::Status::NeedMore) break;
    if (status == wire::FrameReader::Status::Invalid) return close("malformed message: invalid frame length");
    auto message = wire::decode(body);
    if (!message.ok()) return close(message.error().message);
    handle(std::move(message).value());
    // A message can close the link; reading on would then use a socket that is gone.
    if (state_ == State::Closed) return;
  }
  read();
}

// An invalid key closes the link, so on nullopt a caller has nothing left to do but return.
std::optional<KeyExpr> Link::key_of(const std::string& text) {
  auto k = KeyExpr::make(text);
  if (!k.ok()) {
    close("malformed message: " + k.error().message);
    return std::nullopt;
  }
  return std::move(k).value();
}

void Link::handle(wire::Message&& message) {
  if (!goodbye_reason_.empty()) {  // closing: only samples still count
    if (auto* put = std::get_if<wire::Put>(&message)) {
      // goodbye() has already taken the link out of the router, so the sample is delivered without
      // a link id.
      if (auto key = key_of(put->key))
        owner_.router->deliver_put(Sample{std::move(*key), std::move(put->payload), SampleKind::Put});
    } else if (std::holds_alternative<wire::Close>(message)) {
      close(goodbye_reason_);
    }
    return;
  }
  if (state_ == State::Handshake && !std::holds_alternative<wire::Init>(message) &&
      !std::holds_alternative<wire::Close>(message)) {
    return close("protocol error: a message before Init");
  }
  std::visit(Overloaded{
                 [&](wire::Init& v) { on_init(v); },
                 [&](wire::KeepAlive&) {},
                 [&](wire::Close& v) { close("closed by the other side: " + v.reason); },
                 [&](wire::Declare& v) {
                   auto key = key_of(v.key);
                   if (!key) return;
                   if (auto problem = owner_.router->link_declare(link_id_, v.kind, v.id, *key)) {
                     KIVO_WARN(log_target::kTransport, "Zenoh link closed: {}", *problem);
                     close("protocol error: " + *problem);
                   }
                 },
                 [&](wire::Undeclare& v) { owner_.router->link_undeclare(link_id_, v.kind, v.id); },
                 [&](wire::DeclareDone&) {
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
                   auto get =
                       owner_.router->link_query(link_id_, v.qid, *key, std::move(v.parameters), std::move(v.payload));
                   // The time limit comes from the other side's query; on_tick() enforces it. No
                   // deadline is kept when the router returns no query.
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

void Link::on_init(const wire::Init& v) {
  if (state_ != State::Handshake) return close("protocol error: a second Init");
  if (v.process == this_process()) {
    owner_.on_own_process(*this);
    return close("the other side is this process");
  }
  if (!connector_) {
    // Checked while the link still counts as a handshake, so a refusal lowers the right counter in
    // close(). From the two updates below until state_ becomes Open, nothing may call close().
    const std::size_t established = g_established_links.load(std::memory_order_relaxed);
    if (established >= kMaxEstablishedLinks) {
      KIVO_WARN(log_target::kTransport, "Zenoh link refused: {} established links (limit {})", established,
                kMaxEstablishedLinks);
      return close("too many links");
    }
    g_handshake_links.fetch_sub(1, std::memory_order_relaxed);
    g_established_links.fetch_add(1, std::memory_order_relaxed);
  }
  remote_zid_ = v.zid;
  remote_lease_ = milliseconds(v.lease_ms);
  // Frames up to the full size are accepted only now that the other side has sent a valid Init.
  reader_.set_limit(wire::kMaxFrame);
  state_ = State::Open;
  link_id_ = owner_.router->add_link(shared_from_this(), v.process);
  registered_ = true;
  owner_.on_link_open(*this);
}

milliseconds Link::tick_period() const {
  // The other side expects signs of life within this side's lease, and this side checks the
  // other's, so the shorter one sets the pace. A quarter of 2000 ms ticks every 500 ms; 10000 ms
  // is capped at one tick a second.
  auto limit = state_ == State::Handshake ? handshake_limit() : std::min(owner_.cfg.lease, remote_lease_);
  return std::clamp(milliseconds(limit.count() / 4), milliseconds(1), milliseconds(1000));
}

void Link::schedule_tick() {
  // close() resets tick_, so a closed link starts no new wait.
  if (!tick_) return;
  tick_->expires_after(tick_period());
  tick_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->on_tick();
  });
}

void Link::on_tick() {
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
    // Queries of the other side that outlived its own limit are dropped here
    // without a word: the other side ends them by its own limit.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      // Deadlines hold weak references, so a query that has already finished is simply removed.
      // The entry is erased before on_timeout() runs, so that call cannot find it again.
      auto get = deadlines_.begin()->second.lock();
      deadlines_.erase(deadlines_.begin());
      if (get) get->on_timeout();
    }
  }
  schedule_tick();
}

}  // namespace kivo::zenoh::detail
