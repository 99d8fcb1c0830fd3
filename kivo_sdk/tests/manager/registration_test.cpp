// Registration and removal: predecessor cleanup, the bridge and node token of
// a shared native device, instance checks, disconnect, the disconnect-cleanup
// and connection-telemetry tasks, and concurrent connects and disconnects.
#include <gtest/gtest.h>

#include <thread>

#include "kivo_devsim/profile.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/wait.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_testing::wait_until;

// A glove emulator with its own serial number, connected over UDP.
kivo_sdk::testing::EmulatedDevice glove(std::string sn, std::string alias = "dev") {
  auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
  EXPECT_TRUE(profile.ok());
  // ASSERT macros cannot be used in a function that returns a value, so a failed load is recorded
  // and an empty device returned; callers check it with ASSERT_TRUE.
  if (!profile) return {};
  profile->serial_number = std::move(sn);
  return kivo_sdk::testing::connect_emulated(std::move(profile).value(), std::move(alias));
}

// Gives the list's size when the item is absent. Since that is greater than any real position, a
// test must check that an item is present before its order means anything.
std::size_t index_of(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

// Adds a connect helper that decides which device the client hands out, so that a test can put a
// chosen device, emulated or scripted, under any alias.
class RegistrationTest : public ManagerTest {
 protected:
  // Connects `alias` by address; the client answers with `device`.
  kivo::Result<SdkManager::DevicePtr, SdkError> connect(const SdkManager::Ptr& m, const std::string& alias,
                                                        SharedDevice device, bool share = true) {
    // The opener ignores its arguments, so the address below is only a form to fill. It stays
    // installed until the next call replaces it.
    client_->set_opener(
        [device](const std::string&, const std::string&) -> ScriptedClient::Result<SharedDevice> { return device; });
    ConnectOptions o;
    o.share_over_zenoh = share;
    return m->connect(ConnectTarget::address("127.0.0.1:5555"), alias, o);
  }
};

// One manager holds a shared and an unshared device side by side, so the difference must come from
// the connect option and not from the manager's services.
TEST_F(RegistrationTest, SharedNativeDeviceGetsABridgeAndNodeToken) {
  auto m = make_manager(/*with_sharing=*/true);
  auto a = glove("GLVA000000000001");
  ASSERT_TRUE(a);
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  EXPECT_TRUE(m->has_bridge("dev"));
  // The priority is the one the fake sharing hands out; the manager passes it on unchanged.
  EXPECT_EQ(m->node_token_priority("dev"), 4u);
  EXPECT_EQ(telemetry_->count("registered GLVA000000000001"), 1u);

  auto b = glove("GLVB000000000002");
  ASSERT_TRUE(b);
  ASSERT_TRUE(connect(m, "solo", b.device, /*share=*/false).ok());
  EXPECT_FALSE(m->has_bridge("solo"));
  EXPECT_EQ(m->node_token_priority("solo"), std::nullopt);
  // Still 1 after both connects: the unshared device did not start a bridge, not even one that was
  // stopped again.
  EXPECT_EQ(sharing_->bridges_started.load(), 1);
}

// Devices already reached over Zenoh never get a bridge here. Two started entries mean a sharer
// with node token and bridge watcher, one means a mere user that watches for the disconnect, and
// none means sharing was switched off.
TEST_F(RegistrationTest, ZenohDevicesGetTheirWatcher) {
  struct Case {
    std::string protocol;
    bool client_attach;
    bool attach_only;
    bool share;
    std::vector<std::string> started;
  };
  // Only the first case is a sharer: it has the expected protocol, attaches in neither way and
  // wants sharing. An attach by option, an attach reported by the client, or another protocol each
  // reduce it to the disconnect watcher.
  const Case cases[] = {
      {"kivo-proto", false, false, true, {"node_token ZEN_01", "bridge_watcher dev ZEN.01 priority=4 liveness=3000"}},
      {"kivo-proto", false, true, true, {"disconnect_watcher dev ZEN.01"}},
      {"kivo-proto", true, false, true, {"disconnect_watcher dev ZEN.01"}},
      {"kivo-proto", false, false, false, {}},
      {"other-proto", false, false, true, {"disconnect_watcher dev ZEN.01"}},
  };
  // The address spells the serial number with an underscore, the record with a dot. The connect
  // goes by the dotted one.
  client_->set_discovery({discovered("zenoh://ZEN_01", "ZEN.01", kivo_client::TransportKind::Zenoh)});
  for (const auto& c : cases) {
    // The sharing record only grows, so each case gets its own and a manager built on it; client
    // and hub are shared.
    auto sharing = std::make_shared<FakeSharing>(runtime_.handle());
    ManagerServices s;
    s.client = client_;
    s.hub = hub_;
    s.sharing = sharing;
    auto m = SdkManager::create(std::move(s));
    auto device = zenoh_device(runtime_.handle(), "ZEN.01", c.protocol, c.client_attach);
    client_->set_opener(
        [device](const std::string&, const std::string&) -> ScriptedClient::Result<SharedDevice> { return device; });
    ConnectOptions o;
    o.attach_only = c.attach_only;
    o.share_over_zenoh = c.share;
    auto r = m->connect(ConnectTarget::serial_number("ZEN.01"), "dev", o);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The node token is named with the underscore form ZEN_01, while the watcher keeps the real
    // serial number ZEN.01.
    EXPECT_EQ(sharing->started(), c.started) << c.protocol << " attach=" << c.attach_only;
    EXPECT_EQ(m->has_watcher("dev"), !c.started.empty());
    // A token priority is present just in the case with two entries, the node token and the bridge
    // watcher.
    EXPECT_EQ(m->node_token_priority("dev").has_value(), c.started.size() == 2);
    EXPECT_FALSE(m->has_bridge("dev"));
    // Frees the alias in the shared client for the next case, and shows that watcher and token go
    // with the device.
    ASSERT_TRUE(m->disconnect("dev", DisconnectReason::UserInitiated).ok());
    EXPECT_FALSE(m->has_watcher("dev"));
    EXPECT_EQ(m->node_token_priority("dev"), std::nullopt);
  }
}

// A serial number whose direct connect fails joins another process's bridge
// over Zenoh; the client reports that join as client-attach, yet the device
// is a sharer: node token and bridge watcher. Not found by the scan, the same.
TEST_F(RegistrationTest, JoiningAnotherProcesssBridgeMakesASharer) {
  struct Case {
    const char* name;
    std::vector<DiscoveredDevice> discovery;
  };
  const Case cases[] = {
      {"direct connect refused", {discovered("10.0.0.5:7000", "ZEN.01", kivo_client::TransportKind::Udp)}},
      {"not found by the scan", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sharing = std::make_shared<FakeSharing>(runtime_.handle());
    ManagerServices s;
    s.client = client_;
    s.hub = hub_;
    s.sharing = sharing;
    auto m = SdkManager::create(std::move(s));
    client_->set_discovery(c.discovery);
    // The last argument marks the device as client-attach. In the table of the previous test that
    // flag leads to a disconnect watcher, and here it must not.
    auto device = zenoh_device(runtime_.handle(), "ZEN.01", "kivo-proto", true);
    // Only the opening of a discovered device is refused, so the first case has to fall back to
    // another way of opening. The second case has nothing discovered and gets there directly.
    client_->set_opener([device](const std::string& kind, const std::string&) -> ScriptedClient::Result<SharedDevice> {
      if (kind == "discovered") return kivo::err(ClientError(ClientError::Protocol{"session already exists"}));
      return device;
    });
    auto r = m->connect(ConnectTarget::serial_number("ZEN.01"), "dev");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(sharing->started(),
              (std::vector<std::string>{"node_token ZEN_01", "bridge_watcher dev ZEN.01 priority=4 liveness=3000"}));
    ASSERT_TRUE(m->disconnect("dev", DisconnectReason::UserInitiated).ok());
  }
}

TEST_F(RegistrationTest, NodeTokenWithoutPriorityFallsBackToOne) {
  // Has to happen before the connect, which is when the token task asks for its priority.
  sharing_->priority.reset();
  auto m = make_manager(true);
  auto a = glove("GLVA000000000001");
  ASSERT_TRUE(a);
  // The manager waits up to 5 s for a priority. A bound of 4 s tells an early end of the task from
  // a wait that ran out, and still leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  // The token task ended without a priority: no wait for the 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // What can be queried is the absence of a priority, not a substitute number.
  EXPECT_EQ(m->node_token_priority("dev"), std::nullopt);
}

// Replaces a device whose manager state is still complete, and checks the order in three separate
// records: the manager's log, the hub's calls and the telemetry events.
TEST_F(RegistrationTest, PredecessorCleanupRunsBeforeTheNewDeviceIsStored) {
  auto m = make_manager(true);
  auto a = glove("GLVA000000000001");
  auto b = glove("GLVB000000000002");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  client_->forget("dev");  // the client let the old device go without an event

  // Started after the first connect, so the captured lines belong to the replacement alone.
  ScopedCapture log(Level::Info);
  auto r = connect(m, "dev", b.device);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*m->device("dev"))->serial_number(), "GLVB000000000002");

  std::vector<std::string> manager_lines;
  // Lines of other log targets are left out, so that positions in the list give the order of the
  // manager's own steps.
  for (const auto& l : log->lines()) {
    if (l.target == kLogTarget) manager_lines.push_back(l.message);
  }
  const auto cleanup = index_of(
      manager_lines, "[dev] cleaning up predecessor connection state (sn GLVA000000000001) before re-register");
  const auto stop = index_of(manager_lines, "Sent shutdown signal to DeviceBridge for 'dev'");
  // An absent line has the list's size as its position, so presence is settled before the two are
  // compared.
  ASSERT_LT(cleanup, manager_lines.size());
  ASSERT_LT(stop, manager_lines.size());
  EXPECT_LT(cleanup, stop);
  // Just the old device's bridge was stopped; the new one's is still running at the end.
  EXPECT_EQ(sharing_->bridges_stopped.load(), 1);

  const auto calls = hub_->calls();
  // The old serial number must leave the hub before the new one enters. The 1 after the new serial
  // number is the glove's class.
  const auto unregister = index_of(calls, "unregister_device GLVA000000000001");
  const auto reregister = index_of(calls, "register_device GLVB000000000002 1");
  ASSERT_LT(unregister, calls.size());
  EXPECT_LT(unregister, reregister);
  EXPECT_LT(index_of(telemetry_->events(), "removed GLVA000000000001"),
            index_of(telemetry_->events(), "registered GLVB000000000002"));
  EXPECT_TRUE(m->has_bridge("dev"));  // the new device's own
}

