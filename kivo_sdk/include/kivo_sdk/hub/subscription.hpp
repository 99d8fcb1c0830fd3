// The typed subscription handle: one receiver of a hub subscription's
// broadcast channel and one hub reference, whatever stands behind it (a real
// device stream, a virtual or a global resource). It decodes each shared
// payload in place by the resource's data format, reports lag (as a warning
// and in the stream statistics, never as an error), disconnection and
// closure, and gives its reference back exactly once when closed or dropped.
// One owner at a time; SubscriptionSource hands its messages on as a
// MessageSource. Log target "kivo_sdk::subscription".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/message_source.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::hub {

inline constexpr std::string_view kSubscriptionLogTarget = log_target::kSubscriptionTarget;

// Gives one hub reference back, to the table of the kind that was
// subscribed, on close() or when dropped; later calls give back nothing.
class ReleaseGuard {
 public:
  ReleaseGuard(std::string topic, std::string device, std::shared_ptr<SubscriptionHub> hub,
               std::shared_ptr<const std::atomic<bool>> disconnected, SubscriptionKind kind);
  ReleaseGuard(ReleaseGuard&& o) noexcept;
  ReleaseGuard& operator=(ReleaseGuard&&) = delete;
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() { close(); }

  void close();
  bool closed() const noexcept { return closed_; }
  // The device has been unregistered.
  bool disconnected() const noexcept { return disconnected_ && disconnected_->load(); }
  const std::string& topic() const noexcept { return topic_; }
  const std::string& device() const noexcept { return device_; }
  const std::shared_ptr<SubscriptionHub>& hub() const noexcept { return hub_; }

 private:
  std::string topic_;
  std::string device_;
  std::shared_ptr<SubscriptionHub> hub_;
  std::shared_ptr<const std::atomic<bool>> disconnected_;
  SubscriptionKind kind_;
  bool closed_ = false;
};

// The part of a handle that does not depend on its payload type.
class RawSubscription {
 public:
  RawSubscription(HubSubscription parts, std::string topic, std::string device, std::shared_ptr<SubscriptionHub> hub,
                  std::uint8_t data_format);
  RawSubscription(RawSubscription&&) noexcept = default;

  // The next shared payload without waiting: StreamClosed, Disconnected or
  // NoData otherwise; a lag is recorded and skipped.
  kivo::Result<kivo_client::stream::SharedBytes, SdkError> try_recv_raw();
  // The same, waiting; never NoData. Borrows the handle.
  kivo::rt::Task<kivo::Result<kivo_client::stream::SharedBytes, SdkError>> recv_raw();

  // recv_raw as a future that select can wait on: the closed and
  // disconnected tests at its first poll only, then the broadcast wait, each
  // lag recorded, warned and waited past within the same poll. Dropping it
  // while it waits consumes nothing. Borrows the handle.
  class NextRaw {
   public:
    using Output = kivo::Result<kivo_client::stream::SharedBytes, SdkError>;
    explicit NextRaw(RawSubscription& sub) : sub_(&sub) {}
    std::optional<Output> poll(kivo::rt::Context& cx);

   private:
    RawSubscription* sub_;
    std::optional<kivo_client::stream::StreamReceiver::Recv> wait_;
  };
  NextRaw next_raw() { return NextRaw(*this); }
  // The rate of the stream behind the topic (StreamClosed once closed).
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz);
  void close() { guard_.close(); }

  std::uint16_t stream_id() const noexcept { return stream_id_; }
  std::uint8_t data_format() const noexcept { return data_format_; }
  const std::string& topic() const noexcept { return guard_.topic(); }
  const std::string& device() const noexcept { return guard_.device(); }

 private:
  void lagged(std::uint64_t n) const;

  // The receiver goes first, so the handle no longer counts as a receiver
  // when the guard releases.
  kivo_client::stream::StreamReceiver receiver_;
  ReleaseGuard guard_;
  std::uint16_t stream_id_;
  std::uint8_t data_format_;
};

// The text of a payload that does not decode as the type named `type_name`.
SdkError deserialize_error(std::string_view type_name, const kivo_core::codec::PayloadError& e);

template <class T>
class Subscription {
 public:
  static Subscription from_parts(HubSubscription parts, std::string topic, std::string device,
                                 std::shared_ptr<SubscriptionHub> hub, std::uint8_t data_format) {
    return Subscription(
        RawSubscription(std::move(parts), std::move(topic), std::move(device), std::move(hub), data_format));
  }

  // 0 postcard, 1 JSON, any other value the little-endian layout.
  static kivo::Result<T, SdkError> decode(std::span<const std::uint8_t> payload, std::uint8_t data_format) {
    return KIVO_TRY(
        kivo_core::codec::decode_by_format<T>(static_cast<kivo_core::codec::DataFormat>(data_format), payload)
            .map_err([](const auto& e) { return deserialize_error(kivo_core::codec::full_type_name<T>(), e); }));
  }

  kivo::Result<T, SdkError> try_recv() {
    auto raw = KIVO_TRY(raw_.try_recv_raw());
    return decode(*raw, raw_.data_format());
  }
  // Borrows the handle until it completes.
  kivo::rt::Task<kivo::Result<T, SdkError>> recv() {
    auto receiving = raw_.recv_raw();
    auto received = co_await std::move(receiving);
    const auto raw = KIVO_CO_TRY(std::move(received));
    co_return decode(*raw, raw_.data_format());
  }
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) { return raw_.set_rate(hz); }
  void close() { raw_.close(); }
  // The untyped handle, for holders that decode the payloads themselves.
  RawSubscription into_raw() && { return std::move(raw_); }

  std::uint16_t stream_id() const noexcept { return raw_.stream_id(); }
  std::uint8_t data_format() const noexcept { return raw_.data_format(); }
  const std::string& topic() const noexcept { return raw_.topic(); }

 private:
  explicit Subscription(RawSubscription raw) : raw_(std::move(raw)) {}
  RawSubscription raw_;
};

// The messages of a hub subscription, decoded by its data format.
template <class T>
class SubscriptionSource final : public MessageSource<T> {
 public:
  explicit SubscriptionSource(Subscription<T> sub) : format_(sub.data_format()), raw_(std::move(sub).into_raw()) {}
  typename MessageSource<T>::Next next() override {
    return typename MessageSource<T>::Next(std::make_unique<Wait>(raw_, format_));
  }
  // The rate of the stream behind the subscription, in Hz.
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) { return raw_.set_rate(hz); }

 private:
  class Wait final : public MessageSource<T>::Wait {
   public:
    Wait(RawSubscription& raw, std::uint8_t format) : next_(raw.next_raw()), format_(format) {}
    std::optional<typename MessageSource<T>::Received> poll(kivo::rt::Context& cx) override {
      auto got = next_.poll(cx);
      if (!got) return std::nullopt;
      if (!*got) return typename MessageSource<T>::Received(kivo::err(std::move(*got).error()));
      return Subscription<T>::decode(*std::move(*got).value(), format_);
    }

   private:
    RawSubscription::NextRaw next_;
    std::uint8_t format_;
  };
  std::uint8_t format_;
  RawSubscription raw_;
};

}  // namespace kivo_sdk::hub
