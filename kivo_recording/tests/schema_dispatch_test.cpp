// The payload-type rows and the three dispatchers: one closed set of 119 IDs
// everywhere; channels of a device (declared and undeclared schemas, the
// path rule, messages through the hub), observations of what clients
// publish, and global channels over a hub with and without a glove.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kivo_core/codec/json.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/schema_dispatch/dispatch.hpp"
#include "kivo_recording/schema_dispatch/recordable.hpp"
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/manager_fakes.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"
#include "receiver_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_core::access::kPublish;
using kivo_core::access::kSubscribe;
using kivo_sdk::SdkError;
using kivo_sdk::testing::entry;
using log_target::kSchemaDispatch;
using schema_dispatch::kAllPayloadOps;
using schema_dispatch::kPayloadOps;
using schema_dispatch::payload_ops;

// ---- the rows ------------------------------------------------------------------------------

constexpr bool rows_unique_and_matched() {
  // Runs at compile time. Looking up each row's ID must give back that very row, compared by
  // address, and no two rows may share an ID. The inner loop starts at i + 1, so each pair is
  // compared once.
  for (std::size_t i = 0; i < std::size(kAllPayloadOps); ++i) {
    if (payload_ops(kAllPayloadOps[i]->schema_id) != kAllPayloadOps[i]) return false;
    for (std::size_t j = i + 1; j < std::size(kAllPayloadOps); ++j) {
      if (kAllPayloadOps[i]->schema_id == kAllPayloadOps[j]->schema_id) return false;
    }
  }
  return true;
}

// Scans the table itself instead of calling `payload_ops`, so a wrong lookup cannot hide a row
// that should not be there.
constexpr bool has_row(kivo_core::SchemaId id) {
  for (const auto* row : kAllPayloadOps) {
    if (row->schema_id == id) return true;
  }
  return false;
}

// Adding or removing a row breaks the build here; the expected counts in TheSameIdsEverywhere use
// the same 119 and have to change with it.
static_assert(std::size(kAllPayloadOps) == 119);
static_assert(rows_unique_and_matched());
static_assert(!has_row(0) && !has_row(0x158) && !has_row(0x159) && !has_row(0x9001));
static_assert(payload_ops(0x105) == &kPayloadOps<schemas::ImuData>);
// An ID without a row gives a null pointer, which callers have to check before they use the row.
static_assert(payload_ops(0x158) == nullptr && payload_ops(0x107) == nullptr);

TEST(PayloadRows, NamesOfSomeRows) {
  EXPECT_EQ(kPayloadOps<schemas::TorqueCmdFrame>.qualified_name,
            "kivo_core::schemas::generated::torque_cmd_frame::TorqueCmdFrame");
  // The short name uses f64 for double. The type mismatch text for the global tf topic further
  // down shows the same name.
  EXPECT_EQ(kPayloadOps<schemas::Vec<double>>.name, "Vec<f64>");
  EXPECT_EQ(kPayloadOps<bool>.schema_id, 0x0B);
}

// ---- a device over a Zenoh-style back-end the test drives -----------------------------------

constexpr const char* kSn = "RECSN0001";

// Builds a device whose client talks to a stream back-end held by the test, so a test can publish
// raw payloads and see which streams are cancelled. The hub is shared with the device, which lets
// a test count the subscriptions left open.
class DeviceChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three topics cover different rules: "any" declares schema 0 and accepts whichever
    // payload type is asked for, "tactile" declares 0x100 and refuses others, and "raw_le" can
    // only be subscribed to.
    client_ = kivo_sdk::testing::stream_client(
        backend_,
        {entry("any", kSubscribe | kPublish, 0), entry("tactile", kSubscribe | kPublish, 0x100),
         entry("raw_le", kSubscribe, 0x11, false, kivo_client::DataFormat::LeBytes)},
        kSn);
    device_ = kivo_sdk::device::KivoDevice::create(client_, hub_);
  }

  std::shared_ptr<kivo_sdk::testing::StreamBackend> backend_ = std::make_shared<kivo_sdk::testing::StreamBackend>();
  std::shared_ptr<kivo_sdk::hub::Hub> hub_ =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  std::shared_ptr<kivo_client::ClientDevice> client_;
  kivo_sdk::device::KivoDevice::Ptr device_;
};