// The manager gives the bridge 2 s to end, logs a warning and goes on, so this case takes about
// that long. The alias must be free afterwards, even though the bridge's task never confirmed its
// stop.
TEST_F(RegistrationTest, BridgeThatDoesNotStopIsLoggedAndRemovalGoesOn) {
  // Set before the connect, so that the bridge is already a stubborn one when it is started.
  sharing_->stubborn = true;
  auto m = make_manager(true);
  auto a = glove("GLVA000000000001");
  ASSERT_TRUE(a);
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  ScopedCapture log(Level::Info);
  auto r = m->disconnect("dev", DisconnectReason::UserInitiated);
  ASSERT_TRUE(r.ok());
  // The result has two layers: ok() says that the call worked, the value says whether a device was
  // removed.
  EXPECT_TRUE(*r);
  EXPECT_TRUE(log->contains(Level::Warn, kLogTarget, "Bridge task for 'dev' did not complete within 2s timeout"));
  EXPECT_FALSE(m->device("dev"));
  EXPECT_FALSE(m->has_bridge("dev"));
}

TEST_F(RegistrationTest, DisconnectRemovesEverythingOfTheAlias) {
  auto m = make_manager(true);
  auto a = glove("GLVA000000000001");
  ASSERT_TRUE(a);
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  auto r = m->disconnect("dev", DisconnectReason::UserInitiated);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(m->device("dev"));
  EXPECT_FALSE(m->has_bridge("dev"));
  EXPECT_EQ(m->node_token_priority("dev"), std::nullopt);
  EXPECT_FALSE(hub_->device("GLVA000000000001"));
  // A disconnect by the user is reported as "active"; the removal is a separate event, and each
  // comes once.
  EXPECT_EQ(telemetry_->count("disconnect GLVA000000000001 active"), 1u);
  EXPECT_EQ(telemetry_->count("removed GLVA000000000001"), 1u);

  // Disconnecting an alias that is already gone is not an error: the call succeeds with the value
  // false.
  auto again = m->disconnect("dev", DisconnectReason::UserInitiated);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// An alias can be reused while calls and tasks for its former device are still under way. Each of
// them names the device instance it means, and must do nothing once the alias belongs to another.
TEST_F(RegistrationTest, OldInstanceDoesNotRemoveANewerOne) {
  auto m = make_manager();
  auto a = glove("GLVA000000000001");
  ASSERT_TRUE(a);
  ASSERT_TRUE(connect(m, "dev", a.device).ok());
  // Without this the client would still count the alias as in use and refuse the second connect.
  client_->forget("dev");
  auto newer = hand_device("NEWER0001");
  ASSERT_TRUE(connect(m, "dev", newer).ok());

  // Carries the old instance, so it must leave the alias alone although the name matches.
  m->remove_disconnected_device("dev", a.device, "GLVA000000000001");
  // The third argument limits the disconnect to that instance. Since it is no longer current, the
  // call succeeds but reports that nothing was removed.
  auto r = m->disconnect("dev", DisconnectReason::TransportError, a.device);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ASSERT_TRUE(m->device("dev"));
  EXPECT_EQ((*m->device("dev"))->client(), newer);
  EXPECT_TRUE(hub_->device("NEWER0001"));

  // The old link's cleanup task hears of the loss and leaves the newer one.
  ScopedCapture log(Level::Debug);
  client_->send_disconnected("dev", "GLVA000000000001", DisconnectReason::HeartbeatTimeout);
  // That nothing was removed cannot be waited for, so the test waits for the line that the skipped
  // cleanup writes and only then looks at the registry.
  ASSERT_TRUE(wait_until([&] {
    return log->contains(Level::Debug, kLogTarget,
                         "[dev] cleanup skipped: alias no longer maps to the disconnected instance");
  }));
  EXPECT_TRUE(
      log->contains(Level::Info, kLogTarget, "[dev] Disconnect event (heartbeat timeout), cleaning up SDK state"));
  ASSERT_TRUE(m->device("dev"));
  EXPECT_EQ((*m->device("dev"))->client(), newer);
}

// Each connected device has a task that listens to the client's disconnect events and acts on its
// own alias. Two devices are used so that the events of one can be seen to leave the other in
// place.
TEST_F(RegistrationTest, CleanupTaskRemovesADeviceOnLinkLossOnly) {
  auto m = make_manager();
  auto a = glove("GLVA000000000001");
  auto b = glove("GLVB000000000002");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(connect(m, "a", a.device, false).ok());
  ASSERT_TRUE(connect(m, "b", b.device, false).ok());

  ScopedCapture log(Level::Debug);
  // Another alias's event is ignored; a user-initiated one ends the task quietly.
  client_->send_disconnected("zzz", "OTHER", DisconnectReason::TransportError);
  client_->send_disconnected("b", "GLVB000000000002", DisconnectReason::UserInitiated);
  client_->send_disconnected("a", "GLVA000000000001", DisconnectReason::SessionInvalid);
  ASSERT_TRUE(wait_until([&] { return !m->device("a"); }));
  // A wait of its own, because the telemetry event may follow the device's leaving the registry.
  ASSERT_TRUE(wait_until([&] { return telemetry_->count("removed GLVA000000000001") == 1; }));
  // An invalid session counts as "error" in telemetry, unlike the "timeout" of a lost heartbeat.
  EXPECT_EQ(telemetry_->count("disconnect GLVA000000000001 error"), 1u);
  EXPECT_FALSE(client_->registered("a"));
  EXPECT_TRUE(m->device("b"));
  // Three events were sent and only the loss of a is announced: the one for zzz matched no device,
  // and the user's disconnect of b is passed over without this line.
  EXPECT_EQ(log->count_containing(Level::Info, kLogTarget, "Disconnect event"), 1u);

  // b's task has ended: a later loss of b is not cleaned up by it.
  client_->send_disconnected("b", "GLVB000000000002", DisconnectReason::HeartbeatTimeout);
  client_->send_disconnected("a", "GLVA000000000001", DisconnectReason::HeartbeatTimeout);
  EXPECT_TRUE(m->device("b"));
}

// The client's list decides. Asking for the connected devices drops handles the client has
// forgotten and makes those that are missing, so the query changes the manager's state.
TEST_F(RegistrationTest, ConnectedDevicesFollowTheClient) {
  auto m = make_manager();
  ASSERT_TRUE(connect(m, "one", hand_device("ONE0001")).ok());
  ASSERT_TRUE(connect(m, "two", hand_device("TWO0002")).ok());
  // A device the client holds that the manager never registered gets a handle.
  ASSERT_TRUE(client_->register_alias("three", "THR0003", hand_device("THR0003")).ok());
  client_->forget("one");
  auto list = m->connected_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->serial_number(), "TWO0002");
  EXPECT_EQ(list[1]->serial_number(), "THR0003");
  EXPECT_FALSE(m->device("one"));
  ASSERT_TRUE(m->device("three"));
  // The handle made for the query is stored: asking by alias returns the same object and not a
  // second one.
  EXPECT_EQ(*m->device("three"), list[1]);
}

