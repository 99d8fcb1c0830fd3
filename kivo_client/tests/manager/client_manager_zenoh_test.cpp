// The client manager's Zenoh connect against the Zenoh device emulator in
// another process, inside a private network namespace (sessions scout, and the
// emulator takes the device port 7447 on loopback): both roles, the
// registration and its event, the connect's log lines, the connect-time
// prefetch, and a disconnect that closes the back-end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bytes_text.hpp"
#include "device_events.hpp"
#include "kivo_client/capability/docs.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_testing/client/zdevsim_process.hpp"
#include "kivo_testing/hex.hpp"

#ifdef KIVO_ZDEVSIM

namespace kivo_client {
namespace {

using kivo_testing::to_hex;
using testing::text;

using testing::LogCapture;
using testing::next_event;
using testing::ZDevsim;
using Clock = std::chrono::steady_clock;

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether the stream ends (its channel closes) within `limit`.
bool ends_within(stream::StreamReceiver& rx, std::chrono::milliseconds limit) {
  using Kind = kivo::rt::broadcast::TryRecvError::Kind;
  const auto deadline = Clock::now() + limit;
  do {
    auto r = rx.try_recv();
    if (!r.ok() && r.error().kind == Kind::Closed) return true;
    if (!r.ok() && r.error().kind == Kind::Empty) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

// A device in the summary form with two readable and writable resources and,
// when asked, "hw_version".
std::string summary(std::optional<std::uint64_t> uptime_s, bool hw_version) {
  ZenohCapabilityResponse r;
  r.device_id = 0x0A;
  r.firmware_version = "2.6.1";
  r.serial_number = "ZM.01";
  r.uptime_s = uptime_s;
  std::vector<std::string> paths = {"imu/rate", "imu/data"};
  if (hw_version) paths.push_back("hw_version");
  for (const auto& p : paths) {
    ZenohCapabilityEntry e;
    e.path = p;
    e.can_get = e.can_set = e.can_sub = true;
    e.serde_format = "postcard";
    r.resources.push_back(e);
  }
  r.nodes = {ZenohNodeEntry{"imu"}};
  return to_json(r);
}

class ClientManagerZenohTest : public ::testing::Test {
 protected:
  // The tests run with KIVO_ZENOH_PROTO=tcp (kTcpDevices), which makes
  // "127.0.0.1:7447" the endpoint of the device port.
  static constexpr std::string_view kTcpDevices = "KIVO_ZENOH_PROTO=tcp";
  // The emulator of serial number ZM.01 (key ZM_01) on the device port.
  void start_device(std::optional<std::uint64_t> uptime_s, bool hw_version) {
    ASSERT_STREQ(std::getenv("KIVO_ZENOH_PROTO"), "tcp");
    device_ = std::make_unique<ZDevsim>("ZM_01", "tcp/127.0.0.1:7447");
    ASSERT_EQ(device_->command("capability kind=summary " + to_hex(summary(uptime_s, hw_version))), "ok");
    ASSERT_EQ(device_->command("value imu/rate 100"), "ok");
  }
  void TearDown() override {
    if (log_) log_->uninstall();
  }

  std::unique_ptr<ZDevsim> device_;
  ClientManager manager_;
  kivo::rt::broadcast::Receiver<DeviceEvent> events_ = manager_.subscribe_events();
  std::shared_ptr<LogCapture> log_;
};

TEST_F(ClientManagerZenohTest, RouterRoleRegistersServesAndClosesOnDisconnect) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device(std::uint64_t{4242}, true);
  ASSERT_EQ(device_->command("value hw_version abc"), "ok");
  log_ = LogCapture::install("kivo_client::manager");

  auto connected = manager_.connect_zenoh("left", "ZM.01", "127.0.0.1:7447", AttachMode::NoProbe, std::nullopt, false);
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  const auto lines = log_->lines();
  EXPECT_TRUE(has_line(lines, "Device connect: router role"));
  EXPECT_TRUE(has_line(lines, "capability negotiation: 3 resources, device_id=0x0A"));
  EXPECT_TRUE(has_line(lines, "Device uptime: 4242s"));
  EXPECT_EQ(next_event(events_), (DeviceEvent{DeviceEvent::Connected{TransportKind::Zenoh, "left", "ZM.01"}}));

  const SharedDevice dev = *connected;
  EXPECT_EQ(dev->backend_kind(), BackendKind::Zenoh);
  EXPECT_FALSE(dev->is_client_attach());
  EXPECT_EQ(dev->name(), "left");
  EXPECT_EQ(dev->serial_number(), "ZM.01");
  EXPECT_EQ(dev->discovered().address, "zenoh://ZM_01");  // dots keyed as underscores
  EXPECT_EQ(dev->discovered().kind, TransportKind::Zenoh);
  ASSERT_TRUE(dev->device_info());
  EXPECT_EQ(dev->device_info()->protocol, "kivo-proto");
  EXPECT_EQ(dev->device_info()->firmware_version, "2.6.1");
  // The model is the capability summary's device identifier, as DISCOVER gives it on a native link.
  EXPECT_EQ(dev->device_info()->model, 0x0A);

  // The hardware information was fetched at connect and is served from the cache.
  EXPECT_EQ(device_->count("hw_version"), 1u);
  auto hw = dev->hardware_info();
  ASSERT_TRUE(hw.ok()) << hw.error().to_string();
  EXPECT_EQ(hw->hw_version, (std::array<std::uint8_t, 3>{'a', 'b', 'c'}));
  EXPECT_EQ(device_->count("hw_version"), 1u);

  // GET and SET through the registered device.
  const auto listed = manager_.devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "left");
  ASSERT_EQ(listed[0].second.get(), dev.get());
  auto got = listed[0].second->get("imu/rate");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(text(*got), "100");
  const std::vector<std::uint8_t> value = {'2', '5', '0'};
  ASSERT_TRUE(listed[0].second->set("imu/rate", value).ok());
  EXPECT_EQ(device_->command("get imu/rate"), "value 250");

  // A stream holds the device, yet the disconnect ends it, with its reason.
  auto stream = dev->subscribe_raw("imu/data");
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  EXPECT_EQ(stream->end_reason(), std::nullopt);
  ASSERT_TRUE(manager_.disconnect("left", DisconnectReason::UserInitiated).ok());
  EXPECT_EQ(next_event(events_),
            (DeviceEvent{DeviceEvent::Disconnected{DisconnectReason::UserInitiated, "left", "ZM.01"}}));
  EXPECT_FALSE(dev->is_connected());
  EXPECT_TRUE(manager_.devices().empty());
  EXPECT_TRUE(ends_within(stream->receiver(), std::chrono::milliseconds(3000)));
  EXPECT_EQ(stream->end_reason(), DisconnectReason::UserInitiated);

  const auto before = device_->count("imu/rate");
  auto after = dev->get("imu/rate");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), ClientError(ClientError::Disconnected{}));
  EXPECT_EQ(device_->count("imu/rate"), before);  // nothing was sent
}

