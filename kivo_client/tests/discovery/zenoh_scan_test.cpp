// The Zenoh liveliness scans against the Zenoh device emulator in other
// processes, and the merge with the UDP scan. Every test runs in a private
// network namespace: the process-wide session scouts, and so do the emulators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_client/capability/docs.hpp"
#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/native_emulator.hpp"
#include "kivo_testing/client/zdevsim_process.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"

#ifdef KIVO_ZDEVSIM

namespace kivo_client {
namespace {

using kivo::log::Level;
using testing::closed_endpoint;
using testing::ZDevsim;

constexpr std::string_view kDiscoveryTarget = "kivo_client::discovery";
constexpr std::string_view kManagerTarget = "kivo_client::manager";

// An emulator whose alive token other processes find by scouting.
std::unique_ptr<ZDevsim> scouting_device(const std::string& key) {
  return std::make_unique<ZDevsim>(key, closed_endpoint(), std::vector<std::string>{"--scout"});
}

// Makes the emulator answer "kind=summary" with a summary carrying `serial`.
std::string summary_command(const std::string& serial) {
  ZenohCapabilityResponse r;
  r.device_id = 2;
  r.firmware_version = "2.6.0";
  r.serial_number = serial;
  std::string hex;
  for (unsigned char c : to_json(r)) hex += fmt::format("{:02x}", c);
  return "capability kind=summary " + hex;
}

ScannedDevice manager_entry(std::string serial, const std::string& key) {
  ScannedDevice d;
  d.serial_number = std::move(serial);
  d.address = "zenoh://" + key;
  d.transport = TransportKind::Zenoh;
  return d;
}

std::vector<ScannedDevice> by_address(std::vector<ScannedDevice> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return v;
}

TEST(ZenohLivelinessScan, ListsTheEmulatorsAliveToken) {
  KIVO_IN_PRIVATE_NETWORK();
  auto device = scouting_device("ZC_01");

  const auto found = discovery::scan_zenoh();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serial_number, "ZC_01");
  EXPECT_EQ(found[0].address, "zenoh://ZC_01");
  EXPECT_EQ(found[0].kind, TransportKind::Zenoh);
  EXPECT_EQ(found[0].local_ip, std::nullopt);
  EXPECT_EQ(found[0].model, model_code::kUnknown);

  // The same on a runtime of the caller's, with the session now open.
  EXPECT_EQ(testing::run(discovery::zenoh_liveliness_scan()), found);
}

// The serial number comes from the capability summary; a summary that is not
// answered, or that carries no serial number, leaves the key segment.
TEST(ManagerZenohScan, SerialFromTheSummaryElseTheKeySegment) {
  KIVO_IN_PRIVATE_NETWORK();
  struct Case {
    std::string key;
    std::optional<std::string> summary_serial;  // none: the summary is not answered
    std::string serial;
  };
  const std::vector<Case> cases = {
      {"ZC_01", "ZC.01", "ZC.01"},
      {"ZD_02", std::nullopt, "ZD_02"},
      {"ZE_03", "", "ZE_03"},
  };
  std::vector<std::unique_ptr<ZDevsim>> devices;
  std::vector<ScannedDevice> expected;
  for (const auto& c : cases) {
    devices.push_back(scouting_device(c.key));
    if (c.summary_serial) {
      ASSERT_EQ(devices.back()->command(summary_command(*c.summary_serial)), "ok");
    }
    expected.push_back(manager_entry(c.serial, c.key));
  }

  kivo::log::ScopedCapture log(Level::Debug);
  const auto found = by_address(discovery::manager_zenoh_scan());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(log->contains(Level::Debug, kManagerTarget, "Zenoh scan: found device ZC.01 (key: ZC_01)"));
  EXPECT_TRUE(log->contains(Level::Debug, kManagerTarget, "Zenoh scan: found device ZD_02 (key: ZD_02)"));
  EXPECT_TRUE(log->contains(Level::Info, kManagerTarget, "Zenoh scan: found 3 device(s)"));
}

// The process-wide session cannot open (this process scouts on a group the
// layer refuses): both scans find nothing and say why at debug level.
TEST(ZenohScanFailures, NoSessionFindsNothing) {
  // The inner run starts with the group in its environment, which this
  // process's first configuration reads.
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV("KIVO_ZENOH_SCOUTING_ADDRESS=[ff02::1]:7446");
  auto refused = testing::run(open_zenoh_session());
  ASSERT_FALSE(refused.ok());
  const std::string why = refused.error().to_string();

  kivo::log::ScopedCapture log(Level::Debug);
  EXPECT_TRUE(discovery::scan_zenoh().empty());
  EXPECT_TRUE(discovery::manager_zenoh_scan().empty());
  EXPECT_TRUE(log->contains(Level::Debug, kDiscoveryTarget, "scan_zenoh: zenoh session unavailable: " + why));
  EXPECT_TRUE(log->contains(Level::Debug, kManagerTarget, "Zenoh scan session unavailable: " + why));
}

// A liveliness get that cannot be sent (the shared session was closed under
// the scans): nothing found, a warning each.
TEST(ZenohScanFailures, RefusedLivelinessGetFindsNothing) {
  KIVO_IN_PRIVATE_NETWORK();
  auto opened = testing::run(open_zenoh_session());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const auto session = std::move(opened).value();
  ASSERT_TRUE(session->close().ok());
  auto refused = session->liveliness().get(zenoh_keys::kAliveSelector);
  ASSERT_FALSE(refused.ok());
  const std::string why = refused.error().message;

  kivo::log::ScopedCapture log(Level::Debug);
  EXPECT_TRUE(discovery::scan_zenoh().empty());
  EXPECT_TRUE(discovery::manager_zenoh_scan().empty());
  EXPECT_TRUE(log->contains(Level::Warn, kDiscoveryTarget, "scan_zenoh: liveliness get failed: " + why));
  EXPECT_TRUE(log->contains(Level::Warn, kManagerTarget, "Zenoh liveliness query failed: " + why));
}

// ---- merging with the UDP scan ----------------------------------------------------

class ScanMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    // No serial ports: only UDP and Zenoh take part.
    discovery::set_port_enumerator([] { return std::optional<std::vector<discovery::SerialPortInfo>>({}); });
  }
  void TearDown() override {
    discovery::set_port_enumerator({});
    discovery::set_zenoh_scan_hooks({});
  }
};