TEST_F(RegistrationTest, GlobalTopicsComeOnceFromTheFirstDevice) {
  auto m = make_manager();
  EXPECT_TRUE(m->list_global_topics().empty());
  // Hands without device information are of class 3.
  hub_->add_spec(3, {hub::VirtualResourceInfo{"tf", 0x0130, 4, false, true}, {}});
  // The last flag marks a topic as global. It is false here, so hand_pose must not appear in the
  // list.
  hub_->add_spec(3, {hub::VirtualResourceInfo{"hand_pose", 0x0120, 4, false, false}, {}});
  hub_->add_spec(3, {hub::VirtualResourceInfo{"world/frames", 0x0131, 4, false, true}, {}});
  ASSERT_TRUE(connect(m, "one", hand_device("ONE0001")).ok());
  ASSERT_TRUE(connect(m, "two", hand_device("TWO0002")).ok());
  const auto topics = m->list_global_topics();
  // Two hands of one class offer the same two global topics; they are listed once each, not four
  // times, in the order in which they were added.
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].path, "tf");
  EXPECT_EQ(topics[0].schema_id, 0x0130);
  EXPECT_EQ(topics[1].path, "world/frames");
}

// A hand that declares a global topic itself hides the hub's topic of that
// path when it declares the same schema; with schema 0 the hub's stays.
TEST_F(RegistrationTest, DeclaredGlobalTopicWithSchemaZeroLeavesTheVirtualOne) {
  auto m = make_manager();
  hub_->add_spec(3, {hub::VirtualResourceInfo{"tf", 0x0130, 4, false, true}, {}});
  // Builds a hand whose own capability list holds "tf" with the given schema, next to the hub's
  // virtual topic of the same path.
  auto declaring = [](std::string sn, std::uint16_t schema) {
    kivo_client::CapabilityEntry tf;
    tf.path = "tf";
    tf.schema_id = schema;
    tf.access = kivo_core::access::kSubscribe;
    kivo_sdk::testing::ScriptedHand* hand = nullptr;
    return kivo_sdk::testing::hand_client(hand, {tf}, std::move(sn));
  };
  ASSERT_TRUE(connect(m, "same", declaring("SAME0001", 0x0130)).ok());
  // The declared schema 0x0130 equals the hub's, so the hub's topic is hidden for this hand, and
  // no other device offers it yet.
  EXPECT_TRUE(m->list_global_topics().empty());
  // The first hand stays connected; the topic now appears because of the second one alone.
  ASSERT_TRUE(connect(m, "zero", declaring("ZERO0002", 0)).ok());
  const auto topics = m->list_global_topics();
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0], (TopicSummary{"tf", 0x0130, true, false, true, 0}));
}

