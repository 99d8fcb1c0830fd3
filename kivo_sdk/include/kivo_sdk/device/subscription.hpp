// A device handle's untyped subscription of one topic, holding one reference
// at the subscription hub: it delivers the raw payload bytes. Closing it, or
// dropping it while open, gives its reference back exactly once. (The typed
// handle is the hub's Subscription<T>.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kivo_client/stream/payload.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_sdk::device {

class UntypedSubscription {
 public:
  UntypedSubscription(std::string topic, std::string sn, std::shared_ptr<hub::SubscriptionHub> hub,
                      hub::HubSubscription sub);
  UntypedSubscription(UntypedSubscription&& other) noexcept;
  UntypedSubscription& operator=(UntypedSubscription&&) = delete;
  UntypedSubscription(const UntypedSubscription&) = delete;
  UntypedSubscription& operator=(const UntypedSubscription&) = delete;
  ~UntypedSubscription();

  // The next payload without waiting, or NoData, Lagged(n), Disconnected.
  kivo::Result<kivo_client::stream::SharedBytes, kivo_client::ClientError> try_recv();
  kivo_client::stream::StreamReceiver& receiver() noexcept { return sub_.receiver; }

  // Releases the hub reference; later calls release nothing.
  void close();
  bool is_closed() const noexcept { return closed_.load(); }

  const std::string& topic() const noexcept { return topic_; }
  const std::string& serial_number() const noexcept { return sn_; }
  std::uint16_t stream_id() const noexcept { return sub_.stream_id; }

 private:
  std::string topic_;
  std::string sn_;
  std::shared_ptr<hub::SubscriptionHub> hub_;
  hub::HubSubscription sub_;
  std::atomic<bool> closed_{false};
};

}  // namespace kivo_sdk::device
