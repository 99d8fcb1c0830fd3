// The manager over the real device client against the device emulator on
// loopback: connect by address and the loss of the link's heartbeat.
#include <gtest/gtest.h>

#include "kivo_client/discovery/discovery.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/native_emulator.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk/manager_fakes.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_testing::wait_until;

// Runs a real ClientManager and SdkManager against one emulated glove, with test versions of the
// hub, telemetry and sharing. Members are destroyed in reverse order of declaration: the emulator
// goes first, then the manager, while the client, hub and runtime outlive both.
class ManagerOnEmulator : public ::testing::Test {
 protected:
  ManagerOnEmulator()
      : runtime_(kivo::rt::Runtime::multi_thread({.thread_name = "manager-test", .worker_threads = 1}).value()) {}

  void SetUp() override {
    ManagerServices s;
    s.client = std::make_shared<ClientManagerAccess>(client_);
    s.hub = hub_;
    s.sharing = no_device_sharing();
    s.telemetry = telemetry_;
    s.events_runtime = runtime_.handle();
    manager_ = SdkManager::create(std::move(s));
    manager_->start();

    auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
    ASSERT_TRUE(profile.ok());
    sim_ = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim_, nullptr);
  }

  // The result is ignored because a test may already have disconnected the device or lost it.
  void TearDown() override {
    if (manager_) (void)manager_->disconnect("emu", DisconnectReason::UserInitiated);
  }

  // An interval of 200 ms with 3 misses gives a window of 600 ms, which keeps the heartbeat loss
  // test short. Time sync and sharing over Zenoh are switched off, so neither adds traffic of its
  // own.
  static ConnectOptions quick_heartbeat() {
    ConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.heartbeat_interval_ms = 200;
    o.heartbeat_miss_limit = 3;
    o.share_over_zenoh = false;
    return o;
  }

  kivo_sdk::testing::TempHome home_;
  kivo::rt::Runtime runtime_;
  kivo_client::ClientManager client_;
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_ = std::make_shared<kivo_sdk::testing::MemoryHub>();
  std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
  SdkManager::Ptr manager_;
  std::unique_ptr<kivo_devsim::Device> sim_;
};

constexpr const char* kSn = "GLV0000000000001";

TEST_F(ManagerOnEmulator, ConnectByAddressRegistersTheDevice) {
  auto dev = manager_->connect(ConnectTarget::address(sim_->udp_endpoint()), "emu", quick_heartbeat());
  ASSERT_TRUE(dev.ok()) << dev.error().to_string();
  EXPECT_EQ((*dev)->serial_number(), kSn);
  EXPECT_TRUE(hub_->device(kSn));
  ASSERT_EQ(client_.devices().size(), 1u);
  // The SDK device must use the client's own session object, not a second one.
  EXPECT_EQ(client_.devices()[0].second, (*dev)->client());

  // The device holds one session: a second connect is refused and leaves the
  // registered one as it was.
  auto again = manager_->connect(ConnectTarget::address(sim_->udp_endpoint()), "emu", quick_heartbeat());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), SdkError(SdkError::SessionAlreadyExists{}));
  ASSERT_TRUE(manager_->device("emu"));
  // Still the first handle, so the refused connect neither replaced nor dropped the entry of the
  // same name.
  EXPECT_EQ(*manager_->device("emu"), *dev);

  auto off = manager_->disconnect("emu", DisconnectReason::UserInitiated);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(*off);
  EXPECT_TRUE(client_.devices().empty());
  EXPECT_FALSE(hub_->device(kSn));
  // The count is polled because telemetry may arrive after disconnect has returned.
  EXPECT_TRUE(wait_until([&] { return telemetry_->count(fmt::format("disconnect {} active", kSn)) == 2; }));
}

