/*
 * Opens, feeds and cancels streams of one session over the message actor. Each public operation
 * runs as a coroutine on a copy of the manager, and the copies share one locked StreamState.
 * Subscribing joins an existing stream where it can and otherwise asks the device; the last cancel
 * of a stream asks the device to end it and leaves only its id and node behind. Cancels queued by
 * id are worked off by a task that start() spawns. Outgoing data is sent as one frame or split by
 * fragment_message().
 */
#include "kivo_client/stream/manager.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::stream {
namespace {

// Must hold the encoded bodies written through it. The fragment header, for one, takes at most 3 +
// 10 + 5 + 5 + 3 + 3 = 29 bytes as postcard varints.
constexpr std::size_t kStagingLen = 32;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using message::ActorCommand;
using FrameResult = kivo::Result<proto::WireFrame, ClientError>;

ClientError protocol_text(std::string text) { return ClientError::Protocol{std::move(text)}; }
ClientError codec_error(kivo_core::CodecError e) { return protocol_text(std::string(kivo_core::debug_name(e))); }

// A compact request frame (SUB, PUB, CANCEL) carrying `body`.
template <class Body>
kivo::Result<proto::CompactWireFrame, ClientError> compact_request(std::uint8_t msg_type, std::uint32_t session_id,
                                                                   std::uint16_t node_id, const Body& body) {
  proto::CompactWireFrame frame(proto::WireHeader::make(msg_type, session_id, 0, node_id));
  std::array<std::uint8_t, kStagingLen> staging{};
  const std::size_t n = KIVO_TRY(proto::encode_body(body, staging).map_err(codec_error));
  // Only the n encoded bytes go out, not the zeros left in the staging buffer.
  KIVO_TRY(frame.set_payload(std::span<const std::uint8_t>(staging.data(), n)).map_err(codec_error));
  return frame;
}

// The stream id of a SUB or PUB answer: type check, status prefix, body.
template <class RespBody>
kivo::Result<std::uint16_t, ClientError> stream_id_of(const proto::WireFrame& resp, std::uint8_t expected,
                                                      std::string_view what) {
  if (resp.header.msg_type != expected) {
    return kivo::err(protocol_text(fmt::format("Unexpected response type: 0x{:02X}", resp.header.msg_type)));
  }
  const auto prefix = KIVO_TRY(proto::parse_response_status(resp.payload()).map_err(codec_error));
  // Checked before the body is decoded, so that a refusal is reported with its status code and not
  // as a decoding error.
  if (prefix.status != 0) {
    return kivo::err(protocol_text(fmt::format("{} failed: status_code={}", what, prefix.status)));
  }
  const auto body = KIVO_TRY(proto::decode_response_body<RespBody>(resp.payload()).map_err(codec_error));
  return body.stream_id;
}

// A refused cancel whose stream no longer runs on the device: it does not
// know the stream, or the session the stream belonged to has ended (the
// device ends a session's streams with it, e.g. when a DISCONNECT overtook
// the cancel of a stream whose last local user went after it).
bool device_already_ended(kivo_core::StatusCode status) noexcept {
  using kivo_core::StatusCode;
  // The answer only selects how cancel() logs the refusal; the stream is removed locally in either
  // case.
  switch (status) {
    case StatusCode::StreamNotFound:
    case StatusCode::SessionExpired:
    case StatusCode::SessionNotFound:
    case StatusCode::InvalidSession: return true;
    default: return false;
  }
}

// The 10-byte little-endian header of a STREAM_DATA frame sent by this client.
std::array<std::uint8_t, proto::StreamDataHeader::kLeSize> data_header(std::uint16_t stream_id,
                                                                       std::uint64_t timestamp) {
  // This form has a fixed size, 2 bytes of id and 8 of timestamp, whereas fragment headers go
  // through encode_body() and vary in length.
  std::array<std::uint8_t, proto::StreamDataHeader::kLeSize> out{};
  proto::StreamDataHeader h{};
  h.stream_id = stream_id;
  h.timestamp = timestamp;
  h.encode_le(out);
  return out;
}

}  // namespace

