// The typed subscription handle: decoding by data format with its texts,
// receiving, lag, disconnection, closing and rates.
#include "kivo_sdk/hub/subscription.hpp"

#include <gtest/gtest.h>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

namespace schemas = kivo_core::schemas;
using Bytes = std::vector<std::uint8_t>;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;

using kivo_core::access::kSubscribe;

std::string text_of(const SdkError& e) { return e.to_string(); }

// The format byte picks the decoder: 0 is postcard, 1 is JSON, and the other values tried here go
// to the little-endian layout.
TEST(TypedSubscriptionDecode, TextsByDataFormat) {
  using Request = schemas::RateRequest;
  // The expected texts are built from the name the codec itself reports, so they hold however that
  // name is qualified.
  const std::string name(kivo_core::codec::full_type_name<Request>());
  ASSERT_NE(name.find("RateRequest"), std::string::npos);

  Request r;
  r.path = "imu";
  r.hz = 50;
  const Bytes good = kivo_core::codec::encode_postcard(r);
  const auto ok = Subscription<Request>::decode(good, 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->path, "imu");

  // Two bytes cannot hold even the three letters of "imu", so the decoder runs out of input.
  const Bytes truncated(good.begin(), good.begin() + 2);
  EXPECT_EQ(text_of(Subscription<Request>::decode(truncated, 0).error()),
            "Deserialization error: Failed to deserialize " + name + ": Hit the end of buffer, expected more data");

  const std::string json = R"({"path":"imu","hz":7})";
  const auto from_json = Subscription<Request>::decode(Bytes(json.begin(), json.end()), 1);
  ASSERT_TRUE(from_json.ok()) << text_of(from_json.error());
  EXPECT_EQ(from_json->hz, 7);
  const std::string bad = "{\"path\":";
  const auto bad_json = text_of(Subscription<Request>::decode(Bytes(bad.begin(), bad.end()), 1).error());
  // Only the beginning is compared, since the parser's own message follows it.
  EXPECT_EQ(bad_json.rfind("Deserialization error: Failed to deserialize " + name + " from JSON: ", 0), 0u) << bad_json;

  // The little-endian layout: only the byte vector has one.
  for (std::uint8_t format : {2, 9, 255}) {
    // `good` is valid postcard, so the refusal is due to the format and not to the payload.
    EXPECT_EQ(text_of(Subscription<Request>::decode(good, format).error()),
              "Deserialization error: Failed to deserialize " + name + " from LE bytes: " + name +
                  " does not support le_bytes deserialization");
    // Four bytes would be enough for a little-endian 1, but the type is refused before the content
    // matters.
    EXPECT_EQ(text_of(Subscription<schemas::u32>::decode(Bytes{1, 0, 0, 0}, format).error()),
              "Deserialization error: Failed to deserialize u32 from LE bytes: u32 does not support le_bytes "
              "deserialization");
    // The payload is handed over whole. Read as postcard, the leading 3 would be a length with
    // only two bytes after it, and decoding would fail.
    EXPECT_EQ(Subscription<schemas::Vec<schemas::u8>>::decode(Bytes{3, 1, 2}, format).value(), (Bytes{3, 1, 2}));
    // An empty payload is an empty vector here, not an error.
    EXPECT_TRUE(Subscription<schemas::Vec<schemas::u8>>::decode(Bytes{}, format).value().empty());
  }
}

// A handle over a channel the test feeds directly, and a real hub for the
// reference it holds.
class TypedSubscription : public ::testing::Test {
 protected:
  TypedSubscription() { hub_->register_device(sn_, device_class::kDefault, params::SdkParamStore::unbound(sn_, 0)); }
  // Call this before `send`, which uses the sender stored here. The handle's id 0 belongs to no
  // subscription in the hub, so closing or dropping the handle has no reference to give back.
  Subscription<schemas::Vec<schemas::u8>> over_channel(std::uint8_t format = 2) {
    // LagIsRecordedAndSkipped depends on this capacity: 1030 messages are 6 more than fit.
    auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(1024);
    tx_.emplace(std::move(tx));
    HubSubscription parts{std::move(rx), flag_, 0, SubscriptionKind::Real};
    return Subscription<schemas::Vec<schemas::u8>>::from_parts(std::move(parts), "t", sn_, hub_, format);
  }
  // The send must succeed, so a receiver has to be alive. ASSERT_TRUE ends only this helper when
  // it fails; the calling test goes on.
  void send(Bytes b) { ASSERT_TRUE(tx_->send(std::make_shared<const Bytes>(std::move(b))).ok()); }

  std::string sn_ = "TYPED1";
  std::shared_ptr<Hub> hub_ =
      Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  // Shared with the handles, so a test can play the hub's part and mark them disconnected.
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  // Optional so that a test can destroy the sender and with it close the channel.
  std::optional<kivo_client::stream::StreamSender> tx_;
};

