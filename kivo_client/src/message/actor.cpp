#include "kivo_client/message/actor.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"
#include "log_text.hpp"

namespace kivo_client::message {
namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using std::chrono::milliseconds;

SharedBytes share(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// A tick of `iv`, or never when disabled.
struct TickIf {
  using Output = rt::Instant;
  rt::Interval* iv;
  bool enabled;
  std::optional<Output> poll(rt::Context& cx) {
    if (!enabled) return std::nullopt;
    return iv->tick().poll(cx);
  }
};

// How long a thread blocked on a request's answer watches for it before it
// sleeps: about a loopback round trip through the device, so an answer that
// comes at once costs the caller no sleep and the actor no futex wake.
constexpr auto kAnswerSpin = std::chrono::microseconds(40);

// `F`, asking the thread that drives it to spin briefly before it parks
// whenever it stays pending (rt::spin_before_park).
template <class F>
struct SpinWhilePending {
  using Output = rt::OutputOf<F>;
  F inner;
  std::optional<Output> poll(rt::Context& cx) {
    auto out = inner.poll(cx);
    if (!out) rt::spin_before_park(kAnswerSpin);
    return out;
  }
};
// Spelled out for compilers without deduction from aggregate initialisation
// (clang before 17).
template <class F>
SpinWhilePending(F) -> SpinWhilePending<F>;

// The header of an encoded request and its payload (empty when the frame is
// shorter than the header says); no header when it does not decode.
struct RequestParts {
  std::optional<proto::WireHeader> header;
  std::span<const std::uint8_t> payload;
};

std::uint32_t session_of(const RequestParts& parts) { return parts.header ? parts.header->session_id : 0; }

RequestParts request_parts(std::span<const std::uint8_t> bytes) {
  RequestParts parts;
  if (bytes.size() < proto::kHeaderLen) return parts;
  auto h = proto::WireHeader::decode(bytes);
  if (!h) return parts;
  parts.header = *h;
  const std::size_t end = proto::kHeaderLen + h->payload_len;
  if (bytes.size() >= end) parts.payload = bytes.subspan(proto::kHeaderLen, h->payload_len);
  return parts;
}

std::string seq_list(const auto& pending) {
  std::string out = "[";
  bool first = true;
  for (const auto& [seq, p] : pending) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}", seq);
  }
  out += ']';
  return out;
}

}  // namespace

// The requests of one link that wait for their answers, with their
// retransmission tracking: shared by the actor and its handles under one
// lock. While the transport is open, a caller writes its own request here
// (write_request) with the lock held, so an answer, however fast, finds its
// entry, and the actor's close waits for the write.
class RequestTable {
 public:
  using Map = std::map<std::uint32_t, PendingRequest>;

  RequestTable(const ActorConfig& config, transport::Transport* transport, std::shared_ptr<LinkStats> stats)
      : retry(config.backoff, config.max_delay_ms, config.base_delay_ms, config.max_retries),
        transport(transport),
        stats(std::move(stats)),
        retry_enabled(config.retry_enabled) {}

  // Under the lock: enters a request taken for sending, the one waiting under
  // the same seq coming back (its waiter sees the sender dropped once it is
  // destroyed, Disconnected).
  Map::node_type enter(std::uint32_t seq, PendingRequest request) {
    stats->requests.fetch_add(1, std::memory_order_relaxed);
    auto replaced = pending.extract(seq);
    pending.emplace(seq, std::move(request));
    return replaced;
  }
  // Under the lock: tracks a sent request for retransmission when its type
  // is retransmitted.
  void track(const RequestParts& parts, std::uint32_t seq) {
    if (!retry_enabled || !parts.header || !is_retryable_request(parts.header->msg_type)) return;
    retry.register_request(*parts.header, parts.payload);
    KIVO_TRACE(log_target::kMessageActor, "Registered request for retry: seq={}, msg_type=0x{:02X}", seq,
               parts.header->msg_type);
  }
  // The waiting request of `seq`, removed.
  std::optional<PendingRequest> take(std::uint32_t seq) {
    std::lock_guard lk(m);
    auto node = pending.extract(seq);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }
  // Refuses further writes by callers and takes every waiting request.
  Map close() {
    std::lock_guard lk(m);
    transport = nullptr;
    retry.clear();
    return std::exchange(pending, {});
  }