namespace {
#define KIVO_ERROR_ENUM_TYPE FragmentError
#define KIVO_ERROR_DEF "kivo_client/error/fragment_error.def"
#include "kivo_core/error_def/enum_texts.inc"
#undef KIVO_ERROR_DEF
#undef KIVO_ERROR_ENUM_TYPE
}  // namespace

std::string_view to_string(FragmentError e) noexcept {
  // A value without a text of its own gets the one of EncodeFailed, so that entry must exist in
  // the definition file.
  return text_of(e).value_or(*text_of(FragmentError::EncodeFailed));
}

// Builds complete encoded frames without sending anything. The layout is the one
// Reassembler::push() checks: offset is index times fragment size, and each fragment but the last
// is full. Empty data gives no frames at all, and an error discards the frames built so far.
kivo::Result<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    std::uint32_t session_id, std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::uint32_t first_seq, std::span<const std::uint8_t> data) {
  const std::size_t len = data.size();
  // Rounds up: for a fragment size F, a length of 2F + 1 gives 3 fragments of F, F and 1 bytes,
  // while 2F gives exactly 2.
  const std::size_t count = (len + kFragmentSize - 1) / kFragmentSize;
  // Checked before the loop narrows the index and count to 16 bits.
  if (count > kMaxFragments) return kivo::err(FragmentError::TooManyFragments);
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * kFragmentSize;
    const std::size_t end = std::min(offset + kFragmentSize, len);
    proto::FragmentedStreamDataHeader h{};
    h.stream_id = stream_id;
    h.timestamp = timestamp;
    h.total_len = static_cast<std::uint32_t>(len);
    h.offset = static_cast<std::uint32_t>(offset);
    h.fragment_index = static_cast<std::uint16_t>(i);
    h.total_fragments = static_cast<std::uint16_t>(count);
    std::array<std::uint8_t, kStagingLen> staging{};
    auto n = proto::encode_body(h, staging);
    if (!n) return kivo::err(FragmentError::EncodeFailed);
    proto::WireFrame frame(proto::WireHeader::make(proto::msg::kStreamFragment, session_id,
                                                   first_seq + static_cast<std::uint32_t>(i), node_id));
    if (!frame.set_payload(std::span<const std::uint8_t>(staging.data(), *n))) {
      return kivo::err(FragmentError::BufferTooSmall);
    }
    if (!frame.append(data.subspan(offset, end - offset))) return kivo::err(FragmentError::BufferTooSmall);
    // The encoded size is known only after encoding, so the buffer starts at the largest frame
    // length and is cut down afterwards.
    std::vector<std::uint8_t> encoded(proto::kMaxFrameLen, 0);
    auto written = frame.encode(encoded);
    if (!written) return kivo::err(FragmentError::EncodeFailed);
    encoded.resize(*written);
    frames.push_back(std::move(encoded));
  }
  return frames;
}

// ---------------------------------------------------------------- manager

StreamManager::StreamManager(message::MessageActorHandle actor, std::uint32_t session_id, CancelSender cancel_tx)
    : actor_(actor), state_(StreamState{{}, actor.commands(), session_id, 1, {}}), cancel_tx_(std::move(cancel_tx)) {}

StreamManager StreamManager::start(message::MessageActorHandle actor, std::uint32_t session_id,
                                   const rt::Handle& fallback) {
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
  StreamManager manager(std::move(actor), session_id, std::move(tx));
  // The worker must not own a sender of the channel it reads. With one, the channel would stay
  // open as long as the worker ran, and the worker would never see its end.
  auto worker = stream_cancel_task(std::move(rx), manager.without_cancel_sender());
  // Prefers the runtime the caller is running in; the fallback serves callers outside any runtime.
  if (auto here = rt::Handle::try_current()) here->spawn(std::move(worker));
  else fallback.spawn(std::move(worker));
  return manager;
}

// The copy still shares the locked state and the actor with the original; it only lacks the means
// to queue cancels.
StreamManager StreamManager::without_cancel_sender() const {
  StreamManager copy = *this;
  copy.cancel_tx_.reset();
  return copy;
}