// The device, observation and global dispatchers and is_recordable_schema_id
// accept exactly the same IDs; each refusal is UnsupportedSchema, with one
// error event from the device and the global dispatcher and none from the
// observation one.
TEST_F(DeviceChannels, TheSameIdsEverywhere) {
  // With no device in this hub, an accepted ID still ends in PathNotFound. That tells an ID that
  // passed the dispatcher from a refused one, without opening a global subscription for each type.
  auto empty_hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  ScopedCapture cap(Level::Error);
  std::size_t accepted = 0;
  // The counter is wider than the ID on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t id32 = 0; id32 <= 0xFFFF; ++id32) {
    const auto id = static_cast<kivo_core::SchemaId>(id32);
    (void)backend_->cancelled();  // the device's cancel queue, emptied as a link would
    const bool recordable = schema_dispatch::is_recordable_schema_id(id);
    const auto* row = payload_ops(id);
    ASSERT_EQ(row != nullptr, recordable) << id;
    const RecordingError unsupported = RecordingError::UnsupportedSchema{id};
    // The three results live for one pass only, so the subscription and observation of one ID are
    // released before the next is tried. The zero count at the end of the test relies on this.
    auto dev = schema_dispatch::start_device_subscription(*device_, id, "any");
    auto obs = schema_dispatch::start_published_observation(*device_, id, "any");
    auto glo = schema_dispatch::start_global_subscription_on(empty_hub, id, "tf");
    if (!recordable) {
      ASSERT_FALSE(dev.ok() || obs.ok() || glo.ok()) << id;
      ASSERT_EQ(dev.error(), unsupported);
      ASSERT_EQ(obs.error(), unsupported);
      ASSERT_EQ(glo.error(), unsupported);
      continue;
    }
    ++accepted;
    EXPECT_EQ(row->schema_id, id);
    // The streamed text is evaluated only when the check fails, so `error()` is not called on a
    // result that holds a value.
    EXPECT_TRUE(dev.ok()) << id << ": " << dev.error().to_string();
    EXPECT_TRUE(obs.ok()) << id << ": " << obs.error().to_string();
    ASSERT_FALSE(glo.ok());
    EXPECT_EQ(glo.error(), RecordingError::from_sdk(SdkError::PathNotFound{"tf"}));
  }
  EXPECT_EQ(accepted, 119u);
  // 65536 possible IDs less 119 leaves 65417 refusals, each of which must log exactly one line per
  // logging dispatcher.
  const std::size_t refused = 0x10000 - 119;
  EXPECT_EQ(cap->count_containing(Level::Error, log_target::kSchemaDispatch,
                                  "Unsupported schema ID for recording subscription schema_id="),
            refused);
  EXPECT_EQ(cap->count_containing(Level::Error, log_target::kSchemaDispatch,
                                  "Unsupported schema ID for global recording subscription schema_id="),
            refused);
  // The log prints the ID in decimal, so 344 is 0x158; the error text below prints the same ID as
  // four hex digits.
  EXPECT_TRUE(cap->contains(Level::Error, log_target::kSchemaDispatch,
                            "Unsupported schema ID for recording subscription schema_id=344"));
  EXPECT_TRUE(cap->contains(Level::Error, log_target::kSchemaDispatch,
                            "Unsupported schema ID for global recording subscription schema_id=344"));
  EXPECT_EQ(RecordingError(RecordingError::UnsupportedSchema{0x158}).to_string(), "unsupported schema: 0x0158");
  EXPECT_EQ(hub_->real_subscription_count(), 0u);
}

