// The manager's global topics: the lookup over the built-in class tables,
// the merged subscription through the hub (and its release), and the hub the
// process's manager is given.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/pass_through.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;

// The manager gets a client but no hub and no connected device, so an answer can come only from
// tables it can consult without either.
TEST(GlobalTopicLookup, OnlyTheGlobalTopicsOfTheClassTables) {
  ManagerServices services;
  services.client = std::make_shared<ScriptedClient>();
  auto m = SdkManager::create(std::move(services));
  for (const char* path : {"tf", "tf_static"}) {
    const auto topic = m->find_global_topic(path);
    ASSERT_TRUE(topic) << path;
    // Comparing the whole record means that a change in any of its fields fails here, not only a
    // change of path or schema.
    EXPECT_EQ(*topic, (TopicSummary{path, 0x8004, true, false, true, 0}));
  }
  // Other topic paths, an unknown name and the empty string must all give an empty result, so the
  // lookup cannot be a mere check that the path exists.
  for (const char* path : {"emf_poses", "imu_data/palm", "example", "joint_states", "nowhere", ""}) {
    EXPECT_FALSE(m->find_global_topic(path)) << path;
  }
}

// With no device connected the failure shows in two ways: the caller gets PathNotFound carrying
// the path, and the hub's log target gets exactly one error line.
TEST_F(ManagerTest, AGlobalTopicNoDeviceOffersIsNotFound) {
  auto m = make_manager();
  ScopedCapture capture(Level::Error);
  const auto sub = m->subscribe_virtual_global_untyped("tf");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error(), SdkError(SdkError::PathNotFound{"tf"}));
  EXPECT_EQ(capture->count_containing(Level::Error, hub::kHubLogTarget,
                                      "subscribe_virtual_global_untyped: no connected device provides resource 'tf'"),
            1u);
}

using test_support::pass_through;

// Through the real hub over a table of the test's own: the merged stream,
// its schema, and its reference given back on close.
TEST(GlobalTopicSubscription, MergedThroughTheHubAndReleasedOnClose) {
  // The table function and the registration below must use the same class number; for any other
  // class the hub is handed an empty table.
  constexpr std::uint8_t kClass = 203;
  // The hub's table function captures this vector by reference, so it is declared before the hub
  // and has to outlive it.
  std::vector<hub::VirtualResourceSpec> table(1);
  table[0].path = "g";
  table[0].dependencies = {"raw"};
  table[0].access = 4;
  table[0].schema_id = 0x8004;
  table[0].global = true;
  // The handler returns at once: it opens a channel of 16 entries, leaves a task on the given
  // runtime to copy the primary stream into it, and hands back the reading end.
  table[0].handler = [](StreamReceiver primary, params::SdkParamStore::Ptr, hub::DependencyValues,
                        kivo::rt::Handle runtime) -> kivo::Result<StreamReceiver, SdkError> {
    auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(16);
    runtime.spawn(pass_through(std::move(primary), std::move(tx)));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  };
  auto hub = hub::Hub::create(
      [&](std::uint8_t cls) { return cls == kClass ? hub::VirtualTable(table) : hub::VirtualTable{}; });
  auto backend = std::make_shared<kivo_sdk::testing::StreamBackend>();
  auto client = kivo_sdk::testing::stream_client(backend, {kivo_sdk::testing::entry("raw", 4)}, "GG1");
  // The device is introduced under its class first, then given its client, then the names it
  // really offers; "raw" must be the same name in the table, the client and both lists.
  hub->register_device("GG1", kClass, params::SdkParamStore::unbound("GG1", kClass));
  hub->set_device("GG1", client);
  hub->set_real_topics("GG1", {"raw"});
  hub->set_real_resources("GG1", {"raw"});

  ManagerServices services;
  services.client = std::make_shared<ScriptedClient>();
  services.hub = hub;
  auto m = SdkManager::create(std::move(services));
  auto sub = m->subscribe_virtual_global_untyped("g");
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  EXPECT_EQ(sub->schema_id, 0x8004);
  EXPECT_EQ(sub->subscription.serial_number(), "__global__");
  // One subscriber holds one reference. The merged stream belongs to no single device, hence the
  // reserved serial number "__global__" above.
  EXPECT_EQ(hub->global_subscription("g")->ref_count, 1u);
  // The bytes cross the task started by the handler, so they arrive some time after the publish
  // and the test has to poll for them.
  backend->publish("raw", {3, 1});
  EXPECT_TRUE(kivo_testing::wait_until([&] { return sub->subscription.try_recv().ok(); }));
  sub->subscription.close();
  // These checks do not wait: closing the last subscriber takes the count from 1 to 0 and removes
  // both the global entry and the virtual subscription behind it before close returns.
  EXPECT_FALSE(hub->global_subscription("g"));
  EXPECT_EQ(hub->virtual_subscription_count(), 0u);

  // A holder of the hub's own parts gives its reference back through the manager.
  auto parts = hub->subscribe_virtual_global("g");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(hub->global_subscription("g")->ref_count, 1u);
  // The parts are still alive at this point, so it is this call by path, and not a destructor,
  // that takes the count to 0.
  m->release_global_subscription("g");
  EXPECT_FALSE(hub->global_subscription("g"));
}

// The factory is process-wide state and a later call replaces it. The services are read directly,
// so no global manager has to be built for either half of the case.
TEST(GlobalManagerServices, TheProcessHubUnlessTheFactoryGivesOne) {
  set_global_manager_services([] {
    ManagerServices s;
    s.client = std::make_shared<ScriptedClient>();
    return s;
  });
  EXPECT_EQ(global_manager_services().hub, hub::Hub::global());
  auto own = std::make_shared<kivo_sdk::testing::MemoryHub>();
  // The factory stays installed after the test returns, so it holds the hub by value through its
  // shared pointer.
  set_global_manager_services([own] {
    ManagerServices s;
    s.client = std::make_shared<ScriptedClient>();
    s.hub = own;
    return s;
  });
  EXPECT_EQ(global_manager_services().hub, own);
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