rt::Task<StreamManager::SubscribeResult> StreamManager::subscribe(std::string path, std::uint16_t resource_id,
                                                                  std::uint16_t node_id) const {
  // The coroutine receives a copy of the manager rather than `this`, so the returned task stays
  // valid if the manager object goes away first. The other operations do the same.
  return subscribe_on(*this, std::move(path), resource_id, node_id);
}

rt::Task<kivo::Result<std::uint16_t, ClientError>> StreamManager::publish(std::string path, std::uint16_t resource_id,
                                                                          std::uint16_t node_id) const {
  return publish_on(*this, std::move(path), resource_id, node_id);
}

rt::Task<StreamManager::Done> StreamManager::send(std::uint16_t stream_id, std::vector<std::uint8_t> data) const {
  return send_on(*this, stream_id, std::move(data));
}

rt::Task<void> StreamManager::cancel_all() const { return cancel_all_on(*this); }

// Blocks the calling thread until the send has finished. A current-thread runtime gets an error of
// its own; any other failure to block is reported as Disconnected.
StreamManager::Done StreamManager::send_blocking(const rt::Handle& runtime, std::uint16_t stream_id,
                                                 std::vector<std::uint8_t> data) const {
  auto r = runtime.block_on(send(stream_id, std::move(data)));
  if (r) return std::move(r).value();
  if (r.error().kind == rt::BlockOnError::Kind::CurrentThreadRuntime) {
    return kivo::err(ClientError::CurrentThreadRuntimeNotSupported{});
  }
  return kivo::err(ClientError::Disconnected{});
}

namespace {

// The list must stay sorted by id without repeats. The result is the first entry not below `id`,
// so callers still have to compare the id: with 3 and 7 in the list, looking for 5 gives the entry
// of 7, which is also where 5 would be inserted.
template <class List>
auto cancelled_position(List& list, std::uint16_t id) {
  return std::lower_bound(list.begin(), list.end(), id,
                          [](const CancelledStream& c, std::uint16_t key) { return c.id < key; });
}

}  // namespace

const CancelledStream* StreamState::find_cancelled(std::uint16_t id) const {
  const auto at = cancelled_position(cancelled, id);
  return at != cancelled.end() && at->id == id ? &*at : nullptr;
}

// Keeps one record per id; cancelling an id again replaces its node.
void StreamState::note_cancelled(std::uint16_t id, std::uint16_t node_id) {
  const auto at = cancelled_position(cancelled, id);
  if (at != cancelled.end() && at->id == id) {
    at->node_id = node_id;
  } else {
    cancelled.insert(at, CancelledStream{id, node_id});
  }
}

void StreamState::forget_cancelled(std::uint16_t id) {
  const auto at = cancelled_position(cancelled, id);
  if (at != cancelled.end() && at->id == id) cancelled.erase(at);
}

void StreamState::open_stream(std::uint16_t id, StreamEntry entry) {
  // The device may hand out an id that was cancelled earlier. Dropping the old record keeps an id
  // from being listed as both open and cancelled.
  forget_cancelled(id);
  streams.insert_or_assign(id, std::move(entry));
}

