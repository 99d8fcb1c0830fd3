// The reader's side of a device stream: the receiver of the stream's
// broadcast channel and the link's cancel queue, and the raw stream handle
// that a subscription hands out. Dropping a stream queues its stream id on the
// cancel queue of the back-end that opened it; that back-end's cancel worker
// turns the id into a cancel. Log target "kivo_client::stream".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/link_end.hpp"
#include "kivo_client/shared_bytes.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::stream {

using ::kivo_client::SharedBytes;

// One subscriber's end of a stream's broadcast channel (1024 messages):
// try_recv() gives a message, Empty, Closed or Lagged(n); recv() waits.
using StreamReceiver = kivo::rt::broadcast::Receiver<SharedBytes>;
using StreamSender = kivo::rt::broadcast::Sender<SharedBytes>;
using StreamWeakSender = kivo::rt::broadcast::WeakSender<SharedBytes>;

// The per-connection queue of stream ids waiting to be cancelled.
using CancelSender = kivo::rt::mpsc::Sender<std::uint16_t>;
using CancelReceiver = kivo::rt::mpsc::Receiver<std::uint16_t>;
inline constexpr std::size_t kCancelQueueCapacity = 256;

// The next message of a receiver without waiting: NoData when none is
// pending, Disconnected once the link closed the channel and nothing is
// left, Lagged(n) (with a warning) when the link overwrote n messages this
// receiver had not read; the receiver then stands at the oldest one held.
kivo::Result<SharedBytes, ClientError> try_next_message(StreamReceiver& receiver);

// The same for a waiting receive that ended in an error: Disconnected, or
// Lagged(n) with the warning.
ClientError receive_error(const kivo::rt::broadcast::RecvError& error);

// Waits for the next message of a receiver: the shared payload,
// Disconnected or Lagged(n). Dropping it before it completes consumes
// nothing. Borrows the receiver.
class NextMessage {
 public:
  using Output = kivo::Result<SharedBytes, ClientError>;
  explicit NextMessage(StreamReceiver& receiver) : inner_(receiver.recv()) {}

  std::optional<Output> poll(kivo::rt::Context& cx) {
    auto got = inner_.poll(cx);
    if (!got) return std::nullopt;
    if (!got->ok()) return Output(kivo::err(receive_error(got->error())));
    return Output(std::move(*got).value());
  }

 private:
  StreamReceiver::Recv inner_;
};

// Queues the cancel of a stream that is going away. On a thread inside a
// runtime (worker, blocking wait, entered runtime) it starts
// stream_cancel_task there and returns at once; elsewhere it sends on the
// calling thread, waiting while the queue is full. Never fails: a queue
// whose link is gone costs one log line.
void cancel_on_drop(const CancelSender& cancel_tx, std::uint16_t stream_id);

// Waits for room on the queue and queues the id.
kivo::rt::Task<void> stream_cancel_task(CancelSender cancel_tx, std::uint16_t stream_id);

// One user of a device stream, what every stream object holds of it: its
// own receiver, a sending handle of the link's cancel queue and the stream id
// (shared by the streams of one resource; the link counts its users).
// Destroying it cancels this use (cancel_on_drop); a moved-from one cancels
// nothing.
class StreamUser {
 public:
  StreamUser(StreamReceiver receiver, CancelSender cancel_tx, std::uint16_t stream_id);
  StreamUser(StreamUser&& o) noexcept;
  StreamUser& operator=(StreamUser&&) = delete;
  StreamUser(const StreamUser&) = delete;
  StreamUser& operator=(const StreamUser&) = delete;
  ~StreamUser();

  StreamReceiver& receiver() noexcept { return receiver_; }
  const StreamReceiver& receiver() const noexcept { return receiver_; }
  std::uint16_t stream_id() const noexcept { return stream_id_; }

 private:
  // Declared in this order so that the receiver goes before the sender.
  std::optional<CancelSender> cancel_tx_;  // empty once moved from
  StreamReceiver receiver_;
  std::uint16_t stream_id_;
};

// The undecoded messages of one device resource.
class RawStream {
 public:
  // `device` keeps whatever opened the stream alive while the stream exists;
  // `link_end` is where the link that carries the stream records why it
  // ended.
  RawStream(std::shared_ptr<const void> device, std::string path, StreamReceiver receiver, CancelSender cancel_tx,
            std::uint16_t stream_id, SharedLinkEnd link_end = nullptr);
  RawStream(RawStream&& o) noexcept = default;
  RawStream& operator=(RawStream&&) = delete;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  // Queues the stream id for cancelling (cancel_on_drop).
  ~RawStream() = default;

  // Waits for the next message: its shared payload, Disconnected or
  // Lagged(n). One reader at a time; borrows the stream.
  NextMessage recv() { return NextMessage(user_.receiver()); }

  StreamReceiver& receiver() noexcept { return user_.receiver(); }
  const StreamReceiver& receiver() const noexcept { return user_.receiver(); }
  std::uint16_t stream_id() const noexcept { return user_.stream_id(); }
  const std::string& path() const noexcept { return path_; }
  // Why the link of the stream ended; none while it lasts (or when nobody
  // said). A receiver that finds the stream closed reports this.
  std::optional<DisconnectReason> end_reason() const noexcept { return link_end_ ? link_end_->reason() : std::nullopt; }

 private:
  std::shared_ptr<const void> device_;
  std::string path_;
  SharedLinkEnd link_end_;
  StreamUser user_;  // destroyed first: the cancel goes out while the device is held
};

}  // namespace kivo_client::stream
