// The message actor: one task per native connection that owns the transport
// and is the only code sending or receiving on it. Callers reach it through a
// MessageActorHandle; it numbers requests, retransmits those of the retryable
// types, matches responses to waiting requests by sequence number, and passes
// stream frames through fragment reassembly to each stream's broadcast
// channel. Log target "kivo_client::message::actor".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/link_end.hpp"
#include "kivo_client/message/reassembler.hpp"
#include "kivo_client/message/retry.hpp"
#include "kivo_client/shared_bytes.hpp"
#include "kivo_client/transport/transport.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::message {

using ::kivo_client::SharedBytes;
using StreamDispatcher = kivo::rt::broadcast::Sender<SharedBytes>;

struct ActorConfig {
  RetryBackoff backoff = RetryBackoff::Fixed;
  std::uint64_t max_delay_ms = 0;     // ceiling in Exponential mode
  std::uint64_t base_delay_ms = 875;  // retry interval
  std::uint32_t max_retries = 3;
  std::uint64_t request_timeout_ms = 3500;  // also how long a caller waits
  std::size_t command_capacity = 32;
  std::uint64_t retry_check_interval_ms = 50;
  bool retry_enabled = true;
  // Period of the cleanup pass: stale fragment groups, and pending requests
  // whose waiter gave up long ago.
  std::uint64_t cleanup_interval_ms = 5000;

  // The configuration a connection uses: the retry interval is
  // request_timeout_ms / (max_retries + 1).
  static ActorConfig for_connection(std::uint64_t request_timeout_ms, std::uint32_t max_retries) noexcept {
    ActorConfig c;
    c.request_timeout_ms = request_timeout_ms;
    c.max_retries = max_retries;
    c.base_delay_ms = request_timeout_ms / (std::uint64_t{max_retries} + 1);
    return c;
  }
};

// Link counters, incremented by the actor and read by anyone at any time.
struct LinkStats {
  std::atomic<std::uint64_t> requests{0};  // requests taken (by the actor or written by their caller)
  std::atomic<std::uint64_t> retries{0};   // retransmissions started
  std::atomic<std::uint64_t> timeouts{0};  // requests given up by the retry check
  // Stream frames whose CRC trailer does not match (they are delivered anyway).
  std::atomic<std::uint64_t> stream_crc_errors{0};
  // Bytes held in incomplete fragmented messages: now, and the most so far
  // (both stay under the reassembler's budget).
  std::atomic<std::uint64_t> fragment_bytes_held{0};
  std::atomic<std::uint64_t> fragment_bytes_peak{0};
  // Fragments not stored: stream without dispatcher, contradicting header,
  // duplicate, or no room left.
  std::atomic<std::uint64_t> fragments_dropped{0};
};

using RequestReply = kivo::Result<SharedBytes, ClientError>;
using SendReply = kivo::Result<kivo::Unit, ClientError>;

// A request waiting for its answer.
struct PendingRequest {
  kivo::rt::oneshot::Sender<RequestReply> reply;
  kivo::rt::Instant created_at;
  std::optional<StreamDispatcher> stream;  // installed by a successful SUB answer
  // The session the request went out in: only an answer of that session
  // completes it. 0 before a session (DISCOVER, HELLO): any answer does.
  std::uint32_t session_id = 0;
};

// The requests of one link that wait for their answers (see actor.cpp).
class RequestTable;

// The actor's side of a link that plain threads read in turns with it
// (transport::ThreadReading), see actor.cpp.
class LinkFeed;

// Held by a frame-writing command that a handle queued for the actor, from
// before it is queued until it is written or dropped: meanwhile callers leave
// their requests to the actor as well, so they go out behind it.
class QueuedWrite {
 public:
  QueuedWrite() noexcept = default;
  explicit QueuedWrite(std::shared_ptr<RequestTable> table) noexcept;
  QueuedWrite(QueuedWrite&& o) noexcept = default;
  QueuedWrite& operator=(QueuedWrite&& o) noexcept {
    std::swap(table_, o.table_);
    return *this;
  }
  ~QueuedWrite();

 private:
  std::shared_ptr<RequestTable> table_;
};