// The state lock is held from the search to the new entry, across the wait for the device. A
// second subscriber to the same resource therefore waits and then finds the first one's entry
// instead of sending another SUB. If the request fails, no entry is made.
rt::Task<StreamManager::SubscribeResult> StreamManager::subscribe_on(StreamManager self, std::string path,
                                                                     std::uint16_t resource_id, std::uint16_t node_id) {
  auto locking = self.state_.lock();
  auto state = co_await std::move(locking);

  for (auto& [id, entry] : state->streams) {
    if (!entry.joinable_by(resource_id, node_id)) continue;
    // The entry holds only a weak sender, so the channel may be gone although the entry remains.
    // The reference is counted only once the upgrade has succeeded.
    auto sender = entry.sender.upgrade();
    if (!sender) continue;  // closed since the check
    ++entry.ref_count;
    StreamReceiver rx = sender->subscribe();
    KIVO_DEBUG(log_target::kStreamManager,
               "Joining existing active stream for {} (resource_id={}, stream_id={}, ref_count={}) without wire SUB",
               path, resource_id, id, entry.ref_count);
    co_return SubscribeResult(std::pair<std::uint16_t, StreamReceiver>(id, std::move(rx)));
  }

  auto frame = KIVO_CO_TRY(
      compact_request(proto::msg::kSub, state->session_id, node_id,
                      proto::SubReqBody{proto::kBodyVersion, state->take_request_id(), resource_id, kSubStreamParam}));
  // The request carries the stream's dispatcher: the actor installs it in
  // the step in which it matches the successful answer, so a data frame the
  // device sends right after the answer is not dropped. The dispatcher is
  // then the channel's only sender.
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(kStreamChannelCapacity);
  // Taken before `tx` moves into the request. Being weak, it lets the channel close when the actor
  // drops the dispatcher, which a strong sender kept in the entry would prevent.
  StreamWeakSender weak = tx.downgrade();
  auto request = self.actor_.request_stream(std::move(frame), std::move(tx));
  auto replied = co_await std::move(request);
  const auto reply = KIVO_CO_TRY(std::move(replied));
  const std::uint16_t id = KIVO_CO_TRY(stream_id_of<proto::SubRespBody>(reply, proto::msg::kSubResp, "SUB"));

  // Starts with one reference, that of this caller; each later join adds one and each cancel takes
  // one away.
  state->open_stream(id, StreamEntry{std::move(weak), 1, resource_id, node_id, StreamKind::Subscription});
  KIVO_DEBUG(log_target::kStreamManager, "Subscribed to {} (resource_id={}, stream_id={})", path, resource_id, id);
  co_return SubscribeResult(std::pair<std::uint16_t, StreamReceiver>(id, std::move(rx)));
}

// Unlike subscribe_on(), this looks for no stream to share: each call sends its own PUB and, on
// success, records an entry with one reference. The lock is held until the answer is in.
rt::Task<kivo::Result<std::uint16_t, ClientError>> StreamManager::publish_on(StreamManager self, std::string path,
                                                                             std::uint16_t resource_id,
                                                                             std::uint16_t node_id) {
  using Out = kivo::Result<std::uint16_t, ClientError>;
  auto locking = self.state_.lock();
  auto state = co_await std::move(locking);

  auto frame = KIVO_CO_TRY(
      compact_request(proto::msg::kPub, state->session_id, node_id,
                      proto::PubReqBody{proto::kBodyVersion, state->take_request_id(), resource_id, kPubStreamParam}));
  auto request = self.actor_.request_frame(std::move(frame));
  auto replied = co_await std::move(request);
  const auto reply = KIVO_CO_TRY(std::move(replied));
  const std::uint16_t id = KIVO_CO_TRY(stream_id_of<proto::PubRespBody>(reply, proto::msg::kPubResp, "PUB"));

  // Nothing is ever dispatched to a publish stream: its channel only fills
  // the entry's sender slot.
  auto placeholder = rt::broadcast::channel<SharedBytes>(1);
  // The placeholder channel ends with this function, so the weak sender kept here has nothing left
  // to upgrade to. The resource id is stored as 0, not as the one published.
  state->open_stream(id, StreamEntry{placeholder.first.downgrade(), 1, 0, node_id, StreamKind::Publish});
  KIVO_DEBUG(log_target::kStreamManager, "Publishing to {} (resource_id={}, stream_id={})", path, resource_id, id);
  co_return Out(id);
}

