// The messages of one topic as a source a task awaits one at a time: a wait
// for the next message is a future that select can race against a stop
// signal or a deadline; dropping it unfinished consumes nothing. The
// subscription-backed source (SubscriptionSource, subscription.hpp) decodes
// each message by its data format; tests put scripted sources behind the
// same interface.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_rt/boxed_future.hpp"

namespace kivo_sdk {
class SdkError;  // sdk_error.hpp
}  // namespace kivo_sdk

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

}  // namespace kivo_sdk::hub
