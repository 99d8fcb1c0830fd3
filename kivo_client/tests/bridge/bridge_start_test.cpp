// Starting and ending a bridge: a device whose capability cannot be shared, a
// start given up half way, two starts at once, and a bridge whose device goes
// away under it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/start_lock.hpp"
#include "bridge_test_support.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/bridge_pages.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client {
namespace {

using namespace std::chrono_literals;
using bridge::DeviceBridge;
using kivo::log::Level;
using kivo_testing::wait_until;
using testing::Answers;
using testing::BridgeFixture;
using testing::kBridgePrefix;

// Holds the one check these tests share on top of the fixture: whether a bridge's alive token can
// be seen from the second session, as another process would see it.
class BridgeStartTest : public BridgeFixture {
 protected:
  // A get that cannot be sent counts as not seen. A get whose replies never end counts as seen,
  // because collect() then adds the entry "no end".
  bool alive_token_seen() {
    auto alive = remote_.liveliness().get(std::string(kBridgePrefix) + "@alive");
    return alive.ok() && !testing::collect(std::move(alive).value()).empty();
  }
};

TEST_F(BridgeStartTest, PathTooLongForThePagesFailsBeforeAnythingIsDeclared) {
  start_device();
  CapabilityEntry entry;
  // The emulated device keeps its ordinary profile; only this hand-made snapshot carries the
  // 33-character path, so the refusal comes from what the snapshot holds.
  entry.path = std::string(33, 'r');
  entry.access = kivo_core::access::kGet | kivo_core::access::kSubscribe;
  auto snapshot = encode_bridge_snapshot(std::vector<CapabilityEntry>{entry}, {}, 0, "", "BR.01");
  auto started = rt_.block_on(DeviceBridge::start(std::move(snapshot), dev_.device, bridge_session_));
  // Two results are nested: the outer one tells whether block_on ran the task to its end, the
  // inner one what the start returned. A refused start is ok outside and an error inside.
  ASSERT_TRUE(started.ok());
  ASSERT_FALSE(started.value().ok());
  EXPECT_EQ(started.value().error(), BridgeError{BridgeError::Device{"Cannot share this device: a path is too long."}});
  EXPECT_EQ(started.value().error().to_string(), "Device error: Cannot share this device: a path is too long.");
  EXPECT_FALSE(alive_token_seen());
  // An empty list means that the get ended without a single reply, so no queryable answers under
  // the prefix.
  EXPECT_EQ(ask(std::string(kBridgePrefix) + "value"), Answers{});
}

TEST_F(BridgeStartTest, CancelledStartLeavesNoBridge) {
  start_device();
  // Another start holds the lock, so this one is still waiting when it is given up.
  auto held = bridge::detail::bridge_start_lock().try_lock();
  ASSERT_TRUE(held);
  // Destroying the sender without sending, in the block below, is what cancels: the receiver
  // passed to run() has already lost its sender.
  auto [cancel_tx, cancel_rx] = kivo::rt::oneshot::channel<kivo::Unit>();
  { auto dropped = std::move(cancel_tx); }
  // The lock is given back only after this returns, so a run() that waited for the lock alone
  // would never come back.
  auto run = rt_.block_on(
      DeviceBridge::run(DeviceBridge::take_snapshot(*dev_.device), dev_.device, bridge_session_, std::move(cancel_rx)));
  held.reset();
  ASSERT_TRUE(run.ok());
  ASSERT_FALSE(run.value().ok());
  EXPECT_EQ(run.value().error().to_string(), "Device error: Bridge startup cancelled");
  EXPECT_TRUE(wait_until([&] { return !alive_token_seen(); }));
  EXPECT_TRUE(wait_until([&] { return ask(std::string(kBridgePrefix) + "value").empty(); }));
}

TEST_F(BridgeStartTest, TwoDevicesStartAtTheSameTime) {
  kivo::log::ScopedCapture logs(Level::Info);
  start_device();
  std::string second_profile = testing::kBridgeProfile;
  // Both serials have five characters, and the dot becomes an underscore in keys: "BR.02" is
  // shared under "kivo/BR_02/", apart from the first device's prefix.
  second_profile.replace(second_profile.find("BR.01"), 5, "BR.02");
  auto second = testing::connect_emulated(testing::profile_options(second_profile));
  ASSERT_TRUE(second);
  // Both starts are spawned before either is awaited, so they can overlap on the runtime's two
  // worker threads.
  auto a = rt_.spawn(DeviceBridge::spawn_on(dev_.device, bridge_session_));
  auto b = rt_.spawn(DeviceBridge::spawn_on(second.device, bridge_session_));
  auto first_started = rt_.block_on(testing::join_value(std::move(a)));
  auto second_started = rt_.block_on(testing::join_value(std::move(b)));
  ASSERT_TRUE(first_started.ok() && first_started.value().ok());
  ASSERT_TRUE(second_started.ok() && second_started.value().ok());
  // The fixture stops only the bridge held in bridge_. The second one is a local, so it is shut
  // down and joined by hand at the end of the test.
  bridge_.emplace(std::move(first_started).value().value());
  auto other = std::move(second_started).value().value();
  EXPECT_EQ(other.serial, "BR_02");
  EXPECT_EQ(logs->count_containing(Level::Info, kivo_client::log_target::kBridge, "Bridge started: 3 resources"), 2u);
  EXPECT_EQ(ask("kivo/BR_02/write_only").size(), 1u);
  other.shutdown.stop();
  (void)rt_.block_on(testing::join(std::move(other.task)));
}

TEST_F(BridgeStartTest, LossOfTheDeviceEndsTheBridge) {
  kivo::log::ScopedCapture logs(Level::Debug);
  auto fast = testing::test_options();
  // A 300 ms heartbeat with a count of 3 should give the device up after roughly 900 ms of
  // silence, well within the 20 s allowed below.
  fast.heartbeat_interval_ms = 300;
  fast.session_timeout_count = 3;
  start_device(testing::kBridgeProfile, fast);
  // Declared before the bridge starts, since a put reaches only the subscribers that exist at that
  // time and "online" would be missed.
  auto status = remote_.declare_subscriber(std::string(kBridgePrefix) + "@status");
  ASSERT_TRUE(status.ok());
  start_bridge();
  auto sub = remote_.declare_subscriber(std::string(kBridgePrefix) + "stream");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub.value().receiver().recv_for(10s));  // forwarding

  dev_.sim->stop();
  // The log text is put together only when the assertion fails.
  ASSERT_TRUE(wait_until([&] { return bridge_->task.is_finished(); }, 20s)) << [&] {
    std::string out;
    for (const auto& l : logs->lines()) out += l.target + ": " + l.message + "\n";
    return out;
  }();
  std::vector<std::string> seen;
  while (auto s = status.value().receiver().try_recv()) seen.push_back(s->payload.to_string());
  // Nobody called shutdown here, yet "offline" must follow "online": the bridge reports its end
  // itself when the device is lost.
  EXPECT_EQ(seen, (std::vector<std::string>{"online", "offline"}));
  EXPECT_FALSE(alive_token_seen());
}

}  // namespace
}  // namespace kivo_client