  // Writes a request on the calling thread: false, with everything left as
  // it was, when the actor has to (the table is closed, a command is queued
  // or a queued write is under way, or the transport cannot write at once).
  bool write_request(const rt::mpsc::Sender<ActorCommand>& commands, const SharedBytes& frame, std::uint32_t seq,
                     rt::oneshot::Sender<RequestReply>& reply, std::optional<StreamDispatcher>& stream) {
    if (queued_writes.load(std::memory_order_acquire) != 0) return false;
    const RequestParts parts = request_parts(*frame);
    Map::node_type replaced;
    std::optional<PendingRequest> failed;
    std::optional<TransportError> error;
    {
      std::lock_guard lk(m);
      if (!transport || queued_writes.load(std::memory_order_acquire) != 0 ||
          commands.capacity() != commands.max_capacity()) {
        return false;
      }
      replaced = pending.extract(seq);
      auto it =
          pending.emplace(seq, PendingRequest{std::move(reply), rt::Clock::now(), std::move(stream), session_of(parts)})
              .first;
      auto sent = transport->try_send(*frame);
      if (!sent) {
        // Nothing went out: the request goes to the actor after all.
        reply = std::move(it->second.reply);
        stream = std::move(it->second.stream);
        pending.erase(it);
        if (replaced) pending.insert(std::move(replaced));
        return false;
      }
      stats->requests.fetch_add(1, std::memory_order_relaxed);
      if (sent->ok()) {
        track(parts, seq);
      } else {
        error = std::move(*sent).error();
        failed = std::move(it->second);
        pending.erase(it);
      }
    }
    if (error) {
      KIVO_ERROR(log_target::kMessageActor, "Failed to send frame: {}", *error);
      (void)failed->reply.send(RequestReply(kivo::err(ClientError(std::move(*error)))));
    }
    return true;
  }

  std::mutex m;
  Map pending;
  RetryManager retry;
  transport::Transport* transport;  // null once closed
  const std::shared_ptr<LinkStats> stats;
  const bool retry_enabled;
  // Frame-writing commands queued by handles and not yet written (QueuedWrite).
  std::atomic<std::size_t> queued_writes{0};
};

// The actor's side of a link that plain threads read in turns with it: the
// producer of the link's stream channels. A plain thread blocked on a stream's
// next message reads the link itself when nobody else does, and dispatches
// every frame it reads as the actor would, under the lock that the actor
// holds for the same state; the actor is detached here before it goes.
class LinkFeed final : public rt::broadcast::Producer {
 public:
  LinkFeed(MessageActor* actor, std::shared_ptr<transport::ThreadReading> reading)
      : actor_(actor), reading_(std::move(reading)) {}

  bool can_read() const noexcept { return reading_ != nullptr; }
  std::mutex& mutex() noexcept { return m_; }
  void detach() {
    std::lock_guard lk(m_);
    actor_ = nullptr;
  }

  bool produce_until(bool (*ready)(void*), void* arg) override {
    return reading_ && reading_->read_until(&LinkFeed::sink, this, ready, arg);
  }
  void interrupt() noexcept override {
    if (reading_) reading_->interrupt();
  }

 private:
  static void sink(void* self, std::span<const std::uint8_t> frame) {
    auto* feed = static_cast<LinkFeed*>(self);
    std::lock_guard lk(feed->m_);
    if (feed->actor_) feed->actor_->dispatch_frame(frame);
  }

