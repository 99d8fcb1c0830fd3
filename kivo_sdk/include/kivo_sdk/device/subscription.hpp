// A device handle's subscriptions of one topic, holding one reference at the
// subscription hub: the untyped form delivers the raw payload bytes, the
// typed form decodes them as T by the topic's data format. Closing one, or
// dropping it while open, gives its reference back exactly once.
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

template <class T>
class Subscription {
 public:
  Subscription(UntypedSubscription inner, kivo_client::stream::DataFormat format)
      : inner_(std::move(inner)), format_(format) {}

  // The next message decoded as T without waiting, or NoData, Lagged(n),
  // Disconnected or DeserializeError; the subscription stays usable.
  kivo::Result<T, kivo_client::ClientError> try_recv() {
    auto got = KIVO_TRY(inner_.try_recv());
    return kivo_client::stream::decode_payload<T>(*got, format_);
  }

  void close() { inner_.close(); }
  bool is_closed() const noexcept { return inner_.is_closed(); }
  const std::string& topic() const noexcept { return inner_.topic(); }
  kivo_client::stream::DataFormat data_format() const noexcept { return format_; }
  UntypedSubscription& untyped() noexcept { return inner_; }

 private:
  UntypedSubscription inner_;
  kivo_client::stream::DataFormat format_;
};

}  // namespace kivo_sdk::device
