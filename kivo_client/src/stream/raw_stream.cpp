/*
 * Maps the outcomes of a broadcast receiver to client errors, and announces the end of a stream by
 * sending its id on a cancel channel. Destroying a StreamUser that still holds its sender starts
 * the cancel, through a spawned task when a runtime is current and through a blocking send
 * otherwise. RawStream gets this behaviour from the StreamUser it holds.
 */
#include "kivo_client/stream/stream.hpp"

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client::stream {
namespace {
namespace rt = kivo::rt;

ClientError lagged(std::uint64_t skipped) {
  KIVO_WARN(log_target::kStream, "Stream receiver lagged by {} messages", skipped);
  return ClientError::Lagged{skipped};
}
}  // namespace

kivo::Result<SharedBytes, ClientError> try_next_message(StreamReceiver& receiver) {
  auto got = receiver.try_recv();
  if (got.ok()) return std::move(got).value();
  switch (got.error().kind) {
    case rt::broadcast::TryRecvError::Kind::Empty: return kivo::err(ClientError::NoData{});
    case rt::broadcast::TryRecvError::Kind::Closed: return kivo::err(ClientError::Disconnected{});
    // Leaves the switch because this error carries the skipped count, which lagged() logs and
    // hands to the caller.
    case rt::broadcast::TryRecvError::Kind::Lagged: break;
  }
  return kivo::err(lagged(got.error().skipped));
}

ClientError receive_error(const rt::broadcast::RecvError& error) {
  if (error.is_lagged()) return lagged(error.skipped);
  return ClientError::Disconnected{};
}

void cancel_on_drop(const CancelSender& cancel_tx, std::uint16_t stream_id) {
  // The spawned task can outlive the caller's sender, which belongs to an object being destroyed,
  // so it gets a copy of its own.
  CancelSender tx = cancel_tx;
  if (auto here = rt::Handle::try_current()) {
    here->spawn(stream_cancel_task(std::move(tx), stream_id));
    return;
  }
  if (!tx.blocking_send(stream_id)) {
    KIVO_DEBUG(log_target::kStream, "Failed to send cancel for stream {} (no async context): {}", stream_id,
               "channel closed");
  }
}

rt::Task<void> stream_cancel_task(CancelSender cancel_tx, std::uint16_t stream_id) {
  auto sending = cancel_tx.send(stream_id);
  auto sent = co_await std::move(sending);
  if (!sent) KIVO_WARN(log_target::kStream, "Failed to send cancel for stream {}: {}", stream_id, "channel closed");
}

StreamUser::StreamUser(StreamReceiver receiver, CancelSender cancel_tx, std::uint16_t stream_id)
    : cancel_tx_(std::move(cancel_tx)), receiver_(std::move(receiver)), stream_id_(stream_id) {}

StreamUser::StreamUser(StreamUser&& o) noexcept
    : cancel_tx_(std::move(o.cancel_tx_)), receiver_(std::move(o.receiver_)), stream_id_(o.stream_id_) {
  // Empties the source so that its destructor sends nothing; otherwise the id would be cancelled
  // while the new owner still reads the stream.
  o.cancel_tx_.reset();
}

StreamUser::~StreamUser() {
  if (cancel_tx_) cancel_on_drop(*cancel_tx_, stream_id_);
}

RawStream::RawStream(std::shared_ptr<const void> device, std::string path, StreamReceiver receiver,
                     CancelSender cancel_tx, std::uint16_t stream_id, SharedLinkEnd link_end)
    : device_(std::move(device)),
      path_(std::move(path)),
      link_end_(std::move(link_end)),
      user_(std::move(receiver), std::move(cancel_tx), stream_id) {}

}  // namespace kivo_client::stream