  std::mutex m_;
  MessageActor* actor_;  // null once the actor goes
  const std::shared_ptr<transport::ThreadReading> reading_;
};

QueuedWrite::QueuedWrite(std::shared_ptr<RequestTable> table) noexcept : table_(std::move(table)) {
  if (table_) table_->queued_writes.fetch_add(1, std::memory_order_acq_rel);
}

QueuedWrite::~QueuedWrite() {
  if (table_) table_->queued_writes.fetch_sub(1, std::memory_order_acq_rel);
}

bool is_retryable_request(std::uint8_t t) noexcept {
  switch (t) {
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x0A:
    case 0x20:
    case 0x22:
    case 0x30:
    case 0x32:
    case 0x34: return true;
    default: return false;
  }
}

bool is_response(std::uint8_t t) noexcept {
  switch (t) {
    case 0x01:
    case 0x03:
    case 0x05:
    case 0x07:
    case 0x09:
    case 0x0B:
    case 0x0D:
    case 0x0F:
    case 0x21:
    case 0x23:
    case 0x31:
    case 0x33:
    case 0x35: return true;
    default: return false;
  }
}

std::optional<std::uint16_t> opened_stream_id(std::span<const std::uint8_t> frame) noexcept {
  auto decoded = proto::WireFrame::decode(frame);
  if (!decoded || decoded->header.msg_type != proto::msg::kSubResp) return std::nullopt;
  auto prefix = proto::parse_response_status(decoded->payload());
  if (!prefix || prefix->status != 0) return std::nullopt;
  auto body = proto::decode_response_body<proto::SubRespBody>(decoded->payload());
  if (!body) return std::nullopt;
  return body->stream_id;
}

// ---------------------------------------------------------------- handle

MessageActorHandle::MessageActorHandle(ActorConfig config, rt::mpsc::Sender<ActorCommand> commands,
                                       std::shared_ptr<LinkStats> stats, SharedLinkEnd link_end,
                                       std::shared_ptr<RequestTable> table)
    : s_(new Shared{config, std::move(commands), {1}, std::move(stats), std::move(link_end), std::move(table)}) {}

MessageActorHandle::Shared::~Shared() {
  // The last handle is gone: ask the actor to stop; a full or closed channel
  // is ignored.
  (void)commands.try_send(ActorCommand{command::Shutdown{}});
}

ClientError MessageActorHandle::encode_failed(kivo_core::CodecError e) {
  return ClientError::Protocol{fmt::format("Encode failed: {}", kivo_core::debug_name(e))};
}

rt::Task<kivo::Result<proto::WireFrame, ClientError>> MessageActorHandle::request_encoded(
    MessageActorHandle self, kivo::Result<SharedBytes, ClientError> frame, std::uint32_t seq,
    std::optional<StreamDispatcher> stream) {
  using Out = kivo::Result<proto::WireFrame, ClientError>;
  auto bytes = KIVO_CO_TRY(std::move(frame));
  auto exchange = send_and_wait_on(self, std::move(bytes), seq, std::move(stream));
  auto replied = co_await std::move(exchange);
  const auto reply = KIVO_CO_TRY(std::move(replied));
  auto decoded = proto::WireFrame::decode(*reply);
  if (!decoded) {
    co_return Out(
        kivo::err(ClientError::Protocol{fmt::format("Decode failed: {}", kivo_core::debug_name(decoded.error()))}));
  }
  co_return Out(std::move(decoded).value());
}

