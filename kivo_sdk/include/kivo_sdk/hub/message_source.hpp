// The messages of one topic as a source a task awaits one at a time: a wait
// for the next message is a future that select can race against a stop
// signal or a deadline; dropping it unfinished consumes nothing. The
// subscription-backed source decodes each message by its data format;
// tests put scripted sources behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/boxed_future.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/subscription.hpp"

namespace kivo_sdk::hub {

template <class T>
class MessageSource {
 public:
  using Received = kivo::Result<T, SdkError>;
  // The future of one message: the message, or StreamClosed / Disconnected
  // once the stream has ended, or another stream error.
  using Next = kivo::rt::BoxedFuture<Received>;
  using Wait = typename Next::Poll;
  virtual ~MessageSource() = default;
  // Borrows the source until the future is done or dropped.
  virtual Next next() = 0;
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