TEST_F(TypedSubscription, NoDataThenTheMessage) {
  auto sub = over_channel();
  EXPECT_TRUE(sub.try_recv().error().is<SdkError::NoData>());
  send({1, 2});
  EXPECT_EQ(sub.try_recv().value(), (Bytes{1, 2}));
  // A payload that does not decode is consumed; the next one comes.
  auto typed = Subscription<schemas::u32>::from_parts(HubSubscription{tx_->subscribe(), flag_, 0}, "t", sn_, hub_, 0);
  send({});
  send({5});
  // The empty payload holds no integer and fails, yet it has been taken from the channel; the 5
  // behind it is read next.
  EXPECT_TRUE(typed.try_recv().error().is<SdkError::DeserializeError>());
  EXPECT_EQ(typed.try_recv().value(), 5u);
}

// Falling behind is not an error for the caller: one try_recv notes the loss and returns the
// oldest message still held.
TEST_F(TypedSubscription, LagIsRecordedAndSkipped) {
  ScopedCapture capture(Level::Warn);
  auto sub = over_channel();
  // The statistics are kept outside this fixture, so the test compares the growth of the counter
  // and not its value.
  const auto before = stream_stats::stream_stats_for(sn_, "t")->lagged();
  // Each message carries its number, low byte first. Number 6 is {6, 0} and number 262 is {6, 1},
  // so the two cannot be confused.
  for (int i = 0; i < 1030; ++i) send({static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
  // The oldest message still held: number 6.
  EXPECT_EQ(sub.try_recv().value(), (Bytes{6, 0}));
  // One lag warning, whatever a stream left by an earlier test of this
  // program still logs from its own threads meanwhile.
  EXPECT_EQ(capture->count_containing(Level::Warn, kSubscriptionLogTarget, ""), 1u);
  EXPECT_TRUE(capture->contains(Level::Warn, kSubscriptionLogTarget, "Subscription for 't' lagged 6 messages"));
  EXPECT_EQ(stream_stats::stream_stats_for(sn_, "t")->lagged() - before, 6u);
}

// The flag is looked at before the channel, in try_recv and in recv alike, so the message still
// waiting is not delivered.
TEST_F(TypedSubscription, DisconnectedWinsOverPendingMessages) {
  auto sub = over_channel();
  send({1});
  flag_->store(true);
  EXPECT_TRUE(sub.try_recv().error().is<SdkError::Disconnected>());
  auto waited = runtimes::sdk_runtime().block_on(sub.recv());
  // The outer value is the outcome of block_on, the inner one the result of the receive.
  EXPECT_TRUE(waited.value().error().is<SdkError::Disconnected>());
}

TEST_F(TypedSubscription, WaitingReceiveEndsWhenTheChannelCloses) {
  auto sub = over_channel();
  send({4});
  auto got = runtimes::sdk_runtime().block_on(sub.recv());
  EXPECT_EQ(got.value().value(), (Bytes{4}));
  // Destroys the only sender. The flag stays false, so the Disconnected below comes from the
  // closed channel alone.
  tx_.reset();
  auto closed = runtimes::sdk_runtime().block_on(sub.recv());
  EXPECT_TRUE(closed.value().error().is<SdkError::Disconnected>());
  EXPECT_TRUE(sub.try_recv().error().is<SdkError::Disconnected>());
}

// Both handles share one record in the hub, whose count drops by one per handle, whether the
// handle is closed or destroyed.
TEST_F(TypedSubscription, ClosingGivesBackOneReference) {
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {testing::entry("s", kSubscribe)}, sn_);
  auto a = hub_->subscribe_real(sn_, "s", client);
  auto b = hub_->subscribe_real(sn_, "s", client);
  ASSERT_TRUE(a.ok() && b.ok());
  {
    auto first = Subscription<schemas::u8>::from_parts(std::move(a).value(), "s", sn_, hub_, 0);
    first.close();
    // The second close must do nothing. If it released again, it would take the reference of `b`
    // and the record would be gone.
    first.close();
    EXPECT_EQ(hub_->real_subscription(sn_, "s")->ref_count, 1u);
    // A handle the user closed reports StreamClosed, which keeps it apart from a lost device,
    // reported as Disconnected.
    EXPECT_TRUE(first.try_recv().error().is<SdkError::StreamClosed>());
    EXPECT_TRUE(first.set_rate(10).error().is<SdkError::StreamClosed>());
  }
  EXPECT_EQ(hub_->real_subscription(sn_, "s")->ref_count, 1u) << "dropping a closed handle releases nothing";
  {
    auto second = Subscription<schemas::u8>::from_parts(std::move(b).value(), "s", sn_, hub_, 0);
    // The rate goes to the hub for the handle's device and topic.
    EXPECT_EQ(second.set_rate(10).error().to_string(), "Unsupported operation: 's' is not a rate-control entry point");
  }
  // `second` was never closed by hand; its destructor gave back the last reference and the record
  // went with it.
  EXPECT_FALSE(hub_->real_subscription(sn_, "s"));
  // The cancellation reaches the backend some time later, hence the wait. There is one for two
  // handles, because they shared one device stream.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend->cancelled().size() == 1; }));
}

}  // namespace
}  // namespace kivo_sdk::hub