rt::Task<RequestReply> MessageActorHandle::send_and_wait_on(MessageActorHandle self, SharedBytes frame,
                                                            std::uint32_t seq, std::optional<StreamDispatcher> stream) {
  auto channel = rt::oneshot::channel<RequestReply>();
  auto rx = std::move(channel.second);
  auto reply = std::move(channel.first);
  const auto& table = self.s_->table;
  if (!table || !table->write_request(self.s_->commands, frame, seq, reply, stream)) {
    ActorCommand cmd{
        command::SendRequest{std::move(frame), seq, std::move(reply), std::move(stream), QueuedWrite(table)}};
    auto send = self.s_->commands.send(std::move(cmd));
    auto queued = co_await send;
    if (!queued) co_return RequestReply(kivo::err(ClientError::Disconnected{}));
  }
  auto wait = SpinWhilePending{rt::timeout(milliseconds(self.s_->config.request_timeout_ms), rx.recv())};
  auto waited = co_await wait;
  if (!waited) co_return RequestReply(kivo::err(ClientError::OperationTimeout{}));
  auto got = std::move(waited).value();
  if (!got) co_return RequestReply(kivo::err(ClientError::Disconnected{}));
  co_return std::move(got).value();
}

rt::Task<SendReply> MessageActorHandle::send_frame_on(MessageActorHandle self, SharedBytes frame) {
  auto channel = rt::oneshot::channel<SendReply>();
  auto rx = std::move(channel.second);
  ActorCommand cmd{command::Send{std::move(frame), std::move(channel.first), QueuedWrite(self.s_->table)}};
  auto send = self.s_->commands.send(std::move(cmd));
  auto queued = co_await send;
  if (!queued) co_return SendReply(kivo::err(ClientError::Disconnected{}));
  auto receive = rx.recv();
  auto got = co_await receive;
  if (!got) co_return SendReply(kivo::err(ClientError::Disconnected{}));
  co_return std::move(got).value();
}

rt::Task<SendReply> MessageActorHandle::shutdown_on(MessageActorHandle self) {
  auto send = self.s_->commands.send(ActorCommand{command::Shutdown{}});
  auto queued = co_await send;
  if (!queued) co_return SendReply(kivo::err(ClientError::Disconnected{}));
  co_return SendReply(kivo::Unit{});
}

// ---------------------------------------------------------------- actor

MessageActorHandle MessageActor::spawn(std::unique_ptr<transport::Transport> transport, ActorConfig config) {
  auto channel = rt::mpsc::channel<ActorCommand>(config.command_capacity);
  auto stats = std::make_shared<LinkStats>();
  auto link_end = std::make_shared<LinkEnd>();
  auto actor = std::make_unique<MessageActor>(std::move(transport), config, std::move(channel.second), stats, link_end);
  auto table = actor->table_;
  rt::spawn(run(std::move(actor)));  // detached: it ends by itself
  return MessageActorHandle(config, std::move(channel.first), std::move(stats), std::move(link_end), std::move(table));
}

MessageActor::MessageActor(std::unique_ptr<transport::Transport> transport, ActorConfig config,
                           rt::mpsc::Receiver<ActorCommand> commands, std::shared_ptr<LinkStats> stats,
                           SharedLinkEnd link_end)
    : config_(config),
      commands_(std::move(commands)),
      transport_(std::move(transport)),
      stats_(std::move(stats)),
      link_end_(std::move(link_end)),
      table_(std::make_shared<RequestTable>(config, transport_.get(), stats_)),
      feed_(std::make_shared<LinkFeed>(this, transport_ ? transport_->thread_reading() : nullptr)) {}

MessageActor::~MessageActor() {
  // A thread reading the link dispatches nothing any more.
  feed_->detach();
  // Dropped after the loop's notify_all, or with the task at runtime shutdown:
  // the requests still waiting see their sender dropped.
  auto waiting = table_->close();
}

