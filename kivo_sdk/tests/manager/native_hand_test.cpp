// Opening a first-generation hand through a fake driver: the side byte, the
// serial-number preference, tactile pairing and the telemetry report.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

// Uses the manager without sharing. The tests script hands_ after the manager is made, which works
// because the manager holds the same driver object.
class NativeHandTest : public ManagerTest {
 protected:
  void SetUp() override { manager_ = make_manager(); }
  SdkManager::Ptr manager_;
};

// Walks through the three points where opening can fail: the open itself, the reading of the side
// byte, and its value, where 2 is neither right (0) nor left (1). Each must leave the alias
// unknown to both the manager and the client.
TEST_F(NativeHandTest, DriverFailuresAreInternalErrors) {
  struct Case {
    std::function<void(FakeHandDriver&)> script;
    std::string text;
  };
  const Case cases[] = {
      {[](FakeHandDriver& d) { d.open_error = "no device"; }, "Internal error: hand open: no device"},
      {[](FakeHandDriver& d) { d.hand.side = kivo::err(std::string("timeout")); },
       "Internal error: handedness read: timeout"},
      {[](FakeHandDriver& d) { d.hand.side = std::uint8_t{2}; }, "Internal error: invalid handedness from device: 2"},
  };
  for (const auto& c : cases) {
    // Drops the script of the previous case; otherwise the open error of the first one would hide
    // the later failures.
    hands_->reset();
    c.script(*hands_);
    auto r = manager_->connect(ConnectTarget::native_hand({}), "hand");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_FALSE(manager_->device("hand"));
    EXPECT_FALSE(client_->registered("hand"));
  }
}

// The order of choice is the serial number the hand reports, if it is not empty, then the one in
// the target or at the end of its USB address, and last the alias.
TEST_F(NativeHandTest, SerialNumberPreference) {
  struct Case {
    DriverResult<std::string> reported;
    ConnectTarget target;
    std::string alias;
    std::string sn;
  };
  const Case cases[] = {
      {std::string("REPORTED01"), ConnectTarget::native_hand({"TARGET01", false}), "h1", "REPORTED01"},
      {std::string(""), ConnectTarget::native_hand({"TARGET02", false}), "h2", "TARGET02"},
      {kivo::err(std::string("read failed")), ConnectTarget::address("usb:0483:2000:ADDR03"), "h3", "ADDR03"},
      {kivo::err(std::string("read failed")), ConnectTarget::native_hand({}), "h4", "h4"},
  };
  for (const auto& c : cases) {
    // Only the reported serial number changes between cases. The earlier hands stay connected, so
    // each case has an alias of its own.
    hands_->hand.serial_number = c.reported;
    auto r = manager_->connect(c.target, c.alias);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)->serial_number(), c.sn);
    // The address is rebuilt from the chosen serial number: the first case gives
    // "usb:0483:2000:REPORTED01" although the target named TARGET01, and the last one ends in the
    // alias h4.
    EXPECT_EQ((*r)->client()->discovered().address, "usb:0483:2000:" + c.sn);
    EXPECT_EQ((*r)->client()->backend_kind(), kivo_client::BackendKind::NativeHand);
    // The manager's handle and the client's registry must share one device object, not two for the
    // same hand.
    EXPECT_EQ(client_->registered(c.alias), (*r)->client());
  }
}

TEST_F(NativeHandTest, ReportsTheConnectionWithSideAndFirmware) {
  hands_->hand.side = std::uint8_t{1};
  // An unreadable firmware version does not fail the connect; it leaves the field after "fw="
  // empty.
  hands_->hand.firmware = kivo::err(std::string("no version"));
  auto r = manager_->connect(ConnectTarget::native_hand({}), "hand");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(telemetry_->events(), std::vector<std::string>{"connect hand HANDSN0001 class=3 side=left fw= mode=3"});
  // The hub hears of the device under class 3 before it gets any other call.
  EXPECT_EQ(hub_->calls().front(), "register_device HANDSN0001 3");
  EXPECT_FALSE(manager_->has_bridge("hand"));
  EXPECT_FALSE(manager_->has_watcher("hand"));
}

// Trouble with the glove must not cost the user the hand: in each case the connect succeeds, and
// only the log line and the backend's tactile flag tell the outcomes apart.
TEST_F(NativeHandTest, TactilePairing) {
  struct Case {
    // 0 is right and 1 is left. In the last case side 1 passes over TGLK0001, which is right, and
    // pairs TGLJ0002.
    std::uint8_t raw_side;
    DriverResult<std::vector<TactileGloveListing>> gloves;
    std::optional<std::string> open_error;
    // A missing glove is an ordinary state and is logged as information; a failed scan or open is
    // a warning.
    Level level;
    std::string line;
    bool paired;
  };
  const Case cases[] = {
      {0, std::vector<TactileGloveListing>{{"TGLJ0001", "/dev/ttyUSB0"}}, std::nullopt, Level::Info,
       "no tactile glove matching handedness right on bus — hand will register without tactile", false},
      {0, kivo::err(std::string("bus busy")), std::nullopt, Level::Warn,
       "tactile scan failed: bus busy — hand will register without tactile", false},
      {1, std::vector<TactileGloveListing>{{"TGLK0001", "/dev/ttyUSB0"}, {"TGLJ0002", "/dev/ttyUSB1"}},
       std::string("port gone"), Level::Warn,
       "tactile open failed for TGLJ0002: port gone — hand will register without tactile", false},
      {1, std::vector<TactileGloveListing>{{"TGLK0001", "/dev/ttyUSB0"}, {"TGLJ0002", "/dev/ttyUSB1"}}, std::nullopt,
       Level::Info, "tactile glove paired (handedness left, sn TGLJ0002)", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    hands_->reset();
    hands_->hand.side = c.raw_side;
    hands_->gloves = c.gloves;
    hands_->glove_open_error = c.open_error;
    ScopedCapture log(Level::Info);
    // The hands of earlier cases are still connected, so every round takes a new alias: hand0,
    // hand1 and so on.
    const std::string alias = fmt::format("hand{}", n++);
    auto r = manager_->connect(ConnectTarget::native_hand({std::nullopt, true}), alias);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(log->contains(c.level, kLogTarget, c.line)) << c.line;
    // Building the backend is the driver's last call, so the pairing has been decided by then.
    EXPECT_EQ(hands_->calls().back(), fmt::format("make_backend HANDSN0001 tactile={}", c.paired));
  }

  // When no glove is asked for, the bus is not even scanned. The reset must also empty the call
  // record, or the scans of the cases above would show up in the loop.
  hands_->reset();
  ASSERT_TRUE(manager_->connect(ConnectTarget::native_hand({std::nullopt, false}), "plain").ok());
  for (const auto& call : hands_->calls()) EXPECT_NE(call, "list_tactile_gloves");
}

// The alias is taken at the client alone, without the manager knowing. The client's refusal must
// come back to the caller, and the manager must not keep a handle for the hand it had opened.
TEST_F(NativeHandTest, AliasHeldByAConnectedDeviceIsRefused) {
  ASSERT_TRUE(client_->register_alias("hand", "OTHER", hand_device("OTHER")).ok());
  auto r = manager_->connect(ConnectTarget::native_hand({}), "hand");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError::from_client_error(client_error("Alias 'hand' already in use by a connected device")));
  EXPECT_FALSE(manager_->device("hand"));
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
