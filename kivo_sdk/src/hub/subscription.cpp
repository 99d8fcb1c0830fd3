/*
 * Gives one subscriber its end of a hub channel and hands its reference back to the hub. A guard
 * holds device, topic and kind and releases them once; the subscription reads messages through its
 * receiver. The three ways to read, at once, as a coroutine or by polling, share one pattern:
 * check the guard, take a message, and on a lag record the loss and read on. The guard's own close
 * comes back as `StreamClosed`, the end of the channel or device as `Disconnected`.
 */
#include "kivo_sdk/hub/subscription.hpp"

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::hub {

ReleaseGuard::ReleaseGuard(std::string topic, std::string device, std::shared_ptr<SubscriptionHub> hub,
                           std::shared_ptr<const std::atomic<bool>> disconnected, SubscriptionKind kind)
    : topic_(std::move(topic)),
      device_(std::move(device)),
      hub_(std::move(hub)),
      disconnected_(std::move(disconnected)),
      kind_(kind) {}

// The source is marked closed, so the duty to release moves with the guard and the hub's count
// drops once, not twice.
ReleaseGuard::ReleaseGuard(ReleaseGuard&& o) noexcept
    : topic_(std::move(o.topic_)),
      device_(std::move(o.device_)),
      hub_(std::move(o.hub_)),
      disconnected_(std::move(o.disconnected_)),
      kind_(o.kind_),
      closed_(std::exchange(o.closed_, true)) {}

// May be called repeatedly: only the first call reaches the hub, because a second release would
// take away another subscriber's reference.
void ReleaseGuard::close() {
  if (closed_) return;
  if (hub_) hub_->release(device_, topic_, kind_);
  closed_ = true;
}

RawSubscription::RawSubscription(HubSubscription parts, std::string topic, std::string device,
                                 std::shared_ptr<SubscriptionHub> hub, std::uint8_t data_format)
    : receiver_(std::move(parts.receiver)),
      guard_(std::move(topic), std::move(device), std::move(hub), std::move(parts.disconnected), parts.kind),
      stream_id_(parts.stream_id),
      data_format_(data_format) {}

void RawSubscription::lagged(std::uint64_t n) const {
  stream_stats::record_lagged_messages(guard_.device(), guard_.topic(), n);
  KIVO_WARN(kSubscriptionLogTarget, "Subscription for '{}' lagged {} messages", guard_.topic(), n);
}

// Never waits: with nothing queued it returns `NoData`. Closing is tested before disconnection, so
// a subscriber that closed itself sees `StreamClosed` even when its device is gone too.
kivo::Result<kivo_client::stream::SharedBytes, SdkError> RawSubscription::try_recv_raw() {
  using Kind = kivo::rt::broadcast::TryRecvError::Kind;
  if (guard_.closed()) return kivo::err(SdkError::StreamClosed{});
  if (guard_.disconnected()) return kivo::err(SdkError::Disconnected{});
  for (;;) {
    auto got = receiver_.try_recv();
    if (got.ok()) return std::move(got).value();
    const auto e = got.error();
    switch (e.kind) {
      case Kind::Empty: return kivo::err(SdkError::NoData{});
      case Kind::Closed: return kivo::err(SdkError::Disconnected{});
      // A lag isn't an end. If 3 messages were overwritten, 3 are recorded and the loop tries
      // again for the next one still held.
      case Kind::Lagged: lagged(e.skipped); break;
    }
  }
}

// The guard is checked once, before the wait. The coroutine uses this object throughout, so the
// subscription must outlive the task.
kivo::rt::Task<kivo::Result<kivo_client::stream::SharedBytes, SdkError>> RawSubscription::recv_raw() {
  if (guard_.closed()) co_return kivo::err(SdkError::StreamClosed{});
  if (guard_.disconnected()) co_return kivo::err(SdkError::Disconnected{});
  for (;;) {
    auto next = receiver_.recv();
    auto got = co_await next;
    if (got.ok()) co_return std::move(got).value();
    const auto e = got.error();
    if (e.is_closed()) co_return kivo::err(SdkError::Disconnected{});
    lagged(e.skipped);
  }
}

std::optional<RawSubscription::NextRaw::Output> RawSubscription::NextRaw::poll(kivo::rt::Context& cx) {
  // Only the first poll checks the guard and starts the receive. Later polls go on with the same
  // wait, which must survive between them.
  if (!wait_) {
    if (sub_->guard_.closed()) return Output(kivo::err(SdkError::StreamClosed{}));
    if (sub_->guard_.disconnected()) return Output(kivo::err(SdkError::Disconnected{}));
    wait_.emplace(sub_->receiver_.recv());
  }
  for (;;) {
    auto got = wait_->poll(cx);
    if (!got) return std::nullopt;
    if (got->ok()) return Output(std::move(*got).value());
    const auto e = got->error();
    if (e.is_closed()) return Output(kivo::err(SdkError::Disconnected{}));
    sub_->lagged(e.skipped);
    // Clears the finished wait before `recv()` is called again; `emplace` alone would evaluate its
    // argument while the old wait still existed. The loop then polls the new one at once, as
    // returning without a poll would leave nothing to wake the task.
    wait_.reset();
    wait_.emplace(sub_->receiver_.recv());
  }
}

// A closed or moved-from subscription has nothing to control and gets `StreamClosed`. The hub
// applies the rate to the root stream, so other subscribers of that stream are affected too.
kivo::Result<std::uint16_t, SdkError> RawSubscription::set_rate(std::uint16_t hz) {
  if (guard_.closed() || !guard_.hub()) return kivo::err(SdkError::StreamClosed{});
  return guard_.hub()->set_stream_rate(guard_.device(), guard_.topic(), hz);
}

SdkError deserialize_error(std::string_view type_name, const kivo_core::codec::PayloadError& e) {
  using kivo_core::codec::DataFormat;
  switch (e.codec) {
    case DataFormat::Postcard:
      return SdkError::DeserializeError{fmt::format("Failed to deserialize {}: {}", type_name, e.text)};
    case DataFormat::Json:
      return SdkError::DeserializeError{fmt::format("Failed to deserialize {} from JSON: {}", type_name, e.text)};
    default: break;
  }
  // Reached for formats other than Postcard and JSON; the wording assumes plain little-endian
  // bytes.
  return SdkError::DeserializeError{fmt::format("Failed to deserialize {} from LE bytes: {}", type_name, e.text)};
}

}  // namespace kivo_sdk::hub