// ZC.01 answers DISCOVER as a native UDP device and holds the alive token
// "ZC_01"; ZE_03 is reachable over Zenoh only.
TEST_F(ScanMerge, UdpEntryWinsAndTheManagerAddsOnlyNewSerials) {
  KIVO_IN_PRIVATE_NETWORK();
  if (!testing::shell("ip addr add 10.0.0.1/24 dev lo")) GTEST_SKIP() << "cannot add an address to lo here";
  auto native = testing::discover_emulator("10.0.0.1", 0, "ZC.01", model_code::kGlove, {2, 8, 0});
  ASSERT_TRUE(native);
  auto same = scouting_device("ZC_01");
  auto zenoh_only = scouting_device("ZE_03");

  kivo::log::ScopedCapture log(Level::Debug);
  const auto found = discovery::scan();
  ASSERT_EQ(found.size(), 2u);
  auto udp = DiscoveredDevice::udp(native->udp_endpoint(), "10.0.0.1");
  udp.serial_number = "ZC.01";
  udp.model = model_code::kGlove;
  EXPECT_EQ(found[0], udp);
  EXPECT_EQ(found[1], DiscoveredDevice::zenoh_by_liveliness("ZE_03"));
  EXPECT_TRUE(log->contains(Level::Debug, kDiscoveryTarget, "Found 2 Zenoh devices"));
  EXPECT_TRUE(log->contains(Level::Info, kDiscoveryTarget, "ZC.01 (ip: " + native->udp_endpoint() + ", via 10.0.0.1)"));
  EXPECT_TRUE(log->contains(Level::Info, kDiscoveryTarget, "  - ZE_03 (Zenoh: zenoh://ZE_03)"));

  // Every device of the manager's own Zenoh scan is already listed.
  const std::vector<ScannedDevice> merged = {ScannedDevice::from(found[0]), ScannedDevice::from(found[1])};
  EXPECT_EQ(ClientManager::global().scan(), merged);
  EXPECT_TRUE(log->contains(Level::Info, kManagerTarget, "Zenoh scan: found 2 device(s)"));

  // Without the discovery's Zenoh entries, the manager's entry for ZE_03 is
  // appended and its ZC_01 still matches ZC.01.
  discovery::ZenohScanHooks hooks;
  hooks.discovery_scan = [] { return std::vector<DiscoveredDevice>{}; };
  discovery::set_zenoh_scan_hooks(hooks);
  EXPECT_EQ(ClientManager::global().scan(),
            (std::vector<ScannedDevice>{ScannedDevice::from(found[0]), manager_entry("ZE_03", "ZE_03")}));
}

}  // namespace
}  // namespace kivo_client

#endif