rt::Task<void> MessageActor::run(std::unique_ptr<MessageActor> actor) {
  MessageActor& a = *actor;
  KIVO_DEBUG(log_target::kMessageActor, "MessageActor started");
  rt::Interval retry_tick(milliseconds(a.config_.retry_check_interval_ms), rt::MissedTick::Skip);
  rt::Interval cleanup_tick(milliseconds(a.config_.cleanup_interval_ms), rt::MissedTick::Burst);
  for (;;) {
    // The futures that lose the race are dropped with `waiting` at the end of
    // the pass; bytes a dropped receive already read stay with the transport.
    auto waiting = rt::select(a.commands_.recv(), a.transport_->recv(a.recv_buffer_),
                              TickIf{&retry_tick, a.config_.retry_enabled}, cleanup_tick.tick());
    auto event = co_await waiting;
    bool stop = false;
    if (event.index() == 0) {
      auto cmd = std::get<0>(std::move(event));
      if (!cmd) {
        std::size_t waiting = 0;
        {
          std::lock_guard lk(a.table_->m);
          waiting = a.table_->pending.size();
        }
        if (waiting != 0) {
          KIVO_WARN(log_target::kMessageActor,
                    "MessageActor channel closed with {} pending requests (possible timeout or connection failure)",
                    waiting);
        } else {
          KIVO_DEBUG(log_target::kMessageActor, "MessageActor channel closed");
        }
        a.notify_all(ClientError::Disconnected{}, true);
        stop = true;
      } else {
        auto handling = a.handle_command(std::move(*cmd));
        auto stopped = co_await std::move(handling);
        stop = stopped;
      }
    } else if (event.index() == 1) {
      // The receivers of the whole burst are woken once, after it.
      rt::broadcast::SendBatch batch;
      stop = a.on_received(std::get<1>(std::move(event)));
      // Frames queued behind it are taken now, without a wait each.
      for (std::size_t k = 0; !stop && k < kDrainBatch; ++k) {
        auto more = a.transport_->try_recv(a.recv_buffer_);
        if (!more) break;
        stop = a.on_received(std::move(*more));
      }
    } else if (event.index() == 2) {
      auto check = a.retry_check();
      co_await std::move(check);
    } else {
      a.cleanup();
    }
    if (stop) break;
  }
  KIVO_DEBUG(log_target::kMessageActor, "MessageActor stopped");
}

bool MessageActor::on_received(transport::RecvResult received) {
  if (!received) {
    KIVO_ERROR(log_target::kMessageActor, "Transport recv error: {}", received.error());
    link_end_->record(DisconnectReason::TransportError);
    notify_all(ClientError(received.error()), false);
    return true;
  }
  if (*received > 0) {
    KIVO_TRACE(log_target::kMessageActor, "Actor received frame: {} bytes", *received);
    std::lock_guard lk(feed_->mutex());
    dispatch_frame(std::span<const std::uint8_t>(recv_buffer_.data(), *received));
  }
  return false;
}

rt::Task<bool> MessageActor::handle_command(ActorCommand cmd) {
  if (auto* req = std::get_if<command::SendRequest>(&cmd)) {
    auto sending = send_request(std::move(*req));
    co_await std::move(sending);
    co_return false;
  }
  if (auto* send = std::get_if<command::Send>(&cmd)) {
    auto sending = transport_->send(*send->frame);
    auto sent = co_await sending;
    if (sent) (void)send->reply.send(SendReply(kivo::Unit{}));
    else (void)send->reply.send(SendReply(kivo::err(ClientError(std::move(sent).error()))));
    co_return false;
  }
  if (auto* reg = std::get_if<command::RegisterStream>(&cmd)) {
    KIVO_DEBUG(log_target::kMessageActor, "Registering stream dispatcher for stream_id={}", reg->stream_id);
    {
      std::lock_guard lk(feed_->mutex());
      install(reg->stream_id, std::move(reg->dispatcher));
    }
    if (reg->registered) (void)reg->registered->send(kivo::Unit{});
    co_return false;
  }
  if (auto* unreg = std::get_if<command::UnregisterStream>(&cmd)) {
    KIVO_DEBUG(log_target::kMessageActor, "Unregistering stream dispatcher for stream_id={}", unreg->stream_id);
    {
      std::lock_guard lk(feed_->mutex());
      dispatchers_.erase(unreg->stream_id);
      reassembler_.drop_stream(unreg->stream_id);
      publish_reassembly_stats();
    }
    co_return false;
  }
  KIVO_DEBUG(log_target::kMessageActor, "MessageActor shutting down (requested)");
  notify_all(ClientError::Disconnected{}, true);
  co_return true;
}

