// TypedReceiver: how a channel recorder reads one recording channel without
// knowing its payload type. Each receive yields one outcome: a message (its
// compact JSON and source timestamp), the end of the stream, or an error
// about one message, after which the receiver stays usable.
//
// Two receivers stand behind it, both written once over a payload-type row
// (payload_ops.hpp): the subscription receiver (a device or global
// subscription) and the published-observation receiver (what clients publish
// to a device). A receive is a future made anew for each message; it takes
// a message only in the poll that completes it, so dropping it while it
// waits loses nothing. One owner at a time; recv and drain never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kivo_recording/error/recording_error.hpp"
#include "kivo_recording/schema_dispatch/payload_ops.hpp"
#include "kivo_rt/boxed_future.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_recording::schema_dispatch {

struct ReceivedMessage {
  // The message as compact JSON: the data the recording stores.
  std::vector<std::uint8_t> json;
  // Its header time in ns, when it has a usable one (source_timestamp.hpp).
  std::optional<std::uint64_t> source_timestamp_ns;
};

// The subscription or stream is closed, or its device is gone.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

using ReceiveOutcome = std::variant<ReceivedMessage, EndOfStream, RecordingError>;

// Messages one drain discards at most.
inline constexpr std::size_t kDrainLimit = 4096;

// The future of one receive, for select and co_await, and one receive in
// progress behind it.
using ReceiveFuture = kivo::rt::BoxedFuture<ReceiveOutcome>;
using ReceiveStep = ReceiveFuture::Poll;

class TypedReceiver {
 public:
  // Starts the receive of the next message; the future borrows the receiver.
  virtual ReceiveFuture recv() = 0;
  // Discards, without waiting, at most kDrainLimit queued messages.
  virtual void drain() = 0;
  virtual ~TypedReceiver() = default;
};

using TypedReceiverPtr = std::unique_ptr<TypedReceiver>;

// The subscription receiver of `ops`' type over a subscription of that type.
TypedReceiverPtr make_subscription_receiver(const PayloadOps& ops, kivo_sdk::hub::RawSubscription subscription);
// The published-observation receiver of `ops`' type over its stream.
TypedReceiverPtr make_published_observation_receiver(const PayloadOps& ops, ObservedStream stream);

}  // namespace kivo_recording::schema_dispatch
