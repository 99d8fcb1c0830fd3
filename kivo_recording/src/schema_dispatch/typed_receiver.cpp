/*
 * Turns SDK subscriptions and published-observation streams into one receiver interface that
 * yields a decoded message, an error or the end of the stream. A call to recv() makes a step
 * object, which polls the source, decodes the payload through the schema's PayloadOps and maps a
 * failure to an outcome. A subscription step refers to the subscription inside its receiver, so
 * the receiver has to outlive the futures it hands out. The two kinds report errors differently:
 * subscription errors are logged and returned, observation errors are only returned.
 */
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"

#include <string>
#include <utility>

#include "kivo_client/stream/stream.hpp"
#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"

namespace kivo_recording::schema_dispatch {

namespace {

using kivo_client::ClientError;
using kivo_sdk::SdkError;
using kivo_sdk::hub::RawSubscription;

// Both kinds of receiver take these two errors as a normal end and return EndOfStream for them;
// other SDK errors become an Encode error.
bool ends_stream(const SdkError& e) noexcept {
  return e.is<SdkError::Disconnected>() || e.is<SdkError::StreamClosed>();
}

RecordingError encode_error(const SdkError& e) { return RecordingError(RecordingError::Encode{e.to_string()}); }

ReceiveOutcome message_outcome(const PayloadOps& ops, EncodedMessage m) {
  auto source = source_time_from_header(ops.schema_id, m.header_timestamp_us);
  return ReceivedMessage{std::move(m.json), source};
}

// ---- subscription receiver ----------------------------------------------------------------

// An SDK error other than the end: the warning event, then the error.
ReceiveOutcome subscription_error(const PayloadOps& ops, const SdkError& e) {
  // Tested before anything is logged, so a closed stream leaves no warning.
  if (ends_stream(e)) return EndOfStream{};
  const unsigned id = ops.schema_id;
  const std::string text = e.to_string();
  log_event(kivo::log::Level::Warn, log_target::kSchemaDispatch, "Subscription recv error", field("schema_id", id),
            field("error", text));
  return RecordingError(RecordingError::Encode{text});
}

class SubscriptionStep final : public ReceiveStep {
 public:
  // The receive is created once and kept in next_, so a poll after a pending one continues the
  // same receive instead of starting another.
  SubscriptionStep(const PayloadOps& ops, RawSubscription& sub) : ops_(ops), sub_(sub), next_(sub.next_raw()) {}

  std::optional<ReceiveOutcome> poll(kivo::rt::Context& cx) override {
    auto got = next_.poll(cx);
    if (!got) return std::nullopt;
    if (!got->ok()) return subscription_error(ops_, got->error());
    // The format is read from the subscription for each message, while ObservationStep copies it
    // when the step is made.
    auto message = ops_.subscription_message(*got->value(), sub_.data_format());
    got.reset();  // the shared payload goes as soon as it is decoded
    // A payload that arrived but does not decode takes the same path as a failed receive, so it is
    // logged with the schema id too.
    if (!message.ok()) return subscription_error(ops_, message.error());
    return message_outcome(ops_, std::move(message).value());
  }

 private:
  const PayloadOps& ops_;
  RawSubscription& sub_;
  RawSubscription::NextRaw next_;
};

class SubscriptionReceiver final : public TypedReceiver {
 public:
  SubscriptionReceiver(const PayloadOps& ops, RawSubscription sub) : ops_(ops), sub_(std::move(sub)) {}

  ReceiveFuture recv() override { return ReceiveFuture(std::make_unique<SubscriptionStep>(ops_, sub_)); }

  // A message goes whether or not it would decode, so it is not decoded; a
  // lag is recorded and passed inside try_recv_raw and costs no turn.
  void drain() override {
    // The limit keeps a publisher that sends as fast as this loop reads from holding the caller
    // here; what lies beyond it stays queued.
    for (std::size_t i = 0; i < kDrainLimit; ++i) {
      if (!sub_.try_recv_raw().ok()) return;
    }
  }

 private:
  const PayloadOps& ops_;
  RawSubscription sub_;
};

// ---- published-observation receiver -------------------------------------------------------

// A client error: the end, or the SDK error's text without an event.
ReceiveOutcome observation_error(ClientError e) {
  // Converted to an SDK error first, so that ends_stream() decides about the end for both kinds of
  // receiver.
  const SdkError sdk = SdkError::from_client_error(std::move(e));
  if (ends_stream(sdk)) return EndOfStream{};
  return encode_error(sdk);
}

class ObservationStep final : public ReceiveStep {
 public:
  ObservationStep(const PayloadOps& ops, ObservedStream& stream)
      : ops_(ops), format_(stream.format), next_(stream.user.receiver()) {}

  std::optional<ReceiveOutcome> poll(kivo::rt::Context& cx) override {
    auto got = next_.poll(cx);
    if (!got) return std::nullopt;
    if (!got->ok()) return observation_error(std::move(*got).error());
    auto message = ops_.stream_message(*got->value(), format_);
    got.reset();
    if (!message.ok()) return observation_error(std::move(message).error());
    return message_outcome(ops_, std::move(message).value());
  }

 private:
  const PayloadOps& ops_;
  DataFormat format_;
  kivo_client::stream::NextMessage next_;
};

class PublishedObservationReceiver final : public TypedReceiver {
 public:
  PublishedObservationReceiver(const PayloadOps& ops, ObservedStream stream) : ops_(ops), stream_(std::move(stream)) {}

  ReceiveFuture recv() override { return ReceiveFuture(std::make_unique<ObservationStep>(ops_, stream_)); }

  // Goes on past a message that does not decode; stops at the empty queue,
  // the end and a lag.
  void drain() override {
    for (std::size_t i = 0; i < kDrainLimit; ++i) {
      auto got = kivo_client::stream::try_next_message(stream_.user.receiver());
      if (!got.ok()) return;
      (void)ops_.stream_decodes(*got.value(), stream_.format);
    }
  }

 private:
  const PayloadOps& ops_;
  ObservedStream stream_;
};

}  // namespace

// The receiver takes over the subscription but keeps only a reference to ops, which must outlive
// the receiver and its steps.
TypedReceiverPtr make_subscription_receiver(const PayloadOps& ops, RawSubscription subscription) {
  return std::make_unique<SubscriptionReceiver>(ops, std::move(subscription));
}

TypedReceiverPtr make_published_observation_receiver(const PayloadOps& ops, ObservedStream stream) {
  return std::make_unique<PublishedObservationReceiver>(ops, std::move(stream));
}

}  // namespace kivo_recording::schema_dispatch