rt::Task<void> MessageActor::send_request(command::SendRequest req) {
  const auto& bytes = *req.frame;
  const RequestParts parts = request_parts(bytes);
  {
    // A request already waiting under this seq is replaced; its waiter sees
    // the sender dropped (Disconnected) once `replaced` goes.
    RequestTable::Map::node_type replaced;
    std::lock_guard lk(table_->m);
    replaced = table_->enter(
        req.seq, PendingRequest{std::move(req.reply), rt::Clock::now(), std::move(req.stream), session_of(parts)});
    table_->track(parts, req.seq);
  }

  auto sending = transport_->send(bytes);
  auto sent = co_await sending;
  if (!sent) {
    KIVO_ERROR(log_target::kMessageActor, "Failed to send frame: {}", sent.error());
    fail_pending(req.seq, ClientError(std::move(sent).error()));
    if (parts.header) {
      std::lock_guard lk(table_->m);
      table_->retry.complete(parts.header->session_id, req.seq);
    }
  }
}

rt::Task<void> MessageActor::retry_check() {
  std::vector<RetryAction> actions;
  {
    std::lock_guard lk(table_->m);
    actions = table_->retry.poll_due();
  }
  for (auto& action : actions) {
    if (auto* due = std::get_if<RetryDue>(&action)) {
      stats_->retries.fetch_add(1, std::memory_order_relaxed);
      KIVO_DEBUG(log_target::kMessageActor, "Retrying request: session_id={}, seq={}, retry_count={}", due->session_id,
                 due->seq, due->retry_count);
      proto::WireFrame frame(due->header);
      frame.header.flags = due->header.flags;
      if (!frame.set_payload(due->payload)) {
        KIVO_ERROR(log_target::kMessageActor, "Failed to set payload for retry frame");
        continue;
      }
      std::array<std::uint8_t, proto::kMaxFrameLen> buf{};
      auto n = frame.encode(buf);
      if (!n) {
        KIVO_ERROR(log_target::kMessageActor, "Failed to encode retry frame: {}", kivo_core::to_string(n.error()));
        continue;
      }
      auto sending = transport_->send(std::span<const std::uint8_t>(buf.data(), *n));
      auto sent = co_await sending;
      if (!sent) {
        KIVO_ERROR(log_target::kMessageActor, "Failed to send retry frame: {}", sent.error());
        fail_pending(due->seq, ClientError(std::move(sent).error()));
        std::lock_guard lk(table_->m);
        table_->retry.complete(due->session_id, due->seq);
      }
    } else {
      const auto& t = std::get<TimeoutDue>(action);
      stats_->timeouts.fetch_add(1, std::memory_order_relaxed);
      KIVO_ERROR(log_target::kMessageActor,
                 "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is reachable (same "
                 "subnet) 2) Device IP configuration is correct 3) Firewall settings",
                 format_duration(t.elapsed), t.session_id, t.seq);
      fail_pending(t.seq, ClientError::OperationTimeout{});
    }
  }
}

