// The receiving side of a device stream and the raw stream handle that a
// subscription hands out. Dropping a RawStream queues its stream id on the
// cancel queue of the back-end that opened it; that back-end's cancel worker
// turns the id into a cancel. Log target "kivo_client::stream".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo_client/message/actor.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::stream {

using message::SharedBytes;

// One subscriber's end of a stream's broadcast channel (1024 messages):
// try_recv() gives a message, Empty, Closed or Lagged(n); recv() waits.
using StreamReceiver = kivo::rt::broadcast::Receiver<SharedBytes>;
using StreamSender = kivo::rt::broadcast::Sender<SharedBytes>;
using StreamWeakSender = kivo::rt::broadcast::WeakSender<SharedBytes>;

// The per-connection queue of stream ids waiting to be cancelled.
using CancelSender = kivo::rt::mpsc::Sender<std::uint16_t>;
using CancelReceiver = kivo::rt::mpsc::Receiver<std::uint16_t>;
inline constexpr std::size_t kCancelQueueCapacity = 256;

class RawStream {
 public:
  // `device` keeps whatever opened the stream alive while the stream exists;
  // `link_end` is where the link that carries the stream records why it
  // ended.
  RawStream(std::shared_ptr<const void> device, std::string path, StreamReceiver receiver, CancelSender cancel_tx,
            std::uint16_t stream_id, SharedLinkEnd link_end = nullptr);
  RawStream(RawStream&& o) noexcept;
  RawStream& operator=(RawStream&&) = delete;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  // Queues the stream id for cancelling: spawned on the runtime of the
  // dropping thread when it has one, otherwise a blocking send.
  ~RawStream();

  StreamReceiver& receiver() noexcept { return receiver_; }
  std::uint16_t stream_id() const noexcept { return stream_id_; }
  const std::string& path() const noexcept { return path_; }
  // Why the link of the stream ended; none while it lasts (or when nobody
  // said). A receiver that finds the stream closed reports this.
  std::optional<DisconnectReason> end_reason() const noexcept {
    return link_end_ ? link_end_->reason() : std::nullopt;
  }

  // Waits for room on the queue and queues the id.
  static kivo::rt::Task<void> cancel_task(CancelSender cancel_tx, std::uint16_t stream_id);

 private:
  std::shared_ptr<const void> device_;
  std::string path_;
  StreamReceiver receiver_;
  std::optional<CancelSender> cancel_tx_;  // empty once moved from
  std::uint16_t stream_id_;
  SharedLinkEnd link_end_;
};

}  // namespace kivo_client::stream
