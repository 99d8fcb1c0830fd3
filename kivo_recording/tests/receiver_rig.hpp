// Receivers over channels the test feeds itself: a subscription or an
// observation stream on a broadcast channel of any capacity, one receive
// waited for on the test thread, and payload helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_recording/schema_dispatch/payload_ops.hpp"
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/sync.hpp"

namespace kivo_recording::testing {

using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;
using schema_dispatch::EndOfStream;
using schema_dispatch::ReceivedMessage;
using schema_dispatch::ReceiveOutcome;
using schema_dispatch::TypedReceiver;
using schema_dispatch::TypedReceiverPtr;

inline SharedBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

template <class T>
SharedBytes postcard_of(const T& v) {
  return shared(kivo_core::codec::encode_postcard(v));
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A receiver of `ops`' type and the sending end of its channel.
struct Fed {
  StreamSender tx;
  TypedReceiverPtr rx;
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  // The observation stream's cancel queue, kept so a cancel has somewhere to go.
  std::optional<kivo_client::stream::CancelReceiver> cancels;

  void send(SharedBytes m) const { ASSERT_TRUE(tx.send(std::move(m)).ok()); }
};

// A subscription receiver: device `device`, topic `topic`, data format `format`.
inline Fed subscription_fed(const schema_dispatch::PayloadOps& ops, std::size_t capacity, std::uint8_t format = 0,
                            std::string device = "REC-DEV", std::string topic = "topic") {
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(capacity);
  Fed fed{std::move(tx), nullptr};
  kivo_sdk::hub::HubSubscription parts{std::move(rx), fed.aborted, 0, kivo_sdk::hub::SubscriptionKind::Virtual};
  fed.rx = schema_dispatch::make_subscription_receiver(
      ops, kivo_sdk::hub::RawSubscription(std::move(parts), std::move(topic), std::move(device), nullptr, format));
  return fed;
}

// A published-observation receiver over a stream in `format`.
inline Fed observation_fed(const schema_dispatch::PayloadOps& ops, std::size_t capacity,
                           kivo_core::codec::DataFormat format = kivo_core::codec::DataFormat::Postcard) {
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(capacity);
  auto [ctx, crx] = kivo::rt::mpsc::channel<std::uint16_t>(16);
  Fed fed{std::move(tx), nullptr};
  fed.cancels.emplace(std::move(crx));
  fed.rx = schema_dispatch::make_published_observation_receiver(
      ops, schema_dispatch::ObservedStream{kivo_client::stream::StreamUser(std::move(rx), std::move(ctx), 1), format});
  return fed;
}

// One receive, waited for on this thread.
inline ReceiveOutcome receive(TypedReceiver& rx) {
  auto got = kivo::rt::wait_blocking(rx.recv());
  EXPECT_TRUE(got.ok());
  return std::move(got).value();
}

// Starts a receive, polls it while nothing is queued, and drops it.
inline void abandon_receive(TypedReceiver& rx) {
  kivo::rt::CancellationToken ready;
  ready.cancel();
  auto pending = rx.recv();
  auto got = kivo::rt::wait_blocking(kivo::rt::select_biased(pending, ready.cancelled()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().index(), 1u);
}

inline const ReceivedMessage& message_of(const ReceiveOutcome& o) {
  static const ReceivedMessage none;
  const auto* m = std::get_if<ReceivedMessage>(&o);
  EXPECT_NE(m, nullptr) << (std::holds_alternative<RecordingError>(o) ? std::get<RecordingError>(o).to_string()
                                                                      : std::string("end of stream"));
  return m ? *m : none;
}

inline std::string error_of(const ReceiveOutcome& o) {
  const auto* e = std::get_if<RecordingError>(&o);
  EXPECT_NE(e, nullptr);
  return e ? e->to_string() : std::string();
}

}  // namespace kivo_recording::testing