void MessageActor::cleanup() {
  {
    std::lock_guard lk(feed_->mutex());
    reassembler_.expire_groups();
    publish_reassembly_stats();
  }
  // A request that is never retransmitted is given up only by its caller's
  // own time limit; once that waiter is gone, its entry goes too.
  const auto limit = milliseconds(config_.request_timeout_ms + config_.cleanup_interval_ms);
  const auto now = rt::Clock::now();
  std::lock_guard lk(table_->m);
  auto& pending = table_->pending;
  for (auto it = pending.begin(); it != pending.end();) {
    if (now - it->second.created_at > limit && it->second.reply.is_closed()) {
      KIVO_DEBUG(log_target::kMessageActor, "Dropping abandoned pending request seq={} (waiter gone after {})",
                 it->first, format_duration(now - it->second.created_at));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

void MessageActor::fail_pending(std::uint32_t seq, ClientError e) {
  auto pending = table_->take(seq);
  if (pending) (void)pending->reply.send(RequestReply(kivo::err(std::move(e))));
}

void MessageActor::notify_all(const ClientError& e, bool shutdown) {
  auto pending = table_->close();
  for (auto& [seq, p] : pending) {
    if (shutdown) KIVO_DEBUG(log_target::kMessageActor, "Notifying pending request seq={} of shutdown", seq);
    else KIVO_DEBUG(log_target::kMessageActor, "Notifying pending request seq={} of error", seq);
    (void)p.reply.send(RequestReply(kivo::err(e)));
  }
}

void MessageActor::answer(PendingRequest pending, std::span<const std::uint8_t> bytes) {
  // The caller keeps the answer: the only copy of a received frame.
  SharedBytes frame = share(bytes);
  std::optional<std::uint16_t> opened;
  if (pending.stream && !pending.reply.is_closed()) opened = opened_stream_id(*frame);
  if (opened) {
    KIVO_DEBUG(log_target::kMessageActor, "Registering stream dispatcher for stream_id={}", *opened);
    install(*opened, std::move(*pending.stream));
  }
  if (!pending.reply.send(RequestReply(std::move(frame))).ok() && opened) {
    // The subscriber gave up meanwhile: nobody will ever read or cancel it.
    dispatchers_.erase(*opened);
  }
}

void MessageActor::install(std::uint16_t stream_id, StreamDispatcher dispatcher) {
  if (feed_->can_read()) dispatcher.set_producer(feed_);
  dispatchers_.insert_or_assign(stream_id, std::move(dispatcher));
}

void MessageActor::publish_reassembly_stats() {
  const std::uint64_t held = reassembler_.held_bytes();
  stats_->fragment_bytes_held.store(held, std::memory_order_relaxed);
  if (held > stats_->fragment_bytes_peak.load(std::memory_order_relaxed)) {
    stats_->fragment_bytes_peak.store(held, std::memory_order_relaxed);
  }
  stats_->fragments_dropped.store(reassembler_.dropped_fragments(), std::memory_order_relaxed);
}

void MessageActor::dispatch_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < proto::kHeaderLen) {
    KIVO_WARN(log_target::kMessageActor, "Received frame too short: {} bytes", bytes.size());
    return;
  }
  auto decoded = proto::WireHeader::decode(bytes);
  if (!decoded) {
    KIVO_WARN(log_target::kMessageActor, "Failed to decode header: {}, data[..16]={}",
              kivo_core::to_string(decoded.error()), hex_list(bytes.first(std::min<std::size_t>(bytes.size(), 16))));
    return;
  }
  const proto::WireHeader& h = *decoded;
  KIVO_TRACE(log_target::kMessageActor, "Received frame: msg_type=0x{:02X}, seq={}, len={}", h.msg_type, h.seq,
             bytes.size());

  if (h.msg_type == proto::msg::kHeartbeatResp)
    KIVO_DEBUG(log_target::kMessageActor, "Received HEARTBEAT_RESP: seq={}", h.seq);

  if (is_response(h.msg_type)) {
    // A damaged answer is as good as a lost one: the request waits on for
    // its retransmission's answer (or its time limit).
    if (const auto fault = proto::frame_fault(h, bytes)) {
      KIVO_WARN(log_target::kMessageActor, "Dropped damaged response: seq={}, msg_type=0x{:02X}, len={}: {}", h.seq,
                h.msg_type, bytes.size(), kivo_core::to_string(*fault));
      return;
    }
    RequestTable::Map::node_type matched;
    std::string waiting;
    std::uint32_t other_session = 0;  // the session of the request when the answer is of another
    {
      std::lock_guard lk(table_->m);
      // An answer from another session (a device that restarted, another
      // host's exchange) is not this request's: the same holds for it.
      if (const auto it = table_->pending.find(h.seq);
          it != table_->pending.end() && it->second.session_id != 0 && it->second.session_id != h.session_id) {
        other_session = it->second.session_id;
      } else {
        if (config_.retry_enabled) {
          // DISCOVER and HELLO go out with session id 0; HELLO's answer
          // carries the new one.
          const bool pre_session = h.msg_type == proto::msg::kDiscoverResp || h.msg_type == proto::msg::kHelloResp;
          if (table_->retry.complete(pre_session ? 0 : h.session_id, h.seq)) {
            KIVO_TRACE(log_target::kMessageActor, "Completed retry tracking for seq={}", h.seq);
          }
        }
        matched = table_->pending.extract(h.seq);
        if (!matched) waiting = seq_list(table_->pending);
      }
    }
    if (other_session != 0) {
      KIVO_WARN(log_target::kMessageActor,
                "Dropped response of another session: seq={}, msg_type=0x{:02X}, session_id={} (expected {})", h.seq,
                h.msg_type, h.session_id, other_session);
      return;
    }
    if (matched) {
      answer(std::move(matched.mapped()), bytes);
      return;
    }
    KIVO_WARN(log_target::kMessageActor, "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs={}", h.seq,
              h.msg_type, waiting);
    return;
  }

  if (h.msg_type == proto::msg::kStreamData || h.msg_type == proto::msg::kStreamFragment) {
    if (bytes.size() < proto::kFrameOverhead) return;
    const std::size_t payload_len = bytes.size() - proto::kFrameOverhead;
    // Stream frames are not refused for a bad trailer; they are counted.
    const auto trailer = static_cast<std::uint16_t>(bytes[bytes.size() - 2] | (bytes[bytes.size() - 1] << 8));
    if (!proto::packet_crc16_matches(bytes, trailer)) {
      stats_->stream_crc_errors.fetch_add(1, std::memory_order_relaxed);
      KIVO_DEBUG(log_target::kMessageActor,
                 "Stream frame CRC mismatch: msg_type=0x{:02X}, len={} (delivered unchecked)", h.msg_type,
                 bytes.size());
    }
    KIVO_TRACE(log_target::kMessageActor, "Stream frame: msg_type=0x{:02X}, payload_len={}, raw_data[..32]={}",
               h.msg_type, payload_len,
               hex_list(bytes.subspan(proto::kHeaderLen, std::min<std::size_t>(payload_len, 32))));
    // Fragments of a stream nobody registered are not even stored.
    auto message = reassembler_.push(bytes, [this](std::uint16_t id) { return dispatchers_.contains(id); });
    publish_reassembly_stats();
    if (!message) return;
    KIVO_TRACE(log_target::kMessageActor, "Reassembled: stream_id={}, data_len={}", message->stream_id,
               message->data.size());
    auto it = dispatchers_.find(message->stream_id);
    if (it == dispatchers_.end()) {
      KIVO_TRACE(log_target::kMessageActor, "No dispatcher registered for stream_id={}, data dropped",
                 message->stream_id);
      return;
    }
    auto sent = it->second.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(message->data)));
    if (sent) {
      KIVO_TRACE(log_target::kMessageActor, "Dispatched stream data to {} subscribers, stream_id={}", *sent,
                 message->stream_id);
    } else {
      KIVO_DEBUG(log_target::kMessageActor, "No active subscribers for stream_id={}, data dropped", message->stream_id);
    }
    return;
  }

  KIVO_WARN(log_target::kMessageActor, "Unexpected msg_type: 0x{:02X}", h.msg_type);
}

}  // namespace kivo_client::message
