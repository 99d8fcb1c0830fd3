#include "kivo_client/stream/stream.hpp"

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client::stream {
namespace {
constexpr std::string_view kTarget = "kivo_client::stream";
namespace rt = kivo::rt;
}  // namespace

RawStream::RawStream(std::shared_ptr<const void> device, std::string path, StreamReceiver receiver,
                     CancelSender cancel_tx, std::uint16_t stream_id, SharedLinkEnd link_end)
    : device_(std::move(device)),
      path_(std::move(path)),
      receiver_(std::move(receiver)),
      cancel_tx_(std::move(cancel_tx)),
      stream_id_(stream_id),
      link_end_(std::move(link_end)) {}

RawStream::RawStream(RawStream&& o) noexcept
    : device_(std::move(o.device_)),
      path_(std::move(o.path_)),
      receiver_(std::move(o.receiver_)),
      cancel_tx_(std::move(o.cancel_tx_)),
      stream_id_(o.stream_id_),
      link_end_(std::move(o.link_end_)) {
  o.cancel_tx_.reset();
}

RawStream::~RawStream() {
  if (!cancel_tx_) return;
  CancelSender tx = *cancel_tx_;
  if (auto here = rt::Handle::try_current()) {
    here->spawn(cancel_task(std::move(tx), stream_id_));
    return;
  }
  if (!tx.blocking_send(stream_id_)) {
    KIVO_DEBUG(kTarget, "Failed to send cancel for stream {} (no async context): {}", stream_id_, "channel closed");
  }
}

rt::Task<void> RawStream::cancel_task(CancelSender cancel_tx, std::uint16_t stream_id) {
  auto sending = cancel_tx.send(stream_id);
  auto sent = co_await std::move(sending);
  if (!sent) KIVO_WARN(kTarget, "Failed to send cancel for stream {}: {}", stream_id, "channel closed");
}

}  // namespace kivo_client::stream
