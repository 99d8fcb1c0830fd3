// The hub's device registry: registration and its setters, routing by
// class, the virtual checks and listings, and unregistration.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

using kivo_core::access::kSubscribe;

// With these twelve real paths set, the listing test gets 15 public virtual topics, and with none
// of them it gets none. The lists and counts expected there depend on this set.
const resource_table::PathSet kGloveInputs = {
    "emf_raw_data",  "emf_calib_data", "emf_spatial_calib_data", "hand_side",     "imu_raw/palm", "imu_raw/thumb",
    "imu_raw/index", "imu_raw/middle", "imu_raw/ring",           "imu_raw/pinky", "tactile",      "tactile_zones"};

// Each test runs on a new fixture object and so on a new hub, which is why names such as "GL" can
// be registered in more than one test.
class HubRegistry : public ::testing::Test {
 protected:
  // The store is built for the same serial and class as the record, so the class read through the
  // store agrees with the routing answer. No client, topics or resources are set here; a test that
  // needs them must add them after this call.
  void reg(const std::string& sn, std::uint8_t cls) {
    hub_->register_device(sn, cls, params::SdkParamStore::unbound(sn, cls));
  }
  std::shared_ptr<Hub> hub_ =
      Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
};

// An unknown device is reported in three ways: the routing lookup returns an error, the store
// lookup a null pointer and the schema lookup nullopt.
TEST_F(HubRegistry, RoutingFollowsTheRegisteredClass) {
  ScopedCapture capture;
  reg("G1", device_class::kGlove);
  EXPECT_EQ(hub_->device_routing("G1").value(), device_class::kGlove);
  ASSERT_NE(hub_->sdk_param_store("G1"), nullptr);
  EXPECT_EQ(hub_->sdk_param_store("G1")->device_class(), device_class::kGlove);

  const auto missing = hub_->device_routing("NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Internal error: Device 'NOPE' not registered");
  // The routing failure is logged at Error, so it stays out of the count of warnings taken below.
  EXPECT_TRUE(capture->contains(Level::Error, kHubLogTarget, "device routing lookup: device 'NOPE' not registered"));
  EXPECT_EQ(hub_->sdk_param_store("NOPE"), nullptr);
  EXPECT_EQ(hub_->virtual_schema_id("NOPE", "tf"), std::nullopt);
  EXPECT_EQ(capture->count_containing(Level::Warn, kHubLogTarget, ""), 0u) << "store and schema lookups are silent";

  // A second registration replaces the record.
  reg("G1", device_class::kHandGen2);
  // The answer must come from the second registration; the glove class of the first one must not
  // survive it.
  EXPECT_EQ(hub_->device_routing("G1").value(), device_class::kHandGen2);
}

// The refused setters are judged by three signs: their log lines, the client's reference count,
// and the state that a later registration of the same name begins with.
TEST_F(HubRegistry, SettersOfAnUnknownDeviceWarnAndDropTheValue) {
  ScopedCapture capture;
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {});
  hub_->set_device("LATE", client);
  hub_->set_real_topics("LATE", {"a"});
  hub_->set_real_resources("LATE", {"a"});
  for (const char* line : {"set_device: device 'LATE' not registered", "set_real_topics: device 'LATE' not registered",
                           "set_real_resources: device 'LATE' not registered"}) {
    EXPECT_TRUE(capture->contains(Level::Warn, kHubLogTarget, line)) << line;
  }
  EXPECT_FALSE(hub_->is_registered("LATE"));
  // The single reference is the local `client`. A hub that had stored the pointer for later would
  // bring the count to 2.
  EXPECT_EQ(client.use_count(), 1) << "the hub kept no reference";

  // A later registration starts without a client: rate control finds none.
  reg("LATE", device_class::kGlove);
  // "emf_poses" is a rate-control entry point of the glove class, so the call is not refused for
  // its topic and the missing client decides the answer.
  const auto rate = hub_->set_stream_rate("LATE", "emf_poses", 10);
  ASSERT_FALSE(rate.ok());
  EXPECT_TRUE(rate.error().is<SdkError::DeviceNotFound>());
  // ... and no real resources: no virtual topic is available.
  EXPECT_TRUE(hub_->available_virtual_topics("LATE", true).empty());
}