namespace command {
// A request frame whose response is awaited; `seq` equals the frame's seq.
// A SUB may carry the dispatcher of the stream it opens: the actor installs
// it when it matches the successful answer, before it handles any later
// frame of the link, so the device's first data frame (sent right after the
// answer) finds it.
struct SendRequest {
  SharedBytes frame;
  std::uint32_t seq = 0;
  kivo::rt::oneshot::Sender<RequestReply> reply;
  std::optional<StreamDispatcher> stream = std::nullopt;
  QueuedWrite queued{};
};
// A frame without response (stream data).
struct Send {
  SharedBytes frame;
  kivo::rt::oneshot::Sender<SendReply> reply;
  QueuedWrite queued{};
};
// `registered`, when given, is completed once the dispatcher is in place: a
// frame of the stream that arrives after that reaches it.
struct RegisterStream {
  std::uint16_t stream_id = 0;
  StreamDispatcher dispatcher;
  std::optional<kivo::rt::oneshot::Sender<kivo::Unit>> registered;
};
struct UnregisterStream {
  std::uint16_t stream_id = 0;
};
struct Shutdown {};
}  // namespace command

using ActorCommand = std::variant<command::SendRequest, command::Send, command::RegisterStream,
                                  command::UnregisterStream, command::Shutdown>;

// The shareable front of one actor. Copies share the command channel, the
// sequence counter and the statistics; when the last copy is dropped the
// actor is asked to shut down (without waiting). A request that nothing
// queued for the actor is ahead of is written by the calling thread itself
// when the transport can (Transport::try_send); its answer, retransmissions
// and time-outs are the actor's as for any other.
class MessageActorHandle {
 public:
  // Without `table` (the actor's, see MessageActor::spawn) every request
  // goes through the command channel.
  MessageActorHandle(ActorConfig config, kivo::rt::mpsc::Sender<ActorCommand> commands,
                     std::shared_ptr<LinkStats> stats, SharedLinkEnd link_end = std::make_shared<LinkEnd>(),
                     std::shared_ptr<RequestTable> table = nullptr);

  const ActorConfig& config() const noexcept { return s_->config; }
  // The command channel itself (the stream manager registers dispatchers
  // through it).
  const kivo::rt::mpsc::Sender<ActorCommand>& commands() const noexcept { return s_->commands; }
  const LinkStats& stats() const noexcept { return *s_->stats; }
  std::shared_ptr<const LinkStats> shared_stats() const noexcept { return s_->stats; }
  // Why the link ended: the actor records a receive error, the session its
  // own end. The dispatchers go when the actor stops, which closes the
  // channels of the link's streams.
  const SharedLinkEnd& link_end() const noexcept { return s_->link_end; }

  // The connection's next sequence number (1, 2, 3, ...; wraps).
  std::uint32_t next_seq() const noexcept { return s_->next_seq.fetch_add(1, std::memory_order_relaxed); }

  // Numbers, encodes and sends a request frame and decodes its response:
  // Protocol "Encode failed: {}" / "Decode failed: {}" (codec error name),
  // or the error of send_and_wait.
  template <std::size_t Capacity>
  kivo::rt::Task<kivo::Result<kivo_core::proto::WireFrame, ClientError>> request_frame(
      kivo_core::proto::BasicWireFrame<Capacity> frame) const {
    const std::uint32_t seq = next_seq();
    frame.header.seq = seq;
    std::array<std::uint8_t, kivo_core::proto::kMaxFrameLen> buf{};
    auto n = frame.encode(buf);
    if (!n) return request_encoded(*this, kivo::err(encode_failed(n.error())), seq);
    return request_encoded(*this, std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + *n),
                           seq);
  }
  // request_frame for a SUB whose stream's data goes to `stream` as soon as
  // the actor has matched the successful answer.
  template <std::size_t Capacity>
  kivo::rt::Task<kivo::Result<kivo_core::proto::WireFrame, ClientError>> request_stream(
      kivo_core::proto::BasicWireFrame<Capacity> frame, StreamDispatcher stream) const {
    const std::uint32_t seq = next_seq();
    frame.header.seq = seq;
    std::array<std::uint8_t, kivo_core::proto::kMaxFrameLen> buf{};
    auto n = frame.encode(buf);
    if (!n) return request_encoded(*this, kivo::err(encode_failed(n.error())), seq);
    return request_encoded(*this, std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + *n), seq,
                           std::move(stream));
  }
  // Sends an encoded request and waits up to request_timeout_ms for the
  // response frame: OperationTimeout, Disconnected (actor gone), or what the
  // actor replied.
  kivo::rt::Task<RequestReply> send_and_wait(SharedBytes frame, std::uint32_t seq) const {
    return send_and_wait_on(*this, std::move(frame), seq);
  }
  // Sends a frame without response; waits for the send without a limit.
  kivo::rt::Task<SendReply> send_frame(SharedBytes frame) const { return send_frame_on(*this, std::move(frame)); }
  // Queues the shutdown request; Disconnected when the actor is gone.
  kivo::rt::Task<SendReply> shutdown() const { return shutdown_on(*this); }

 private:
  struct Shared {
    ActorConfig config;
    kivo::rt::mpsc::Sender<ActorCommand> commands;
    std::atomic<std::uint32_t> next_seq{1};
    std::shared_ptr<LinkStats> stats;
    SharedLinkEnd link_end;
    std::shared_ptr<RequestTable> table;
    ~Shared();
  };

  static ClientError encode_failed(kivo_core::CodecError e);
  static kivo::rt::Task<kivo::Result<kivo_core::proto::WireFrame, ClientError>> request_encoded(
      MessageActorHandle self, kivo::Result<SharedBytes, ClientError> frame, std::uint32_t seq,
      std::optional<StreamDispatcher> stream = std::nullopt);
  static kivo::rt::Task<RequestReply> send_and_wait_on(MessageActorHandle self, SharedBytes frame, std::uint32_t seq,
                                                       std::optional<StreamDispatcher> stream = std::nullopt);
  static kivo::rt::Task<SendReply> send_frame_on(MessageActorHandle self, SharedBytes frame);
  static kivo::rt::Task<SendReply> shutdown_on(MessageActorHandle self);

  std::shared_ptr<Shared> s_;
};

