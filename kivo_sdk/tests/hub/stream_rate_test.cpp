// Stream rate control: entry points and root streams, the recorded rate, the
// sequence step, and every refusal with its text.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/hub/rate_control.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/stream_device.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::ClientError;

using kivo_core::access::kGet;
using kivo_core::access::kSubscribe;

// Turns pairs of path and native rate into the capabilities a client reports. A path left out is
// one whose rate the device cannot change, as the refusal for "tactile" below shows.
kivo_client::RateCapabilities rates(std::vector<std::pair<std::string, std::uint16_t>> entries) {
  kivo_client::RateCapabilities caps;
  for (auto& [path, hz] : entries) {
    kivo_client::RateCapability c;
    c.path = path;
    c.native_hz = hz;
    caps.entries.push_back(std::move(c));
  }
  return caps;
}

// Lets one comparison cover success and failure. On success the applied rate is dropped, so tests
// that care about it read the result itself.
std::string text_of(const kivo::Result<std::uint16_t, SdkError>& r) { return r.ok() ? "ok" : r.error().to_string(); }

// A glove whose "emf_raw_data" and "imu_raw/palm" run natively at 100 Hz.
class StreamRate : public ::testing::Test {
 protected:
  // Registration has to come first, because the setters drop their value when the device is
  // unknown. The members below are already initialized when this body runs.
  StreamRate() {
    hub_->register_device(sn_, device_class::kGlove, params::SdkParamStore::unbound(sn_, device_class::kGlove));
    hub_->set_device(sn_, client_);
    hub_->set_real_topics(sn_, {"emf_raw_data", "imu_raw/palm", "imu_raw/thumb"});
    // "hand_side" is a real resource but not among the real topics above. RefusalsOfARead relies
    // on that difference.
    hub_->set_real_resources(sn_, {"emf_raw_data", "imu_raw/palm", "imu_raw/thumb", "hand_side"});
  }
  // Declaration order matters: the initializer of `client_` uses both `sn_` and `backend_`, so
  // they must stay above it.
  std::string sn_ = "RATEGLOVE1";
  std::shared_ptr<Hub> hub_ =
      Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  std::shared_ptr<testing::StreamBackend> backend_ = std::make_shared<testing::StreamBackend>();
  // "imu_raw/thumb" can be subscribed but has no rate capability; the other two streams can be
  // slowed down from 100 Hz.
  std::shared_ptr<kivo_client::ClientDevice> client_ =
      testing::stream_client(backend_,
                             {testing::entry("emf_raw_data", kSubscribe), testing::entry("imu_raw/palm", kSubscribe),
                              testing::entry("imu_raw/thumb", kSubscribe), testing::entry("hand_side", kGet)},
                             sn_, rates({{"emf_raw_data", 100}, {"imu_raw/palm", 100}}));
};