// Starting the manager is idempotent, also when eight threads do it at once: the client sees one
// subscription to its events.
TEST_F(RegistrationTest, OneTelemetryTaskUnderConcurrentFirstUse) {
  auto m = make_manager();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { m->start(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(client_->subscriptions(), 1);

  // Neither alias was ever connected: this task reports the client's events without asking the
  // manager's registry.
  client_->send_disconnected("x", "SNX", DisconnectReason::HeartbeatTimeout);
  client_->send_disconnected("y", "SNY", DisconnectReason::UserInitiated);
  // The events are handled in the order sent, so once the second is recorded the first is too. A
  // second task would show as doubled entries in the comparison below.
  ASSERT_TRUE(wait_until([&] { return telemetry_->count("disconnect SNY active") == 1; }));
  EXPECT_EQ(telemetry_->events(), (std::vector<std::string>{"disconnect SNX timeout", "disconnect SNY active"}));
}

// The global manager is made once per process, with the services set before
// its first use: the case runs in a child of its own, whatever other cases of
// this program made or left behind.
TEST(GlobalManager, OneInstanceForEveryThread) {
  // False in the parent process, where the test body ends here; the rest runs in the child.
  if (!kivo_testing::in_child_with_env({})) return;
  set_global_manager_services([] {
    ManagerServices s;
    s.client = std::make_shared<ScriptedClient>();
    s.hub = std::make_shared<kivo_sdk::testing::MemoryHub>();
    s.sharing = no_device_sharing();
    return s;
  });
  // Each thread writes to a slot of its own, so no lock is needed, and the slots are read only
  // after all have been joined.
  std::vector<SdkManager::Ptr> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = sdk_manager_global(); });
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m, seen.front());
  // Reaches the client that the factory made. One subscription shows that the manager was started
  // once, and by its first use, since nothing here calls start().
  auto* client = dynamic_cast<ScriptedClient*>(seen.front()->services().client.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->subscriptions(), 1);
}

