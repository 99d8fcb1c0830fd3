// The watcher of a bridge's alive token, and a bridge started the way the SDK
// starts it: on the process's shared Zenoh session.
#include "kivo_client/bridge/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_test_support.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client {
namespace {

using namespace std::chrono_literals;
using bridge::BridgeWatcher;
using kivo::log::Level;
using kivo_testing::wait_until;
using testing::BridgeFixture;
using testing::kBridgePrefix;

// What the callbacks were called with, in order ("up BR_01", "down BR_01").
struct Calls {
  // The callbacks need not run on the test's thread, while the test polls with get(). Both sides
  // lock m.
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lk(m);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return seen;
  }
};

// Makes the call to start() part of a coroutine, so that it runs under the runtime's block_on. The
// arguments are taken by value because references to the caller's temporaries could dangle across
// a suspension. Each callback shares ownership of calls, which therefore lives as long as the
// watcher can call back.
kivo::rt::Task<kivo::Result<kivo::rt::JoinHandle<void>, std::string>> start_watcher(
    std::shared_ptr<kivo::zenoh::Session> session, std::string sn, std::shared_ptr<Calls> calls, bool with_up) {
  auto down = std::make_shared<BridgeWatcher::Callback>([calls](const std::string& d) { calls->add("down " + d); });
  // Stays null without with_up, which is how start() is told that there is no callback for
  // arrivals.
  std::shared_ptr<BridgeWatcher::Callback> up;
  if (with_up) up = std::make_shared<BridgeWatcher::Callback>([calls](const std::string& d) { calls->add("up " + d); });
  co_return BridgeWatcher::start(std::move(session), sn, std::move(down), std::move(up));
}

class BridgeWatcherTest : public BridgeFixture {
 protected:
  kivo::rt::JoinHandle<void> watch(bool with_up) {
    // The watcher gets a copy of remote_ that stands for the same session: closing remote_ ends
    // the watcher in a test below. The serial is given with its dot, but the callbacks report
    // "BR_01".
    auto started =
        rt_.block_on(start_watcher(std::make_shared<kivo::zenoh::Session>(remote_), "BR.01", calls_, with_up));
    // An ASSERT macro cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_TRUE(started.ok() && started.value().ok());
    return std::move(started).value().value();
  }
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(BridgeWatcherTest, ReportsARunningBridgeAtOnceThenItsEndAndReturn) {
  kivo::log::ScopedCapture logs(Level::Info);
  start_device();
  start_bridge();
  // Started after the bridge, so the first "up" must come from a token that already exists and not
  // from a change.
  auto watcher = watch(true);
  ASSERT_TRUE(wait_until([&] { return calls_->get().size() == 1; }));
  // Checked without waiting, so the watcher has to write its log line before it calls back.
  EXPECT_TRUE(logs->contains(Level::Info, kivo_client::log_target::kWatcher, "Bridge up: device BR_01"));

  stop_bridge();
  ASSERT_TRUE(wait_until([&] { return calls_->get().size() == 2; }));
  EXPECT_TRUE(logs->contains(Level::Warn, kivo_client::log_target::kWatcher, "Bridge down: device BR_01"));

  // A new bridge for the same device; the watcher has kept running through the loss of the first.
  start_bridge();
  ASSERT_TRUE(wait_until([&] { return calls_->get().size() == 3; }));
  EXPECT_EQ(calls_->get(), (std::vector<std::string>{"up BR_01", "down BR_01", "up BR_01"}));
  // The end of a bridge does not end the watcher, so its task is aborted by hand.
  watcher.abort();
}

TEST_F(BridgeWatcherTest, WithoutAnUpCallbackArrivalsAreOnlyLogged) {
  kivo::log::ScopedCapture logs(Level::Info);
  start_device();
  // The reverse order of the test above: the watcher is there first and sees the token arrive.
  auto watcher = watch(false);
  start_bridge();
  ASSERT_TRUE(wait_until(
      [&] { return logs->contains(Level::Info, kivo_client::log_target::kWatcher, "Bridge up: device BR_01"); }));
  stop_bridge();
  ASSERT_TRUE(wait_until([&] { return calls_->get().size() == 1; }));
  // The arrival was logged but left no entry, so "down" is the only call.
  EXPECT_EQ(calls_->get(), std::vector<std::string>{"down BR_01"});
  watcher.abort();
}

TEST_F(BridgeWatcherTest, EndsWhenItsSessionCloses) {
  start_device();
  auto watcher = watch(true);
  (void)remote_.close();
  // No abort is needed: the task finishes by itself once its session is closed.
  EXPECT_TRUE(wait_until([&] { return watcher.is_finished(); }));
}

// The SDK's own start: the shared session, opened on first use (it scouts, so
// the test runs in a private network).
TEST_F(BridgeFixture, SpawnSharesTheDeviceOnTheSharedSession) {
  KIVO_IN_PRIVATE_NETWORK();
  start_device();
  auto started = rt_.block_on(bridge::DeviceBridge::spawn(dev_.device));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started.value().ok()) << started.value().error();
  bridge_.emplace(std::move(started).value().value());
  EXPECT_EQ(bridge_->serial, "BR_01");
  // The expected answer is made from the bytes the emulator holds, one character per byte, so the
  // reply must carry them unchanged.
  const auto value = dev_.sim->value("value");
  ASSERT_TRUE(value);
  EXPECT_EQ(ask(std::string(kBridgePrefix) + "value"),
            testing::Answers{"ok:" + std::string(value->begin(), value->end())});
}

}  // namespace
}  // namespace kivo_client
