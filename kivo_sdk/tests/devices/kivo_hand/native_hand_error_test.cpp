/*
 * Pins down how native-hand failures are worded and how they are translated on their way to the
 * host. One test checks the display text and index of each NativeHandError alternative; the other
 * takes a table of errors through hand_error_to_client_error and then SdkError::from_client_error,
 * checking the result of both steps. HandError values convert implicitly to NativeHandError, so
 * the tables can list both kinds side by side.
 */
#include "kivo_sdk/devices/kivo_hand/native_hand_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::devices::kivo_hand {
namespace {

using kivo_client::ClientError;
using ::kivo_hand::HandError;
using ::kivo_hand::TactileWireStatus;

TEST(NativeHandErrorTest, DisplayTexts) {
  struct Case {
    NativeHandError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {HandError::Busy{}, "native: USB device busy (already claimed by another process)"},
      {NativeHandError::Sdk{"no hand"}, "sdk: no hand"},
      {NativeHandError::NotConnected{}, "not connected"},
      {NativeHandError::InvalidGridShape{}, "invalid grid shape"},
      {NativeHandError::TactileNotPaired{}, "tactile glove not paired on this ZuveZave"},
  };
  // The table needs one row per alternative, in the order of the alternatives, since row i must
  // have index() i. The count check makes a new alternative fail here until it gets a row.
  ASSERT_EQ(cases.size(), NativeHandError::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
  // The debug form wraps the inner error's own form in the name of the alternative that holds it.
  EXPECT_EQ(NativeHandError(HandError::Timeout{5}).debug_string(), "Hand(Timeout(5))");
}

// Each native-hand failure, through the client error, to the SDK error the host
// finally sees.
TEST(NativeHandErrorTest, ConversionTable) {
  struct Case {
    NativeHandError error;
    ClientError client;
    SdkError sdk;
  };
  const auto protocol = [](std::string t) { return ClientError::Protocol{std::move(t)}; };
  // from_client_error turns a protocol error into an internal one and puts this prefix before the
  // text, so both columns of such a row share the same words.
  const auto internal = [](std::string t) { return SdkError::Internal{"Protocol error: " + t}; };
  // SessionClosed is the one row that becomes Disconnected on both sides. NotFound, UsbIo and
  // TactileConnectionLost all become "device disconnected", and both timeouts become "timeout", so
  // their details do not reach the host. TactileNotPaired gets a different wording here than its
  // display text.
  const std::vector<Case> cases = {
      {HandError::NotFound{0x0483, 0x2000, "AB12"}, protocol("device disconnected"), internal("device disconnected")},
      {HandError::Busy{}, protocol("device busy"), internal("device busy")},
      {HandError::SessionClosed{}, ClientError::Disconnected{}, SdkError::Disconnected{}},
      {HandError::ControllerAlive{},
       protocol("native: cannot close hand session while a realtime controller is still alive"),
       internal("native: cannot close hand session while a realtime controller is still alive")},
      {HandError::UsbIo{"pipe"}, protocol("device disconnected"), internal("device disconnected")},
      {HandError::Timeout{1000}, protocol("timeout"), internal("timeout")},
      {HandError::InitFailed{"j3"}, protocol("native: hand init failed: j3"), internal("native: hand init failed: j3")},
      {HandError::FirmwareTooOld{"2.9.1", "3.0.0"}, protocol("native: firmware too old: 2.9.1 < required 3.0.0"),
       internal("native: firmware too old: 2.9.1 < required 3.0.0")},
      {HandError::Unsupported{"pdo"}, protocol("unsupported: pdo"), internal("unsupported: pdo")},
      {HandError::InvalidArgument{"x"}, protocol("native: invalid argument: x"),
       internal("native: invalid argument: x")},
      {HandError::TactileConnectionLost{}, protocol("device disconnected"), internal("device disconnected")},
      {HandError::TactileFrameTimeout{}, protocol("timeout"), internal("timeout")},
      {HandError::TactileBadWireStatus{TactileWireStatus::BadLength},
       protocol("native: tactile bad wire status: BadLength"), internal("native: tactile bad wire status: BadLength")},
      {HandError::MultipleTactile{{"G1"}}, protocol(R"(native: multiple tactile devices on bus, specify sn: ["G1"])"),
       internal(R"(native: multiple tactile devices on bus, specify sn: ["G1"])")},
      {HandError::BadBootloaderMagic{}, protocol("native: invalid bootloader magic"),
       internal("native: invalid bootloader magic")},
      {HandError::Internal{"bug"}, protocol("native: internal driver error: bug"),
       internal("native: internal driver error: bug")},
      {NativeHandError::Sdk{"s"}, protocol("sdk: s"), internal("sdk: s")},
      {NativeHandError::NotConnected{}, protocol("not connected"), internal("not connected")},
      {NativeHandError::InvalidGridShape{}, protocol("invalid grid shape"), internal("invalid grid shape")},
      {NativeHandError::TactileNotPaired{}, protocol("tactile not present"), internal("tactile not present")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    ClientError client = hand_error_to_client_error(c.error);
    // Compared before the next line moves client away.
    EXPECT_EQ(client, c.client) << client.debug_string();
    EXPECT_EQ(SdkError::from_client_error(std::move(client)), c.sdk);
  }
  // Each layer adds its prefix: "device busy" becomes "Protocol error: device busy" inside the SDK
  // error, and to_string puts "Internal error: " in front.
  EXPECT_EQ(SdkError::from_client_error(hand_error_to_client_error(HandError::Busy{})).to_string(),
            "Internal error: Protocol error: device busy");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand
