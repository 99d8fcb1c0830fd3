/*
 * Drives a ClientManager against emulated UDP devices and checks its alias bookkeeping through
 * call results, the device list and broadcast events. Reading an event takes it out of the shared
 * receiver, so expectations must follow the order in which connects and disconnects happen. An
 * event that should not have been sent therefore shows up as a wrong value at a later read, or in
 * a short wait that expects nothing.
 */
#include "kivo_client/manager/client_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "device_events.hpp"
#include "device_fixture.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_client {
namespace {

using kivo::log::Level;
using testing::next_event;

// Takes the shared profile and changes just its serial number, so two emulators in one test can be
// told apart in events.
std::unique_ptr<kivo_devsim::Device> start_emulator(std::string serial) {
  auto options = testing::profile_options(testing::kDeviceProfile);
  options.profile.serial_number = std::move(serial);
  return kivo_testing::start_emulator(std::move(options));
}

class ClientManagerTest : public ::testing::Test {
 protected:
  ClientManager manager;
  // Needs manager declared above it, since members initialise in declaration order; subscribing
  // here puts the receiver in place before a test's first connect.
  kivo::rt::broadcast::Receiver<DeviceEvent> events = manager.subscribe_events();
};

TEST_F(ClientManagerTest, ConnectRegistersAnnouncesAndGuardsTheAlias) {
  auto a = start_emulator("SIM-A");
  auto b = start_emulator("SIM-B");
  ASSERT_TRUE(a && b);
  auto dev = manager.connect_address("left", a->udp_endpoint(), testing::test_options());
  ASSERT_TRUE(dev.ok()) << dev.error().to_string();
  EXPECT_EQ((*dev)->serial_number(), "SIM-A");
  EXPECT_FALSE((*dev)->resources().empty());  // negotiated
  EXPECT_EQ(next_event(events), (DeviceEvent{DeviceEvent::Connected{TransportKind::Udp, "left", "SIM-A"}}));
  ASSERT_EQ(manager.devices().size(), 1u);
  EXPECT_EQ(manager.devices()[0].first, "left");

  // The refusal must leave no event behind: the next read expects the Connected of "right", so a
  // stray one would fail there.
  auto taken = manager.connect_address("left", b->udp_endpoint(), testing::test_options());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().to_string(), "Protocol error: Alias 'left' already in use by a connected device");

  // Another instance under another alias is not touched by disconnect_if_same.
  auto other = manager.connect_discovered("right", "B", DiscoveredDevice::udp(b->udp_endpoint(), "127.0.0.1"),
                                          testing::test_options());
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_EQ(next_event(events), (DeviceEvent{DeviceEvent::Connected{TransportKind::Udp, "right", "SIM-B"}}));
  auto same = manager.disconnect_if_same("left", *other, DisconnectReason::UserInitiated);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  // Alias "left" holds the SIM-A device while *other is the SIM-B one, so the mismatch yields an
  // empty result, not an error, and both stay listed.
  auto removed = manager.remove_disconnected_device("left", *other);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_EQ(manager.devices().size(), 2u);

  // An unknown alias counts as success.
  EXPECT_TRUE(manager.disconnect("nobody", DisconnectReason::UserInitiated).ok());
  auto closed = manager.disconnect_if_same("right", *other, DisconnectReason::UserInitiated);
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(*closed);
  EXPECT_EQ(next_event(events),
            (DeviceEvent{DeviceEvent::Disconnected{DisconnectReason::UserInitiated, "right", "SIM-B"}}));
  EXPECT_TRUE(manager.disconnect("left", DisconnectReason::UserInitiated).ok());
  EXPECT_EQ(next_event(events),
            (DeviceEvent{DeviceEvent::Disconnected{DisconnectReason::UserInitiated, "left", "SIM-A"}}));
  EXPECT_EQ(next_event(events, std::chrono::milliseconds(100)), std::nullopt);  // nothing for "nobody"
  // Confirms from the emulator's side that the disconnect reached SIM-A as a frame.
  EXPECT_TRUE(a->wait_frame(kivo_devsim::is_rx(kivo_core::proto::msg::kDisconnect), std::chrono::seconds(2)));
}

TEST_F(ClientManagerTest, HeartbeatLossAnnouncesAndFreesTheAlias) {
  kivo::log::ScopedCapture log(Level::Info);
  auto a = start_emulator("SIM-A");
  ASSERT_TRUE(a);
  auto options = testing::test_options();
  // Short heartbeat settings let the loss be noticed within the 5 s wait below; the fixture's 5000
  // ms interval would be too slow.
  options.heartbeat_interval_ms = 100;
  options.session_timeout_count = 2;
  auto dev = manager.connect_udp("hand", a->udp_endpoint(), options);
  ASSERT_TRUE(dev.ok()) << dev.error().to_string();
  // Takes the Connected event out of the receiver, so the next read can be the Disconnected one.
  ASSERT_TRUE(next_event(events));
  a->go_silent();
  EXPECT_EQ(next_event(events, std::chrono::seconds(5)),
            (DeviceEvent{DeviceEvent::Disconnected{DisconnectReason::HeartbeatTimeout, "hand", "SIM-A"}}));
  EXPECT_TRUE(manager.devices().empty());  // still registered, but not listed
  // The same device back on a new link takes the alias over.
  auto a2 = start_emulator("SIM-A");
  ASSERT_TRUE(a2);
  auto again = manager.connect_udp("hand", a2->udp_endpoint(), testing::test_options());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(log->contains(Level::Info, "kivo_client::manager",
                            "Replacing disconnected device 'hand' (old sn: SIM-A) with new connection (sn: SIM-A)"));
  // Both connections carry the serial SIM-A and the alias "hand", so the handle itself must
  // decide: the old one no longer matches.
  auto removed = manager.remove_disconnected_device("hand", *dev);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, std::nullopt);  // the alias now holds the new connection
  auto gone = manager.remove_disconnected_device("hand", *again);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, "SIM-A");
}

TEST_F(ClientManagerTest, UnreachableAddressFailsWithoutEvent) {
  auto options = testing::test_options();
  // No retries and a small time-out keep the expected failure quick.
  options.request_timeout = 300;
  options.max_retries = 0;
  auto dev = manager.connect_udp("x", "127.0.0.1:9", options);
  EXPECT_FALSE(dev.ok());
  EXPECT_EQ(next_event(events, std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(manager.devices().empty());
}

}  // namespace
}  // namespace kivo_client