// Eight threads take 25 turns each on one alias, 100 connects and 100 disconnects in all. The case
// looks for deadlocks, failing disconnects and leftovers, not for a particular order.
TEST_F(RegistrationTest, ConcurrentConnectAndDisconnectOfOneAlias) {
  auto m = make_manager();
  // Makes a fresh device for every connect, so that a new connection never reuses one that another
  // thread is just taking down.
  client_->set_opener([](const std::string&, const std::string&) -> ScriptedClient::Result<SharedDevice> {
    return hand_device("CONC0001");
  });
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Even threads begin with a connect and odd ones with a disconnect, then alternate, so
        // both kinds are under way at the same time.
        if ((t + i) % 2 == 0) {
          // A connect may lose the race for the alias and fail, so successes are only counted. A
          // disconnect has to succeed even when there is nothing to remove.
          if (m->connect(ConnectTarget::address("127.0.0.1:5555"), "dev").ok()) ++connected;
        } else {
          EXPECT_TRUE(m->disconnect("dev", DisconnectReason::UserInitiated).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Guards against a run in which every connect failed and the disconnects had nothing to compete
  // with.
  EXPECT_GT(connected.load(), 0);
  // A connect that the client completed just before a disconnect took the
  // alias may leave a handle the client no longer lists; the registry query
  // drops it, and a last disconnect leaves nothing behind.
  ASSERT_TRUE(m->disconnect("dev", DisconnectReason::UserInitiated).ok());
  // This query also drops handles that the client no longer lists, so it comes before the lookup
  // by alias.
  EXPECT_TRUE(m->connected_devices().empty());
  EXPECT_FALSE(m->device("dev"));
  EXPECT_FALSE(client_->registered("dev"));
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