// These IDs all have a row, so the dispatchers let them through and the refusal comes from the
// typed operation underneath. Its text must arrive whole behind the "SDK subscription error: "
// prefix.
TEST_F(DeviceChannels, RefusalsOfTheTypedOperationsComeBackUnchanged) {
  struct Case {
    bool observe;
    kivo_core::SchemaId id;
    std::string topic;
    std::string text;
  };
  // The rows cover a schema other than the declared one, for both operations, a leading slash, an
  // unknown topic, and an observation of a topic that clients may not publish to.
  const Case cases[] = {
      {false, 0x105, "tactile", "SDK subscription error: Schema mismatch at 'tactile': expected 0x0105, got 0x0100"},
      {true, 0x105, "tactile", "SDK subscription error: Schema mismatch at 'tactile': expected 0x0105, got 0x0100"},
      {false, 0x100, "/tactile",
       "SDK subscription error: Invalid path format '/tactile': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {false, 0x100, "nothing", "SDK subscription error: Path not found: nothing"},
      {true, 0x11, "raw_le",
       "SDK subscription error: Access denied for 'raw_le': resource does not support PUB operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    ScopedCapture cap(Level::Error);
    auto got = c.observe ? schema_dispatch::start_published_observation(*device_, c.id, c.topic)
                         : schema_dispatch::start_device_subscription(*device_, c.id, c.topic);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.text);
    // Empty text matches any message, so the dispatcher must have logged nothing at all: its error
    // line is kept for IDs without a row.
    EXPECT_EQ(cap->count_containing(Level::Error, log_target::kSchemaDispatch, ""), 0u);
  }
}

TEST_F(DeviceChannels, MessagesThroughTheHubAndTwoReceiversOnOneTopic) {
  schemas::TactileFrame frame{};
  frame.header.timestamp_us = 77;
  frame.header.frame_id = "palm";
  // Both receivers ask for the same topic and type, and each must get its own copy of every
  // message.
  auto first = schema_dispatch::start_device_subscription(*device_, 0x100, "tactile");
  auto second = schema_dispatch::start_device_subscription(*device_, 0x100, "tactile");
  ASSERT_TRUE(first.ok() && second.ok());
  // The result is 1 although two receivers are open, and still 1 after one of them is dropped
  // below: the hub holds a single back-end stream and passes its messages on to both.
  EXPECT_EQ(backend_->publish("tactile", kivo_core::codec::encode_postcard(frame)), 1);
  for (auto* rx : {first.value().get(), second.value().get()}) {
    const auto got = receive(*rx);
    EXPECT_EQ(text_of(message_of(got).json), kivo_core::codec::encode_json(frame));
    // The header's time is in microseconds and the source timestamp in nanoseconds, so 77 becomes
    // 77000.
    EXPECT_EQ(message_of(got).source_timestamp_ns, 77000u);
  }
  // Dropping one receiver must not end the stream the other still uses, which the next message
  // shows.
  first.value().reset();
  EXPECT_EQ(backend_->publish("tactile", kivo_core::codec::encode_postcard(frame)), 1);
  EXPECT_EQ(text_of(message_of(receive(*second.value())).json), kivo_core::codec::encode_json(frame));

  auto bytes = schema_dispatch::start_device_subscription(*device_, 0x11, "raw_le");
  ASSERT_TRUE(bytes.ok());
  // A topic in the raw byte format carries no postcard encoding: the three bytes arrive as they
  // are and come out as a JSON array of numbers.
  backend_->publish("raw_le", {9, 8, 7});
  EXPECT_EQ(text_of(message_of(receive(*bytes.value())).json), "[9,8,7]");
}

TEST_F(DeviceChannels, WhatClientsPublishIsObservedAndTheStreamCancelledAtTheEnd) {
  // The topic "any" has no declared schema, so the type is settled by the ID given here.
  auto obs = schema_dispatch::start_published_observation(*device_, 0x116, "any");
  ASSERT_TRUE(obs.ok()) << obs.error().to_string();
  schemas::JointState js{};
  js.cycle_id = 5;
  backend_->publish("any", kivo_core::codec::encode_postcard(js));
  const auto got = receive(*obs.value());
  EXPECT_EQ(text_of(message_of(got).json), kivo_core::codec::encode_json(js));
  // This payload yields no source time, where the tactile frame's header gave one, so readers have
  // to handle the empty case.
  EXPECT_EQ(message_of(got).source_timestamp_ns, std::nullopt);
  // Dropping the receiver is what ends the observation. The cancel reaches the back-end a little
  // later, hence the polling; `cancelled()` empties its queue when read, so the wait itself uses
  // up the entry.
  obs.value().reset();
  EXPECT_TRUE(kivo_testing::wait_until([&] { return !backend_->cancelled().empty(); }));
}

// ---- global channels ----------------------------------------------------------------------------

constexpr const char* kGlove = "GLOVE0001";

// A hub over the device kinds' tables with a glove whose tf inputs are
// real topics of a stream device.
struct GloveHub {
  std::shared_ptr<kivo_sdk::hub::Hub> hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  std::shared_ptr<kivo_sdk::testing::StreamBackend> backend = std::make_shared<kivo_sdk::testing::StreamBackend>();

  explicit GloveHub(bool with_glove) {
    // Hub and back-end are built by their member initialisers before this body runs, so leaving
    // early gives a usable hub that knows no device.
    if (!with_glove) return;
    auto client = kivo_sdk::testing::stream_client(
        backend, {entry("imu_raw/palm", kSubscribe, 0), entry("hand_side", kSubscribe, 0)}, kGlove);
    const auto cls = kivo_client::device_class::kGlove;
    hub->register_device(kGlove, cls, kivo_sdk::params::SdkParamStore::unbound(kGlove, cls));
    hub->set_device(kGlove, client);
    // The same two names as in the client's entries above, so what the hub lists as real is also
    // what the client can deliver.
    hub->set_real_topics(kGlove, {"imu_raw/palm", "hand_side"});
    hub->set_real_resources(kGlove, {"imu_raw/palm", "hand_side"});
  }
};

TEST(GlobalChannels, TfWithAndWithoutAGloveAndAsAnotherType) {
  {
    GloveHub g(true);
    auto got = schema_dispatch::start_global_subscription_on(g.hub, 0x8004, "tf");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(g.hub->global_subscription("tf")->ref_count, 1u);
    // The topic is already open as FrameTransforms, so asking for it as another type is refused.
    // The count read afterwards is still 1: a refused request must not leave a reference behind.
    auto mismatch = schema_dispatch::start_global_subscription_on(g.hub, 0x15, "tf");
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().to_string(),
              "SDK subscription error: Internal error: Type mismatch for global 'tf': expected FrameTransforms, got "
              "Vec<f64>");
    EXPECT_EQ(g.hub->global_subscription("tf")->ref_count, 1u);
    // A valid ID is not enough here: this name is not offered as a global topic, even with a glove
    // connected.
    auto bound = schema_dispatch::start_global_subscription_on(g.hub, 0x8005, "hand_joint_angles");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().to_string(), "SDK subscription error: Path not found: hand_joint_angles");
  }
  {
    GloveHub g(false);
    ScopedCapture cap(Level::Error);
    auto got = schema_dispatch::start_global_subscription_on(g.hub, 0x8004, "tf");
    ASSERT_FALSE(got.ok());
    // The caller gets the same error as for an unknown name; only the hub's log line says that no
    // connected device provides the topic.
    EXPECT_EQ(got.error(), RecordingError::from_sdk(SdkError::PathNotFound{"tf"}));
    EXPECT_TRUE(cap->contains(Level::Error, kivo_sdk::hub::kHubLogTarget,
                              "subscribe_virtual_global_typed: no connected device provides resource 'tf'"));
  }
}