TEST_F(ManagerOnEmulator, HeartbeatLossRemovesTheDevice) {
  auto dev = manager_->connect(ConnectTarget::address(sim_->udp_endpoint()), "emu", quick_heartbeat());
  ASSERT_TRUE(dev.ok()) << dev.error().to_string();
  // The capture starts before the emulator goes silent, so the disconnect line cannot be logged
  // too early to be seen.
  ScopedCapture log(Level::Info);
  sim_->go_silent();
  // Nothing in this test calls disconnect before this point, so the removal has to come from the
  // missed heartbeats. The 30 seconds are a ceiling on the polling.
  ASSERT_TRUE(wait_until([&] { return !manager_->device("emu"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      log->contains(Level::Info, kLogTarget, "[emu] Disconnect event (heartbeat timeout), cleaning up SDK state"));
  EXPECT_TRUE(wait_until([&] { return !hub_->device(kSn); }));
  EXPECT_TRUE(client_.devices().empty());
  // Reported by the cleanup task and by the process's telemetry task.
  EXPECT_TRUE(wait_until([&] { return telemetry_->count(fmt::format("disconnect {} timeout", kSn)) == 2; }));
  // The removal is reported by the cleanup task, apart from the disconnects.
  EXPECT_TRUE(wait_until([&] { return telemetry_->count(fmt::format("removed {}", kSn)) >= 1; }));
  // The wait above accepts one or more, so this check is what rules out a second removal report.
  EXPECT_EQ(telemetry_->count(fmt::format("removed {}", kSn)), 1u);
}

// Two devices answer the UDP broadcast and two sit behind ptys presented as USB
// serial ports; the Zenoh part of the client's scan finds nothing.
TEST(ManagerScanOnEmulators, CountsEveryTransport) {
  KIVO_IN_PRIVATE_NETWORK();
  if (!kivo_client::testing::shell("ip addr add 10.0.0.1/24 dev lo")) GTEST_SKIP() << "cannot add addresses to lo here";
  namespace discovery = kivo_client::discovery;
  kivo_sdk::testing::TempHome home;
  auto udp_a = kivo_client::testing::discover_emulator("10.0.0.1", 0, "UDPA000000000001", 1, {2, 8, 0});
  auto udp_b = kivo_client::testing::discover_emulator("10.0.0.1", 0, "UDPB000000000002", 1, {2, 8, 0});
  ASSERT_TRUE(udp_a && udp_b);
  std::vector<std::unique_ptr<kivo_devsim::Device>> serial;
  std::vector<discovery::SerialPortInfo> ports;
  // Both emulators load the same profile, so the serial number is replaced to keep them apart.
  for (std::string sn : {"USBA000000000003", "USBB000000000004"}) {
    auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
    ASSERT_TRUE(profile.ok());
    kivo_devsim::Options o;
    o.profile = std::move(profile).value();
    o.profile.serial_number = sn;
    // With UDP off these two can be found only through their ptys; otherwise they could answer the
    // broadcast too and upset the count of two per transport.
    o.udp = false;
    auto dev = kivo_testing::start_emulator(std::move(o));
    ASSERT_NE(dev, nullptr);
    // The path has to be read before dev is moved into serial on the next line, which keeps the
    // emulator alive until the test ends.
    ports.push_back({dev->pty_path(), true, discovery::kUsbVendorId, discovery::kUsbProductId, sn});
    serial.push_back(std::move(dev));
  }
  // The lambda holds its own copy of ports, so it does not depend on the local vector.
  discovery::set_port_enumerator([ports] { return std::optional<std::vector<discovery::SerialPortInfo>>(ports); });
  discovery::ZenohScanHooks hooks;
  hooks.discovery_scan = [] { return std::vector<kivo_client::DiscoveredDevice>{}; };
  hooks.manager_scan = [] { return std::vector<kivo_client::ScannedDevice>{}; };
  discovery::set_zenoh_scan_hooks(hooks);

  kivo_client::ClientManager client;
  ManagerServices s;
  s.client = std::make_shared<ClientManagerAccess>(client);
  s.hub = std::make_shared<kivo_sdk::testing::MemoryHub>();
  s.sharing = no_device_sharing();
  auto manager = SdkManager::create(std::move(s));
  ScopedCapture log(Level::Info);
  auto found = manager->scan();
  // Both overrides are cleared before the result is asserted, because a failing ASSERT returns at
  // once and would leave them set for later tests in the process.
  discovery::set_port_enumerator({});
  discovery::set_zenoh_scan_hooks({});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->size(), 4u);
  EXPECT_TRUE(log->contains(Level::Info, kLogTarget, "scan complete: 4 device(s) total (Udp: 2, Usb: 2)"));
  // The list the manager keeps must equal the one scan returned.
  EXPECT_EQ(manager->discovered(), *found);
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