// The rate is set through the virtual topic "emf_poses" and read back under "emf_raw_data", the
// real stream it is computed from.
TEST_F(StreamRate, AVirtualEntryPointSetsItsRootStream) {
  auto sub = hub_->subscribe_real(sn_, "emf_raw_data", client_);
  ASSERT_TRUE(sub.ok());
  // Two layers: the result is ok because the stream exists, and the optional inside is empty
  // because no rate has been set.
  EXPECT_FALSE(hub_->stream_rate(sn_, "emf_raw_data").value().has_value());
  // The backend answers a rate request with this value, which stands for the rate the device
  // applied.
  backend_->set_rate_reply(std::uint16_t{50});
  EXPECT_EQ(text_of(hub_->set_stream_rate(sn_, "emf_poses", 50)), "ok");
  EXPECT_EQ(hub_->stream_rate(sn_, "emf_raw_data").value(), std::optional<std::uint16_t>(50));
  EXPECT_EQ(backend_->rate_requests(), 1);

  // The rate lives and dies with the record.
  hub_->release(sn_, "emf_raw_data", SubscriptionKind::Real);
  // `sub` held the only reference, so the release removed the record, and this subscription gets a
  // new one without the 50.
  auto again = hub_->subscribe_real(sn_, "emf_raw_data", client_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(hub_->stream_rate(sn_, "emf_raw_data").value().has_value());
}

// The step is the native rate over the rate in force, rounded to the nearest whole number with
// halves going up. At 100 Hz native, 30 gives 3.33 and so 3, 45 gives 2.22 and so 2, and 40 gives
// 2.5 and so 3.
TEST_F(StreamRate, SequenceStepFollowsTheRequestedRate) {
  auto sub = hub_->subscribe_real(sn_, "imu_raw/palm", client_);
  ASSERT_TRUE(sub.ok());
  struct Case {
    // `requested` goes to the hub and `applied` is the scripted device answer. They differ for
    // 120, which the device caps at 100, and for 0, which it answers with its native 100.
    std::uint16_t requested, applied, step;
    // The applied rate is what gets recorded, so 120 is stored as 100. A request of 0 leaves no
    // recorded rate.
    std::optional<std::uint16_t> recorded;
  };
  // The cases share one subscription, so their order counts: the request of 0 comes after a
  // recorded 100 and has to clear it.
  const std::vector<Case> cases = {
      {30, 30, 3, 30}, {45, 45, 2, 45}, {40, 40, 3, 40}, {100, 100, 1, 100}, {120, 100, 1, 100}, {0, 100, 1, {}},
  };
  for (const auto& c : cases) {
    backend_->set_rate_reply(c.applied);
    const auto r = hub_->set_stream_rate(sn_, "imu_raw/palm", c.requested);
    ASSERT_TRUE(r.ok()) << c.requested << ": " << text_of(r);
    EXPECT_EQ(*r, c.applied);
    // The statistics are found by serial and stream name, the same pair the rate was set for.
    EXPECT_EQ(stream_stats::stream_stats_for(sn_, "imu_raw/palm")->expected_step(), c.step) << c.requested;
    EXPECT_EQ(hub_->stream_rate(sn_, "imu_raw/palm").value(), c.recorded) << c.requested;
  }
}

// The refusals also show the order of the checks. "__global__" is not registered either, yet the
// answer is about the global topic, so that check comes before the device lookup.
TEST_F(StreamRate, RefusalsOfASet) {
  ScopedCapture capture(Level::Debug);
  struct Case {
    std::string device, topic;
    std::string text;
  };
  // "emf_raw_data" fails because it is a root and not an entry point. "tactile" is an entry point
  // of the glove, but this device reports no rate capability for it.
  const std::vector<Case> cases = {
      {"__global__", "tf", "Unsupported operation: global topic 'tf' does not support rate control"},
      {"NOBODY", "emf_poses", "Internal error: Device 'NOBODY' not registered"},
      {sn_, "emf_raw_data", "Unsupported operation: 'emf_raw_data' is not a rate-control entry point"},
      {sn_, "tactile", "Unsupported operation: device 'RATEGLOVE1' cannot change the rate of 'tactile'"},
      // Nobody subscribes the root stream: refused before the device is asked.
      {sn_, "imu_raw/palm", "Stream closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(hub_->set_stream_rate(c.device, c.topic, 10)), c.text) << c.topic;
  // None of the refusals may cost a request to the device.
  EXPECT_EQ(backend_->rate_requests(), 0);
  // An unknown device is logged as an error, a root stream without a subscriber only at Debug.
  EXPECT_TRUE(capture->contains(Level::Error, kHubLogTarget, "set_stream_rate: device 'NOBODY' not registered"));
  EXPECT_TRUE(capture->contains(
      Level::Debug, kHubLogTarget,
      "set_stream_rate: root stream 'imu_raw/palm' of 'imu_raw/palm' has no active subscription on 'RATEGLOVE1'"));
}

// The subscription and capability checks pass here, so what the caller sees is decided by the
// device's answer.
TEST_F(StreamRate, DeviceAnswersMapToErrors) {
  auto sub = hub_->subscribe_real(sn_, "imu_raw/palm", client_);
  ASSERT_TRUE(sub.ok());
  backend_->set_rate_reply(std::uint16_t{25});
  // Leaves a rate of 25 and a step of 100 / 25 = 4 behind, the state the failed sets below must
  // not disturb.
  ASSERT_TRUE(hub_->set_stream_rate(sn_, "imu_raw/palm", 25).ok());
  struct Case {
    ClientError answer;
    std::string text;
  };
  // A stream the device does not know reads the same as one nobody subscribes. An Unsupported
  // answer keeps the device's own words, and the timeout text is taken from the general error
  // conversion.
  const std::vector<Case> cases = {
      {ClientError::StreamNotFound{}, "Stream closed"},
      {ClientError::Unsupported{"the device cannot change the rate of this stream"},
       "Unsupported operation: the device cannot change the rate of this stream"},
      {ClientError::OperationTimeout{}, SdkError::from_client_error(ClientError::OperationTimeout{}).to_string()},
  };
  for (const auto& c : cases) {
    backend_->set_rate_reply(kivo::err(c.answer));
    EXPECT_EQ(text_of(hub_->set_stream_rate(sn_, "imu_raw/palm", 10)), c.text);
  }
  // A failed set changes neither the recorded rate nor the step.
  EXPECT_EQ(hub_->stream_rate(sn_, "imu_raw/palm").value(), std::optional<std::uint16_t>(25));
  // Had a refused request for 10 been applied, the step would now be 10.
  EXPECT_EQ(stream_stats::stream_stats_for(sn_, "imu_raw/palm")->expected_step(), 4);
}

TEST_F(StreamRate, FirmwareWithoutRateControlAndOtherClasses) {
  auto backend = std::make_shared<testing::StreamBackend>();
  // No capabilities are passed, which the hub takes as firmware without rate control.
  auto client = testing::stream_client(backend, {testing::entry("imu_raw/palm", kSubscribe)}, "OLDFW");
  hub_->register_device("OLDFW", device_class::kGlove, params::SdkParamStore::unbound("OLDFW", device_class::kGlove));
  hub_->set_device("OLDFW", client);
  // The stream is not subscribed either, so this text shows that the firmware is checked before
  // the subscription.
  EXPECT_EQ(text_of(hub_->set_stream_rate("OLDFW", "imu_raw/palm", 10)),
            "Unsupported operation: device 'OLDFW' runs firmware without rate control");

  hub_->register_device("GEN1", device_class::kHandGen1,
                        params::SdkParamStore::unbound("GEN1", device_class::kHandGen1));
  // The client without rate capabilities serves here as well. The refusals below name the topic
  // and not the firmware, so the entry point is checked first.
  hub_->set_device("GEN1", client);
  // These are entry points of other classes: "imu" and "joint_states" of the second-generation
  // hand, "emf_poses" of the glove.
  for (const char* topic : {"imu", "joint_states", "emf_poses"}) {
    EXPECT_EQ(text_of(hub_->set_stream_rate("GEN1", topic, 10)),
              fmt::format("Unsupported operation: '{}' is not a rate-control entry point", topic));
  }
}

// Every entry point of every class and the stream whose rate it sets: a
// wrong root changes another stream's rate (one finger's for another's).
TEST(StreamRateTable, EachEntryPointNamesItsOwnRootStream) {
  // An empty root means that the topic is not an entry point for that class.
  struct Row {
    std::uint8_t cls;
    const char* topic;
    std::optional<std::string_view> root;
  };
  const Row rows[] = {
      {device_class::kGlove, "emf_poses", "emf_raw_data"},
      {device_class::kGlove, "imu_raw/index", "imu_raw/index"},
      {device_class::kGlove, "imu_raw/middle", "imu_raw/middle"},
      {device_class::kGlove, "imu_raw/palm", "imu_raw/palm"},
      {device_class::kGlove, "imu_raw/pinky", "imu_raw/pinky"},
      {device_class::kGlove, "imu_raw/ring", "imu_raw/ring"},
      {device_class::kGlove, "imu_raw/thumb", "imu_raw/thumb"},
      {device_class::kGlove, "tactile", "tactile"},
      {device_class::kGlove, "tactile_zones", "tactile_zones"},
      {device_class::kGlove, "emf_raw_data", std::nullopt},  // a root, not an entry point
      {device_class::kGlove, "imu_data/ring", std::nullopt},
      {device_class::kHandGen2, "fingertip/index/data", "fingertip/index/data"},
      {device_class::kHandGen2, "fingertip/middle/data", "fingertip/middle/data"},
      {device_class::kHandGen2, "fingertip/pinky/data", "fingertip/pinky/data"},
      {device_class::kHandGen2, "fingertip/ring/data", "fingertip/ring/data"},
      {device_class::kHandGen2, "fingertip/thumb/data", "fingertip/thumb/data"},
      {device_class::kHandGen2, "imu", "imu"},
      {device_class::kHandGen2, "joint_diagnostics", "realtime_stream"},
      {device_class::kHandGen2, "joint_states", "realtime_stream"},
      {device_class::kHandGen2, "realtime_stream", std::nullopt},
      {device_class::kHandGen2, "imu_raw/palm", std::nullopt},  // another class's entry point
      {device_class::kHandGen1, "joint_states", std::nullopt},
      {device_class::kExample, "example", std::nullopt},
  };
  for (const auto& row : rows) {
    // Works on the table alone, without a hub or a device. The class is printed as int because a
    // std::uint8_t would be streamed as a character.
    EXPECT_EQ(rate_root_stream(kivo_sdk::devices::rate_entry_points(row.cls), row.topic), row.root)
        << "class " << int(row.cls) << ", " << row.topic;
  }
}

// "joint_states" and "joint_diagnostics" both come from "realtime_stream", so the later set wins
// for both of them.
TEST_F(StreamRate, TwoEntryPointsShareOneRecordedRate) {
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {testing::entry("realtime_stream", kSubscribe)}, "HAND2",
                                       rates({{"realtime_stream", 1000}}));
  hub_->register_device("HAND2", device_class::kHandGen2,
                        params::SdkParamStore::unbound("HAND2", device_class::kHandGen2));
  hub_->set_device("HAND2", client);
  // Reading the rate needs the root among the real topics; a path the device does not have is
  // answered with "Path not found".
  hub_->set_real_topics("HAND2", {"realtime_stream"});
  auto sub = hub_->subscribe_real("HAND2", "realtime_stream", client);
  ASSERT_TRUE(sub.ok());
  backend->set_rate_reply(std::uint16_t{200});
  ASSERT_TRUE(hub_->set_stream_rate("HAND2", "joint_states", 200).ok());
  // Set through "joint_states" but stored under the root; the entry point has no rate of its own.
  EXPECT_EQ(hub_->stream_rate("HAND2", "realtime_stream").value(), std::optional<std::uint16_t>(200));
  backend->set_rate_reply(std::uint16_t{500});
  ASSERT_TRUE(hub_->set_stream_rate("HAND2", "joint_diagnostics", 500).ok());
  EXPECT_EQ(hub_->stream_rate("HAND2", "realtime_stream").value(), std::optional<std::uint16_t>(500));
  // 1000 Hz native over 500 gives 2. The earlier 200 would have given 5.
  EXPECT_EQ(stream_stats::stream_stats_for("HAND2", "realtime_stream")->expected_step(), 2);
}

TEST_F(StreamRate, RefusalsOfARead) {
  // stream_rate returns an optional inside its result, so the `text_of` above does not accept it.
  const auto text = [&](std::string_view sn, std::string_view topic) {
    const auto r = hub_->stream_rate(sn, topic);
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  // The read reports an unknown device with another text than the set, which answers with an
  // internal error.
  EXPECT_EQ(text("NOBODY", "imu_raw/palm"), "Device not found");
  // The opposite of a set, which takes "emf_poses" and refuses "emf_raw_data".
  EXPECT_EQ(text(sn_, "emf_poses"),
            "Unsupported operation: 'emf_poses' is a virtual topic; current rate is stored on its real device stream");
  EXPECT_EQ(text(sn_, "hand_side"), "Unsupported operation: 'hand_side' is not a subscribable real device stream");
  // This path is neither a topic nor a resource of the device, while "hand_side" above is a known
  // resource that cannot be subscribed.
  EXPECT_EQ(text(sn_, "nothing"), "Path not found: nothing");
  // A set on an unsubscribed stream fails with "Stream closed", but a read succeeds with an empty
  // optional.
  EXPECT_EQ(text(sn_, "imu_raw/thumb"), "ok") << "a real stream nobody subscribes has no rate";
}

}  // namespace
}  // namespace kivo_sdk::hub