TEST_F(ClientManagerZenohTest, DiscoveredDeviceAttachesAsClientAndGuardsItsAlias) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device(std::nullopt, true);  // "hw_version" is declared but the device does not answer it
  log_ = LogCapture::install("kivo_client::manager");

  auto found = DiscoveredDevice::zenoh_by_liveliness("ZM_01");
  auto connected =
      manager_.connect("right", "ZM.01", found, std::nullopt, device_->endpoint(), AttachMode::Probe, false);
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  const auto lines = log_->lines();
  EXPECT_TRUE(has_line(lines, "Device connect: client-attach role"));
  EXPECT_TRUE(has_line(lines, "capability negotiation: 3 resources, device_id=0x0A"));
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("Device uptime")) << l;
  EXPECT_TRUE(has_line(lines,
                       "hardware capability unavailable at connect, will retry on first use: "
                       "Protocol error: Zenoh query error: GET error: unknown path hw_version"));
  EXPECT_EQ(next_event(events_), (DeviceEvent{DeviceEvent::Connected{TransportKind::Zenoh, "right", "ZM.01"}}));
  EXPECT_TRUE((*connected)->is_client_attach());
  EXPECT_EQ((*connected)->discovered().address, "zenoh://ZM_01");
  auto got = (*connected)->get("imu/rate");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(text(*got), "100");

  // The same device again under the held alias: refused, no event.
  auto again = manager_.connect_zenoh_sn("right", "ZM.01", AttachMode::Probe, device_->endpoint());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Protocol error: Alias 'right' already in use by a connected device");
  EXPECT_EQ(next_event(events_, std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_TRUE((*connected)->is_connected());
  ASSERT_TRUE((*connected)->get("imu/rate").ok());
}

}  // namespace
}  // namespace kivo_client

#endif
