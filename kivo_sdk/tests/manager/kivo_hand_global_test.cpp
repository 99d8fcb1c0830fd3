// The process's SDK manager with the hand driver over FakeHand, installed
// before its first use: connect, two joint/states subscribers through the
// subscription hub over one producer, disconnect.
#include <gtest/gtest.h>

#include "devices/kivo_hand/hand_rig.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/kivo_hand_driver.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::manager {
namespace {

using devices::kivo_hand::ZuveZaveComposite;
using kivo_testing::wait_until;

// Uses the real client manager, hub and SDK runtime of the process, and fakes only the hand's
// ports. The services must be set before sdk_manager_global() is called, because the manager is
// built from them once.
TEST(KivoHandGlobalManagerTest, FakeHandThroughTheProcessManager) {
  kivo_sdk::testing::TempHome home;
  auto fake = std::make_shared<::kivo_hand::testing::FakeHand>();
  devices::kivo_hand::HandPorts ports;
  // The listing is empty, yet the connect below succeeds: a hand named by serial number is opened
  // directly, and the fake opener accepts whatever serial number it is given.
  ports.list_hands = [] {
    return kivo::Result<std::vector<::kivo_hand::UsbDeviceRecord>, ::kivo_hand::HandError>(
        std::vector<::kivo_hand::UsbDeviceRecord>{});
  };
  // Holds the fake by value, since the driver ends up in the process's manager and can outlive
  // this function.
  ports.open_hand = [fake](std::optional<std::string_view>) {
    return kivo::Result<std::unique_ptr<::kivo_hand::HandSession>, ::kivo_hand::HandError>(
        devices::kivo_hand::testing::open_fake_hand(fake));
  };
  // With no glove on the bus the connect still succeeds although it asks for one; the hand just
  // has no tactile part.
  ports.list_gloves = [] {
    return kivo::Result<std::vector<::kivo_hand::TactileGloveRecord>, ::kivo_hand::HandError>(
        std::vector<::kivo_hand::TactileGloveRecord>{});
  };
  ports.open_glove = devices::kivo_hand::open_glove_on_node;
  auto driver = kivo_hand_driver(std::move(ports));
  set_global_manager_services([driver] {
    ManagerServices s;
    s.client = std::make_shared<ClientManagerAccess>(kivo_client::ClientManager::global());
    s.hub = hub::Hub::global();
    s.hands = driver;
    s.events_runtime = runtimes::sdk_runtime();
    return s;
  });

  auto manager = sdk_manager_global();
  auto connected = manager->connect(ConnectTarget::native_hand({"GLOBAL01", true}), "hand");
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  auto device = connected.value();
  auto* composite = device->native_hand<ZuveZaveComposite>();
  ASSERT_NE(composite, nullptr);
  EXPECT_FALSE(composite->tactile_attached());

  // Both subscriptions are open before either is read, so the loop below shows that a frame taken
  // by one is not lost to the other.
  auto first = device->subscribe_untyped("joint/states");
  auto second = device->subscribe_untyped("joint/states");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok());
  for (auto* sub : {&first.value(), &second.value()}) {
    std::optional<kivo_core::schemas::HandJointStates> got;
    ASSERT_TRUE(wait_until([&] {
      // Receiving does not block; an error here is taken as no frame yet and the poll goes on
      // until a frame comes or the wait runs out.
      auto r = sub->try_recv();
      if (!r.ok()) return false;
      got = kivo_core::codec::decode_postcard<kivo_core::schemas::HandJointStates>(*r.value()).value();
      return true;
    }));
    EXPECT_EQ(got->position.size(), 20U);
  }
  // One producer serves both subscribers: its rate stays at 1000.0 with two of them and is not
  // raised by the second.
  EXPECT_TRUE(composite->state_stream_running());
  EXPECT_EQ(composite->realtime_rate(), 1000.0);

  // The path is known but the glove is missing, so the read fails with the composite's protocol
  // error, passed on as a client error.
  auto tactile = device->get_raw("tactile.handedness");
  ASSERT_FALSE(tactile.ok());
  EXPECT_EQ(tactile.error().to_string(),
            SdkError::from_client_error(kivo_client::ClientError::Protocol{"tactile_not_present"}).to_string());

  std::weak_ptr<kivo_sdk::device::KivoDevice> watch = device;
  // Both readers are closed before the device goes, so the disconnect is seen here without open
  // subscriptions.
  first.value().close();
  second.value().close();
  ASSERT_TRUE(manager->disconnect("hand", kivo_client::DisconnectReason::UserInitiated).ok());
  // The composite is a plain pointer into the device, so the local device handle must be held
  // until these checks are done.
  EXPECT_FALSE(composite->is_connected());
  // The session may close a little after the disconnect has returned, hence the wait.
  EXPECT_TRUE(wait_until([&] { return composite->hand_session_closed(); }));
}

}  // namespace
}  // namespace kivo_sdk::manager
