// The manager's first-generation hand driver over FakeHand and the pty glove:
// connect pairs the glove of the hand's side and registers the composite; the
// device handle's requests reach it. And the system's driver on this machine.
#include "kivo_sdk/manager/kivo_hand_driver.hpp"

#include <gtest/gtest.h>

#include "devices/kivo_hand/hand_rig.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using devices::kivo_hand::HandPorts;
using devices::kivo_hand::ZuveZaveComposite;
namespace hand_testing = devices::kivo_hand::testing;

// Puts the real hand driver under the manager and replaces only its ports: the hand is a FakeHand,
// and one of the two listed gloves is a pseudo-terminal that goes through the ordinary glove
// opener. Client, hub, telemetry and runtime come from ManagerTest; its fake hand driver is not
// used here.
class KivoHandDriverTest : public ManagerTest {
 protected:
  void SetUp() override {
    HandPorts ports;
    // One hand on bus 1 at address 9, which the manager's listing must turn into "usb:bus=001
    // addr=009".
    ports.list_hands = [] {
      return kivo::Result<std::vector<::kivo_hand::UsbDeviceRecord>, ::kivo_hand::HandError>(
          std::vector<::kivo_hand::UsbDeviceRecord>{{"HANDSN01", 0x0483, 0x2000, 1, 9}});
    };
    // Keeps the serial number the driver asked for, with "-" for none, so that a request without a
    // serial number cannot pass for one with an empty string.
    ports.open_hand = [this](std::optional<std::string_view> sn) {
      opened_sn_ = sn ? std::string(*sn) : "-";
      return kivo::Result<std::unique_ptr<::kivo_hand::HandSession>, ::kivo_hand::HandError>(
          hand_testing::open_fake_hand(fake_hand_));
    };
    // The fourth character tells the side: J is left, K is right. The left glove comes first and
    // leads to /dev/null, so a driver that took the first entry would send nothing to glove_.
    ports.list_gloves = [this] {
      ::kivo_hand::TactileGloveRecord left{{"TGLJ0002", 0x0483, 0x5700, 1, 3}, std::string("/dev/null")};
      ::kivo_hand::TactileGloveRecord right{{"TGLK0001", 0x0483, 0x5700, 1, 4}, glove_.path()};
      return kivo::Result<std::vector<::kivo_hand::TactileGloveRecord>, ::kivo_hand::HandError>(
          std::vector<::kivo_hand::TactileGloveRecord>{left, right});
    };
    ports.open_glove = devices::kivo_hand::open_glove_on_node;
    ManagerServices s;
    s.client = client_;
    s.hub = hub_;
    s.hands = kivo_hand_driver(std::move(ports));
    s.telemetry = telemetry_;
    s.sharing = no_device_sharing();
    s.events_runtime = runtime_.handle();
    manager_ = SdkManager::create(std::move(s));
  }
  // Runs before the fixture's members are destroyed, so the fake's stream is stopped while
  // everything it may reach still exists.
  void TearDown() override { fake_hand_->stop_pdo_stream(); }

  // Shared between the session that the driver opens and the test, which reads the received
  // targets from it afterwards.
  std::shared_ptr<::kivo_hand::testing::FakeHand> fake_hand_ = std::make_shared<::kivo_hand::testing::FakeHand>();
  ::kivo_hand::testing::FakeGlove glove_;
  std::string opened_sn_;
  // Declared last and so destroyed first: the ports inside its driver refer to the members above
  // through the fixture.
  SdkManager::Ptr manager_;
};

TEST_F(KivoHandDriverTest, ConnectPairsTheGloveOfTheHandsSide) {
  auto listed = manager_->list_native_hands();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1U);
  EXPECT_EQ(listed.value()[0].usb_location, "usb:bus=001 addr=009");

  // The second field asks for the tactile glove; with false the manager would not look for one.
  auto r = manager_->connect(ConnectTarget::native_hand({"HANDSN01", true}), "hand");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& dev = *r;
  EXPECT_EQ(opened_sn_, "HANDSN01");
  auto* composite = dev->native_hand<ZuveZaveComposite>();
  ASSERT_NE(composite, nullptr);
  EXPECT_TRUE(composite->tactile_attached());
  EXPECT_EQ(composite->serial_number(), "HANDSN01");

  auto dotted = dev->get_raw("tactile.handedness");
  auto slashed = dev->get_raw("tactile/handedness");
  ASSERT_TRUE(dotted.ok()) << dotted.error().to_string();
  ASSERT_TRUE(slashed.ok());
  EXPECT_EQ(dotted.value(), slashed.value());
  // Two reads make two requests: the second spelling is not answered from a stored value, and
  // connecting itself sent none that the fake counts.
  EXPECT_EQ(glove_.requests().size(), 2U);

  // The payload has the right 20 values, so the refusal is due to the operation and not to the
  // data. Commands go through a publisher instead.
  auto set = dev->set_raw("joint_command", hand_testing::joint_command(20));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().to_string(),
            SdkError(SdkError::UnsupportedOperation{"SET not supported for joint_command"}).to_string());

  auto publisher = dev->open_publisher("joint_command");
  ASSERT_TRUE(publisher.ok()) << publisher.error().to_string();
  // One value short of 20. The driver's error text comes back through the publisher as a client
  // protocol error with the prefix "native: ".
  auto short_command = publisher.value().send(hand_testing::joint_command(19));
  ASSERT_FALSE(short_command.ok());
  EXPECT_EQ(short_command.error(), kivo_client::ClientError(kivo_client::ClientError::Protocol{
                                       "native: invalid argument: expected 20 position values, got 19"}));
  ASSERT_TRUE(publisher.value().send(hand_testing::joint_command(20)).ok());
  // One target after two sends shows that the 19-value command was turned away before it reached
  // the hand.
  EXPECT_EQ(fake_hand_->targets().size(), 1U);
}

// The default driver looks at this machine's USB bus, which holds no hand.
TEST(KivoHandSystemDriverTest, FindsNoHandOnThisMachine) {
  // No ports are passed, so the real USB listing runs. An empty bus must be a success with an
  // empty list, not an error, and a hand plugged into the test machine makes this case fail.
  auto listed = kivo_hand_driver()->list_hands();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed.value().empty());
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