// Virtual resources come from the device's class: the default and first-generation hand classes
// have none of the paths asked for here, while the glove has them for "hand_joint_angles" and
// "tf".
TEST_F(HubRegistry, VirtualChecksByClass) {
  ScopedCapture capture;
  reg("D0", device_class::kDefault);
  reg("H1", device_class::kHandGen1);
  reg("GL", device_class::kGlove);
  // This path is set as a real resource to show that being present on the device does not make it
  // virtual: the checks below answer false and nullopt for it.
  hub_->set_real_resources("GL", {"imu_raw/palm"});
  for (const char* sn : {"D0", "H1"}) {
    for (const char* p : {"hand_joint_angles", "tf", "joint_states", "x"})
      EXPECT_FALSE(hub_->is_virtual_resource(sn, p));
  }
  EXPECT_TRUE(hub_->is_virtual_resource("GL", "hand_joint_angles"));
  EXPECT_TRUE(hub_->is_virtual_resource("GL", "calibration.hand_model_path"));
  EXPECT_FALSE(hub_->is_virtual_resource("GL", "imu_raw/palm"));
  EXPECT_EQ(hub_->virtual_schema_id("GL", "tf"), 0x8004);
  EXPECT_EQ(hub_->virtual_schema_id("GL", "imu_raw/palm"), std::nullopt);
  EXPECT_EQ(hub_->virtual_resource("GL", "tf")->access, kSubscribe);
  // A global topic is not addressed through one device. The rate tests ask for "tf" under the name
  // "__global__".
  EXPECT_TRUE(hub_->virtual_resource("GL", "tf")->global);

  // These three queries answer an unknown device with false or an empty list, and each warns under
  // its own function name, unlike the silent schema lookup.
  EXPECT_FALSE(hub_->is_virtual_resource("GONE", "tf"));
  EXPECT_TRUE(capture->contains(Level::Warn, kHubLogTarget, "is_virtual_resource: device 'GONE' not registered"));
  EXPECT_TRUE(hub_->available_virtual_topics("GONE", false).empty());
  EXPECT_TRUE(capture->contains(Level::Warn, kHubLogTarget, "available_virtual_topics: device 'GONE' not registered"));
  EXPECT_TRUE(hub_->available_virtual_resources("GONE", false).empty());
  EXPECT_TRUE(
      capture->contains(Level::Warn, kHubLogTarget, "available_virtual_resources: device 'GONE' not registered"));
}

// The flag passed to the listings widens them: false gives the public entries, true adds the
// others.
TEST_F(HubRegistry, VirtualTopicListsOfAGlove) {
  reg("GL", device_class::kGlove);
  hub_->set_real_resources("GL", kGloveInputs);
  // Reduces the summaries to their paths and keeps their order, so the comparison below also fixes
  // the order of the list.
  const auto paths = [](const std::vector<TopicSummary>& topics) {
    std::vector<std::string> out;
    for (const auto& t : topics) out.push_back(t.path);
    return out;
  };
  const auto pub = hub_->available_virtual_topics("GL", false);
  EXPECT_EQ(paths(pub), (std::vector<std::string>{"emf_poses", "tf_static", "imu_data/palm", "imu_data/thumb",
                                                  "imu_data/index", "imu_data/middle", "imu_data/ring",
                                                  "imu_data/pinky", "tip_poses", "hand_joint_angles", "hand_skeleton",
                                                  "tactile_point_cloud", "tactile_residual", "tactile_binary", "tf"}));
  // The id 0x8004 is the one virtual_schema_id gives for "tf"; the listing and the lookup must
  // agree.
  EXPECT_EQ(pub.back(), (TopicSummary{"tf", 0x8004, true, false, true, 0}));
  // 26 against 15 public topics: eleven are listed only when the flag is true.
  EXPECT_EQ(hub_->available_virtual_topics("GL", true).size(), 26u);

  // Nothing real: nothing listed, one debug line per public topic.
  ScopedCapture capture(Level::Debug);
  // The empty set replaces the earlier inputs; if the setter merged them, the topics would still
  // be listed.
  hub_->set_real_resources("GL", {});
  EXPECT_TRUE(hub_->available_virtual_topics("GL", false).empty());
  // One line for each of the 15 topics listed above. The capture was opened after those listings,
  // so nothing they logged is counted.
  EXPECT_EQ(capture->count_containing(Level::Debug, kHubLogTarget, "unavailable: dependency check failed"), 15u);

  const auto resources = hub_->available_virtual_resources("GL", false);
  // Unlike the topics, these six resources stay listed with no real resource set, so an empty
  // input set does not empty this list.
  ASSERT_EQ(resources.size(), 6u);
  EXPECT_EQ(resources[0], (ResourceSummary{"visualization.waist_to_wrist_offset.position", 0x0015, true, true, false,
                                           false, false, 0}));
  EXPECT_EQ(hub_->available_virtual_resources("GL", true).size(), 20u);
}

