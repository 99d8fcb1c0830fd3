/*
 * Owns one untyped hub subscription, hands out its pending messages, and releases it to the hub
 * once, on close or destruction.
 */
#include "kivo_sdk/device/subscription.hpp"

namespace kivo_sdk::device {

UntypedSubscription::UntypedSubscription(std::string topic, std::string sn, std::shared_ptr<hub::SubscriptionHub> hub,
                                         hub::HubSubscription sub)
    : topic_(std::move(topic)), sn_(std::move(sn)), hub_(std::move(hub)), sub_(std::move(sub)) {}

// The source is marked closed in the same step that copies its state, so its destructor does not
// release what now belongs to the new object. Moving from a closed subscription gives a closed
// one.
UntypedSubscription::UntypedSubscription(UntypedSubscription&& other) noexcept
    : topic_(std::move(other.topic_)),
      sn_(std::move(other.sn_)),
      hub_(std::move(other.hub_)),
      sub_(std::move(other.sub_)),
      closed_(other.closed_.exchange(true)) {}

UntypedSubscription::~UntypedSubscription() { close(); }

kivo::Result<kivo_client::stream::SharedBytes, kivo_client::ClientError> UntypedSubscription::try_recv() {
  if (closed_.load()) return kivo::err(kivo_client::ClientError::Disconnected{});
  // The device has been unregistered: whatever is still pending is stale.
  if (sub_.disconnected && sub_.disconnected->load()) return kivo::err(kivo_client::ClientError::Disconnected{});
  return kivo_client::stream::try_next_message(sub_.receiver);
}

void UntypedSubscription::close() {
  // The exchange lets just one caller through, so an explicit close followed by the destructor
  // releases once.
  if (closed_.exchange(true)) return;
  if (hub_) hub_->release(sn_, topic_, sub_.kind);
}

}  // namespace kivo_sdk::device
