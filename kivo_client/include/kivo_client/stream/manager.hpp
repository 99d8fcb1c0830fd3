// The per-connection stream manager: opens device streams with SUB and PUB,
// shares one subscription among local subscribers by reference count, sends
// data as one STREAM_DATA frame or a train of STREAM_FRAGMENT frames, and
// closes a device stream with CANCEL when its last local user has gone.
// Log target "kivo_client::stream::manager" (the cancel worker logs under
// "kivo_client::stream").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"

namespace kivo_client::stream {

inline constexpr std::size_t kStreamChannelCapacity = 1024;
inline constexpr std::size_t kMaxSingleFrameData = 1400;
inline constexpr std::size_t kFragmentSize = 1024;
inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::uint16_t kSubStreamParam = 100;
inline constexpr std::uint16_t kPubStreamParam = 0;

// Subscriptions are shared by local subscribers; publish streams never are.
enum class StreamKind : std::uint8_t { Subscription, Publish };

struct StreamEntry {
  // Subscription: the channel every local subscriber reads. Publish: a
  // placeholder channel of capacity 1 without receivers. The entry does not
  // keep the channel open: its one sender is the actor's dispatcher, so the
  // channel closes when the stream is cancelled or the link's actor stops
  // (the session ended), after what was already delivered.
  StreamWeakSender sender;
  std::uint32_t ref_count = 1;
  std::uint16_t resource_id = 0;  // 0 for a publish stream
  std::uint16_t node_id = 0;
  StreamKind kind = StreamKind::Subscription;

  // Whether a subscription of (resource, node) shares this stream.
  bool joinable_by(std::uint16_t resource, std::uint16_t node) const {
    return kind == StreamKind::Subscription && resource_id == resource && node_id == node && !sender.is_closed();
  }
};

// What stays of a stream once it is cancelled on the wire: its id and the
// node its frames went to, so that a late send on it still reaches that
// node and a second cancel is recognised as one. Its channel, buffers and
// entry are gone.
struct CancelledStream {
  std::uint16_t id = 0;
  std::uint16_t node_id = 0;
};

struct StreamState {
  // The active streams of the connection.
  std::unordered_map<std::uint16_t, StreamEntry> streams;
  kivo::rt::mpsc::Sender<message::ActorCommand> actor_tx;
  std::uint32_t session_id = 0;
  // Request number of SUB, PUB and CANCEL bodies (1, 2, ...; wraps). Taken
  // under the manager's lock.
  std::uint16_t next_request_id = 1;
  // The cancelled ones, ascending by id; a new stream of the same id
  // replaces its record.
  std::vector<CancelledStream> cancelled;

  std::uint16_t take_request_id() noexcept { return next_request_id++; }

  const CancelledStream* find_cancelled(std::uint16_t id) const;
  // Records `id` as cancelled (after its entry was removed).
  void note_cancelled(std::uint16_t id, std::uint16_t node_id);
  // A new stream took `id`: it is no longer a cancelled one.
  void forget_cancelled(std::uint16_t id);
  // Inserts a new active stream, replacing whatever had the id.
  void open_stream(std::uint16_t id, StreamEntry entry);
};

// Why a message was not cut into fragments (error/fragment_error.def);
// to_string gives the variant name.
enum class FragmentError : std::uint8_t {
#define KIVO_ERROR_DEF "kivo_client/error/fragment_error.def"
#include "kivo_core/error_def/enum_declare.inc"
#undef KIVO_ERROR_DEF
};
std::string_view to_string(FragmentError e) noexcept;

// The encoded STREAM_FRAGMENT frames of one message of `data.size()` bytes,
// in index order; fragment i carries seq first_seq + i.
kivo::Result<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    std::uint32_t session_id, std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::uint32_t first_seq, std::span<const std::uint8_t> data);

class StreamManager {
 public:
  using StateLock = kivo::rt::Mutex<StreamState>;
  using Guard = StateLock::Guard;
  using SubscribeResult = kivo::Result<std::pair<std::uint16_t, StreamReceiver>, ClientError>;
  using Done = kivo::Result<kivo::Unit, ClientError>;

  StreamManager(message::MessageActorHandle actor, std::uint32_t session_id, CancelSender cancel_tx);

  // A manager for a new session with its cancel queue; the cancel worker is
  // spawned on the calling thread's runtime, or on `fallback` without one.
  static StreamManager start(message::MessageActorHandle actor, std::uint32_t session_id,
                             const kivo::rt::Handle& fallback);

  // (stream id, receiver). Joins an active subscription of the same
  // resource and node without a wire SUB.
  kivo::rt::Task<SubscribeResult> subscribe(std::string path, std::uint16_t resource_id, std::uint16_t node_id) const;
  kivo::rt::Task<kivo::Result<std::uint16_t, ClientError>> publish(std::string path, std::uint16_t resource_id,
                                                                   std::uint16_t node_id) const;
  kivo::rt::Task<Done> send(std::uint16_t stream_id, std::vector<std::uint8_t> data) const;
  // send() run to completion on `runtime`, blocking the calling thread.
  Done send_blocking(const kivo::rt::Handle& runtime, std::uint16_t stream_id, std::vector<std::uint8_t> data) const;

  // Lowers the stream's count, or cancels it on the wire when this was its
  // last user. Takes over the caller's lock and releases it on return.
  static kivo::rt::Task<Done> cancel(StreamManager self, Guard state, std::uint16_t stream_id);
  // One cancel for every active stream; failures are logged.
  kivo::rt::Task<void> cancel_all() const;
  // Ids of the entries not cancelled, in map order.
  static std::vector<std::uint16_t> active_stream_ids(const StreamState& state);

  // Turns each queued stream id into a cancel until the queue closes.
  static kivo::rt::Task<void> stream_cancel_task(CancelReceiver rx, StreamManager manager);

  // Sender of the cancel queue, for the raw streams of this connection.
  const CancelSender& cancel_sender() const noexcept { return *cancel_tx_; }
  const StateLock& state() const noexcept { return state_; }
  const message::MessageActorHandle& actor() const noexcept { return actor_; }

 private:
  static kivo::rt::Task<SubscribeResult> subscribe_on(StreamManager self, std::string path, std::uint16_t resource_id,
                                                      std::uint16_t node_id);
  static kivo::rt::Task<kivo::Result<std::uint16_t, ClientError>> publish_on(StreamManager self, std::string path,
                                                                             std::uint16_t resource_id,
                                                                             std::uint16_t node_id);
  static kivo::rt::Task<Done> send_on(StreamManager self, std::uint16_t stream_id, std::vector<std::uint8_t> data);
  static kivo::rt::Task<void> cancel_all_on(StreamManager self);
  // The same manager without a cancel sender (the cancel worker's copy, so
  // that the queue closes once the manager and its raw streams are gone).
  StreamManager without_cancel_sender() const;

  message::MessageActorHandle actor_;
  StateLock state_;
  std::optional<CancelSender> cancel_tx_;
};

}  // namespace kivo_client::stream