// U2 has a stream of the same name as U1, so a removal that matched on the path alone would also
// disconnect `c` and fail here.
TEST_F(HubRegistry, UnregisterDisconnectsTheDevicesSubscriptions) {
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client =
      testing::stream_client(backend, {testing::entry("s1", kSubscribe), testing::entry("s2", kSubscribe)}, "U1");
  auto other_backend = std::make_shared<testing::StreamBackend>();
  auto other = testing::stream_client(other_backend, {testing::entry("s1", kSubscribe)}, "U2");
  reg("U1", device_class::kDefault);
  reg("U2", device_class::kDefault);
  auto a = hub_->subscribe_real("U1", "s1", client);
  auto b = hub_->subscribe_real("U1", "s2", client);
  auto c = hub_->subscribe_real("U2", "s1", other);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Kept for two later uses: the log line must carry this id, and the subscription made after the
  // new registration must have another.
  const auto s1_id = a->stream_id;

  ScopedCapture capture(Level::Debug);
  hub_->unregister_device("U1");
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget, "unregister_device: device 'U1' removed from hub"));
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                fmt::format("unregister_device: aborted stale subscription for 's1' on 'U1' "
                                            "(stream_id={})",
                                            s1_id)));
  // The handles see the removal through their own `disconnected` flags, without asking the hub.
  EXPECT_TRUE(a->disconnected->load());
  EXPECT_TRUE(b->disconnected->load());
  EXPECT_FALSE(c->disconnected->load());
  EXPECT_FALSE(hub_->real_subscription("U1", "s1"));
  EXPECT_FALSE(hub_->real_subscription("U1", "s2"));
  EXPECT_TRUE(hub_->real_subscription("U2", "s1"));
  // The channel closes once the aborted forwarder has gone.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    // Other outcomes are possible until the forwarder is gone, so only Closed ends the wait.
    auto got = a->receiver.try_recv();
    return !got.ok() && got.error().kind == kivo::rt::broadcast::TryRecvError::Kind::Closed;
  }));
  // A later release finds nothing and says nothing.
  capture.sink().clear();
  // A handle may be closed after its device was unregistered; its release must then be a silent
  // no-op.
  hub_->release("U1", "s1", SubscriptionKind::Real);
  EXPECT_TRUE(capture->lines().empty());

  // Registered again, the device gets new records.
  reg("U1", device_class::kDefault);
  auto again = hub_->subscribe_real("U1", "s1", client);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->stream_id, s1_id);
  // The count starts again at 1. Had the old record survived with the reference of `a`, it would
  // be 2.
  EXPECT_EQ(hub_->real_subscription("U1", "s1")->ref_count, 1u);
  EXPECT_FALSE(again->disconnected->load());
}

// Registering a known device again swaps its registry record but leaves its subscriptions alone;
// only unregistering ends them.
TEST_F(HubRegistry, ReRegistrationKeepsSubscriptionsAndUnknownNamesRemoveNothing) {
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {testing::entry("s1", kSubscribe)}, "R1");
  reg("R1", device_class::kDefault);
  auto a = hub_->subscribe_real("R1", "s1", client);
  ASSERT_TRUE(a.ok());
  // The class changes from default to glove while `a` is still open.
  reg("R1", device_class::kGlove);
  EXPECT_TRUE(hub_->real_subscription("R1", "s1"));

  ScopedCapture capture(Level::Debug);
  hub_->unregister_device("NEVER");
  // Nothing is logged for an unknown name, not even at Debug, unlike the setters, which warn.
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_TRUE(hub_->real_subscription("R1", "s1"));
  EXPECT_FALSE(a->disconnected->load());
}

}  // namespace
}  // namespace kivo_sdk::hub