class MessageActor {
 public:
  static constexpr std::size_t kRecvBufferSize = 1500;
  // Frames read in one go after a receive completes, before the actor looks
  // at its commands and timers again.
  static constexpr std::size_t kDrainBatch = 64;

  // Starts the actor on the calling thread's runtime as a detached task
  // (outside any runtime it never runs and the handle reports Disconnected).
  static MessageActorHandle spawn(std::unique_ptr<transport::Transport> transport, ActorConfig config);

  MessageActor(std::unique_ptr<transport::Transport> transport, ActorConfig config,
               kivo::rt::mpsc::Receiver<ActorCommand> commands, std::shared_ptr<LinkStats> stats,
               SharedLinkEnd link_end = std::make_shared<LinkEnd>());
  // Fails the requests still waiting (Disconnected) and closes the table to
  // callers before the transport goes.
  ~MessageActor();
  MessageActor(const MessageActor&) = delete;
  MessageActor& operator=(const MessageActor&) = delete;

  // The actor's loop; ends on Shutdown, the end of the command channel or a
  // receive error, and then destroys the actor (closing the transport).
  static kivo::rt::Task<void> run(std::unique_ptr<MessageActor> actor);

  // Handles one received frame: completes the waiting request of a
  // response (with a copy), or reassembles and dispatches stream data.
  // Called with the feed's lock held, or where no other thread can read the
  // link (before the loop runs).
  void dispatch_frame(std::span<const std::uint8_t> frame);

 private:
  // Each returns true when the loop stops.
  kivo::rt::Task<bool> handle_command(ActorCommand cmd);
  kivo::rt::Task<void> send_request(command::SendRequest req);
  kivo::rt::Task<void> retry_check();
  void cleanup();
  void fail_pending(std::uint32_t seq, ClientError e);
  // Fails every waiting request and closes the table: the loop stops next.
  void notify_all(const ClientError& e, bool shutdown);
  // Completes a pending request with its answer; a SUB's stream dispatcher
  // is installed first.
  void answer(PendingRequest pending, std::span<const std::uint8_t> frame);
  // A receive's outcome; true when the loop stops (a transport error).
  bool on_received(transport::RecvResult received);
  void publish_reassembly_stats();
  // A dispatcher goes in place; plain threads blocked on its stream may read
  // the link themselves.
  void install(std::uint16_t stream_id, StreamDispatcher dispatcher);

  ActorConfig config_;
  Reassembler reassembler_;
  std::map<std::uint16_t, StreamDispatcher> dispatchers_;
  kivo::rt::mpsc::Receiver<ActorCommand> commands_;
  std::unique_ptr<transport::Transport> transport_;
  std::array<std::uint8_t, kRecvBufferSize> recv_buffer_{};
  std::shared_ptr<LinkStats> stats_;
  SharedLinkEnd link_end_;
  // Pending requests and their retransmission tracking, shared with the
  // handles.
  std::shared_ptr<RequestTable> table_;
  // What dispatching touches (the reassembler, the dispatchers) is under its
  // lock: a thread that reads the link in its turn dispatches too.
  std::shared_ptr<LinkFeed> feed_;
};

// The stream id that a successful SUB answer (type, status 0, body) opens;
// none for any other frame.
std::optional<std::uint16_t> opened_stream_id(std::span<const std::uint8_t> frame) noexcept;

// Message-type sets of the actor.
bool is_retryable_request(std::uint8_t msg_type) noexcept;
bool is_response(std::uint8_t msg_type) noexcept;

}  // namespace kivo_client::message