rt::Task<StreamManager::Done> StreamManager::send_on(StreamManager self, std::uint16_t stream_id,
                                                     std::vector<std::uint8_t> data) {
  std::uint16_t node_id = 0;
  std::uint32_t session_id = 0;
  {
    // The lock covers only the lookup and is released before anything is encoded or sent, so a
    // slow send does not hold up subscribing or cancelling. A cancel may therefore come in
    // between, and the frames still go to the node found here.
    auto locking = self.state_.lock();
    auto state = co_await std::move(locking);
    // A cancelled stream is still found: its frames go to its node.
    if (auto it = state->streams.find(stream_id); it != state->streams.end()) {
      node_id = it->second.node_id;
    } else if (const CancelledStream* gone = state->find_cancelled(stream_id)) {
      node_id = gone->node_id;
    } else {
      co_return Done(kivo::err(protocol_text(fmt::format("Stream {} not found", stream_id))));
    }
    session_id = state->session_id;
  }
  // Taken once per message: all its fragments must carry the same timestamp, because the receiving
  // side groups them by stream id and timestamp.
  const std::uint64_t timestamp = time_sync::wall_clock_us();

  // Data of exactly this size still goes as one frame; one byte more is split.
  if (data.size() <= kMaxSingleFrameData) {
    proto::WireFrame frame(proto::WireHeader::make(proto::msg::kStreamData, session_id, 0, node_id));
    const auto header = data_header(stream_id, timestamp);
    if (auto set = frame.set_payload(header); !set) {
      co_return Done(
          kivo::err(protocol_text(fmt::format("Set payload failed: {}", kivo_core::debug_name(set.error())))));
    }
    if (auto appended = frame.append(data); !appended) {
      co_return Done(
          kivo::err(protocol_text(fmt::format("Append payload failed: {}", kivo_core::debug_name(appended.error())))));
    }
    // Drawn after the payload is in place, so a failure in those steps uses up no sequence number.
    frame.header.seq = self.actor_.next_seq();
    std::vector<std::uint8_t> encoded(proto::kMaxFrameLen, 0);
    auto written = frame.encode(encoded);
    if (!written) {
      co_return Done(
          kivo::err(protocol_text(fmt::format("Encode failed: {}", kivo_core::debug_name(written.error())))));
    }
    encoded.resize(*written);
    auto sending = self.actor_.send_frame(std::make_shared<const std::vector<std::uint8_t>>(std::move(encoded)));
    auto sent = co_await std::move(sending);
    co_return sent;
  }

  const std::uint32_t first_seq = self.actor_.next_seq();
  auto fragments = fragment_message(session_id, node_id, stream_id, timestamp, first_seq, data);
  if (!fragments) {
    co_return Done(kivo::err(protocol_text(fmt::format("Fragmentation failed: {}", to_string(fragments.error())))));
  }
  KIVO_DEBUG(log_target::kStreamManager, "Sending {} fragments for stream_id={}, data_len={}", fragments->size(),
             stream_id, data.size());
  // Sent one after another in index order. The first failure ends the send with its error;
  // fragments already handed over are not taken back.
  for (auto& bytes : *fragments) {
    auto sending = self.actor_.send_frame(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    auto sent = co_await std::move(sending);
    KIVO_CO_TRY(std::move(sent));
  }
  co_return Done(kivo::Unit{});
}

// The caller passes in the lock it holds, and this coroutine keeps it until it ends, including the
// wait for the device. No other operation can change the stream in the meantime.
rt::Task<StreamManager::Done> StreamManager::cancel(StreamManager self, Guard state, std::uint16_t stream_id) {
  auto it = state->streams.find(stream_id);
  if (it == state->streams.end()) {  // unknown, or cancelled before
    KIVO_DEBUG(log_target::kStreamManager, "Stream {} not active, skip cancel", stream_id);
    co_return Done(kivo::Unit{});
  }
  // Other users remain, so the device is not told. With a count of 3, two cancels only lower it
  // and the third sends the CANCEL.
  if (it->second.ref_count > 1) {
    --it->second.ref_count;
    KIVO_DEBUG(log_target::kStreamManager, "Stream {} ref_count decreased to {}, skip cancel", stream_id,
               it->second.ref_count);
    co_return Done(kivo::Unit{});
  }

  auto frame =
      KIVO_CO_TRY(compact_request(proto::msg::kCancel, state->session_id, it->second.node_id,
                                  proto::CancelReqBody{proto::kBodyVersion, state->take_request_id(), stream_id}));
  auto request = self.actor_.request_frame(std::move(frame));
  auto replied = co_await std::move(request);
  // A failed request, like an answer of the wrong type, returns before anything is removed. The
  // entry stays with its single reference, so a later cancel can try again.
  const auto reply = KIVO_CO_TRY(std::move(replied));
  if (reply.header.msg_type != proto::msg::kCancelResp) {
    co_return Done(kivo::err(protocol_text(fmt::format("Unexpected response type: 0x{:02X}", reply.header.msg_type))));
  }
  const auto prefix = KIVO_CO_TRY(proto::parse_response_status(reply.payload()).map_err(codec_error));
  // A refusal is only logged, and the removal below goes ahead: the local user is gone either way,
  // and the call still reports success.
  if (prefix.status != 0) {
    const auto status = kivo_core::status_from_u16(prefix.status);
    if (device_already_ended(status)) {
      KIVO_DEBUG(log_target::kStreamManager, "Cancel stream {}: the device had already ended it (status_code={}: {})",
                 stream_id, prefix.status, kivo_core::to_string(status));
    } else {
      KIVO_WARN(log_target::kStreamManager, "Cancel stream {} failed: status_code={}", stream_id, prefix.status);
    }
  }

  // The dispatcher goes whatever the device said; a gone actor has none left.
  auto unregistering = state->actor_tx.send(ActorCommand{message::command::UnregisterStream{stream_id}});
  auto unregistered = co_await std::move(unregistering);
  (void)unregistered;

  // The lock is still held: `it` is valid. Only the id and node stay; the
  // channel goes with the entry.
  const std::uint16_t node_id = it->second.node_id;
  // Erasing invalidates `it`, which is why the node was copied first. The record made next lets
  // send_on() still find the node for this id.
  state->streams.erase(it);
  state->note_cancelled(stream_id, node_id);
  KIVO_DEBUG(log_target::kStreamManager, "Cancelled stream {}", stream_id);
  co_return Done(kivo::Unit{});
}

// The caller must hold the state lock; the returned ids are a copy that stays usable after it is
// released.
std::vector<std::uint16_t> StreamManager::active_stream_ids(const StreamState& state) {
  std::vector<std::uint16_t> ids;
  for (const auto& [id, entry] : state.streams) ids.push_back(id);
  return ids;
}

rt::Task<void> StreamManager::cancel_all_on(StreamManager self) {
  std::vector<std::uint16_t> ids;
  {
    auto locking = self.state_.lock();
    auto state = co_await std::move(locking);
    // The ids are copied because each cancel() consumes a lock of its own and may erase from the
    // map, which would upset a loop over it. Streams opened after this point are not included, and
    // an id that has gone by its turn is simply skipped by cancel().
    ids = active_stream_ids(*state);
  }
  if (!ids.empty()) KIVO_DEBUG(log_target::kStreamManager, "Cancelling {} active streams", ids.size());
  for (const std::uint16_t id : ids) {
    auto locking = self.state_.lock();
    auto state = co_await std::move(locking);
    auto cancelling = cancel(self, std::move(state), id);
    auto done = co_await std::move(cancelling);
    // Logged and passed over, so that one failure does not keep the remaining streams from being
    // cancelled.
    if (!done) KIVO_WARN(log_target::kStreamManager, "Failed to cancel stream {}: {}", id, done.error());
  }
}

// Handles queued ids one at a time, each under a fresh lock, and waits for the device's answer
// before taking the next. The queue lets code that cannot wait for a cancel leave it to this task.
rt::Task<void> StreamManager::stream_cancel_task(CancelReceiver rx, StreamManager manager) {
  for (;;) {
    auto receiving = rx.recv();
    auto next = co_await std::move(receiving);
    // Nothing more can arrive once every sender is gone and the queue is empty, so the task ends
    // and releases its copy of the manager.
    if (!next) co_return;
    const std::uint16_t id = *next;
    auto locking = manager.state_.lock();
    auto state = co_await std::move(locking);
    auto cancelling = cancel(manager, std::move(state), id);
    auto done = co_await std::move(cancelling);
    if (!done) KIVO_WARN(log_target::kStream, "Failed to cancel stream {}: {}", id, done.error());
  }
}

}  // namespace kivo_client::stream