// Two recordings of tf share one merged subscription; a start that fails on
// a later channel drops the receivers it made, which gives their references back.
TEST(GlobalChannels, OneMergedSubscriptionPerTopicReleasedWithItsReceivers) {
  GloveHub g(true);
  std::vector<schema_dispatch::TypedReceiverPtr> started;
  // Two receivers on one topic raise the count of a single subscription to 2; tf_static is counted
  // apart from tf.
  for (int i = 0; i < 2; ++i) {
    auto got = schema_dispatch::start_global_subscription_on(g.hub, 0x8004, "tf");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    started.push_back(std::move(got).value());
  }
  auto statics = schema_dispatch::start_global_subscription_on(g.hub, 0x8004, "tf_static");
  ASSERT_TRUE(statics.ok()) << statics.error().to_string();
  EXPECT_EQ(g.hub->global_subscription("tf")->ref_count, 2u);
  EXPECT_EQ(g.hub->global_subscription("tf_static")->ref_count, 1u);
  // Stands for the channel that makes a start fail. It has no row, so it is refused without
  // touching the two counts above.
  ASSERT_FALSE(schema_dispatch::start_global_subscription_on(g.hub, 0x158, "tf").ok());  // the later channel
  // Receivers hold the references, so dropping them is the whole cleanup: the count goes from 2 to
  // 1, and when the last one goes the tf entry disappears from the hub. The tf_static receiver is
  // still held, so its entry stays.
  started.pop_back();
  EXPECT_EQ(g.hub->global_subscription("tf")->ref_count, 1u);
  started.clear();
  EXPECT_FALSE(g.hub->global_subscription("tf"));
  EXPECT_EQ(g.hub->global_subscription("tf_static")->ref_count, 1u);
}

// The process-wide form makes the SDK manager only for a payload type.
TEST(GlobalChannels, AnUnsupportedIdDoesNotMakeTheManager) {
  // Static because the factory below is installed for the whole process and may outlive this test;
  // it also lets the lambda use the counter without a capture.
  static std::atomic<int> made{0};
  // Has to be installed before the first supported ID is used, since that is when the manager is
  // made from these services.
  kivo_sdk::manager::set_global_manager_services([] {
    ++made;
    kivo_sdk::manager::ManagerServices s;
    s.client = std::make_shared<kivo_sdk::manager::testing::ScriptedClient>();
    return s;
  });
  for (const kivo_core::SchemaId id : {0x0000, 0x0107, 0x0158, 0x0159, 0x9001}) {
    ScopedCapture cap(Level::Error);
    auto got = schema_dispatch::start_global_subscription(id, "tf");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), fmt::format("unsupported schema: 0x{:04X}", id));
    // Counts the lines of every target, so the one refusal line is all that was logged at this
    // level.
    EXPECT_EQ(cap->lines().size(), 1u);
    EXPECT_TRUE(cap->contains(Level::Error, log_target::kSchemaDispatch,
                              fmt::format("Unsupported schema ID for global recording subscription schema_id={}", id)));
  }
  // None of the five refused IDs got as far as the factory, so the ID is checked before the
  // manager is asked for.
  EXPECT_EQ(made.load(), 0);
  // The first ID with a row makes the manager, once. It has no device that provides tf, so the
  // result is the same error as from a hub without a glove.
  auto tf = schema_dispatch::start_global_subscription(0x8004, "tf");
  EXPECT_EQ(made.load(), 1);
  ASSERT_FALSE(tf.ok());
  EXPECT_EQ(tf.error(), RecordingError::from_sdk(SdkError::PathNotFound{"tf"}));
}

}  // namespace
}  // namespace kivo_recording::testing
