/*
 * Fixes the outward form of HandError in one table: the position of each variant, its user text,
 * its debug form and the integer status it maps to. The table is checked against the type's own
 * variant count, so it can't silently fall behind. A second test covers the wire status bytes a
 * tactile device reports and how unknown bytes are turned down.
 */
#include "kivo_hand/error/hand_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_hand {
namespace {

struct Case {
  HandError error;
  const char* text;
  const char* debug;
  // The mapping loses detail: Busy, UsbIo and InitFailed, among others, share -5, and both
  // timeouts share -4. A caller that has only the status can't tell these apart.
  std::int32_t status;
};

TEST(HandErrorTest, EveryVariantInOrderWithTextDebugAndStatus) {
  // A row's place is its expected index, so a new variant needs its row at the same place as in
  // the type. The ids are hex in the text and decimal in the debug form: 0x0483 is 1155 and 0x2000
  // is 8192.
  const std::vector<Case> cases = {
      {HandError::NotFound{HandError::kVendorId, HandError::kProductId, "AB12"},
       "USB device not found (vid=0483, pid=2000, sn=AB12)", R"(NotFound { vid: 1155, pid: 8192, sn: "AB12" })", -3},
      {HandError::Busy{}, "USB device busy (already claimed by another process)", "Busy", -5},
      {HandError::SessionClosed{}, "hand session is closed (device was disconnected)", "SessionClosed", -6},
      {HandError::ControllerAlive{}, "cannot close hand session while a realtime controller is still alive",
       "ControllerAlive", -99},
      {HandError::UsbIo{"pipe"}, "USB I/O error: pipe", R"(UsbIo("pipe"))", -5},
      {HandError::Timeout{1000}, "operation timed out after 1000ms", "Timeout(1000)", -4},
      {HandError::InitFailed{"joint 3"}, "hand init failed: joint 3", R"(InitFailed("joint 3"))", -5},
      {HandError::FirmwareTooOld{"2.9.1", "3.0.0"}, "firmware too old: 2.9.1 < required 3.0.0",
       R"(FirmwareTooOld("2.9.1", "3.0.0"))", -5},
      {HandError::Unsupported{"pdo"}, "feature unsupported by current firmware or platform: pdo",
       R"(Unsupported("pdo"))", -8},
      {HandError::InvalidArgument{"x"}, "invalid argument: x", R"(InvalidArgument("x"))", -1},
      {HandError::TactileConnectionLost{}, "tactile USB connection lost", "TactileConnectionLost", -6},
      {HandError::TactileFrameTimeout{}, "tactile frame timeout", "TactileFrameTimeout", -4},
      {HandError::TactileBadWireStatus{TactileWireStatus::BadCrc}, "tactile bad wire status: BadCrc",
       "TactileBadWireStatus(BadCrc)", -5},
      {HandError::MultipleTactile{{"G1", "G2"}}, R"(multiple tactile devices on bus, specify sn: ["G1", "G2"])",
       R"(MultipleTactile(["G1", "G2"]))", -5},
      {HandError::BadBootloaderMagic{}, "invalid bootloader magic", "BadBootloaderMagic", -5},
      {HandError::Internal{"oops"}, "internal driver error: oops", R"(Internal("oops"))", -99},
  };
  // Fatal, as a missing row would shift the positions checked in the loop.
  ASSERT_EQ(cases.size(), HandError::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The formatter must give the same text as to_string, so log lines and returned messages
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(hand_error_status(c.error), c.status);
  }
}

TEST(HandErrorTest, WireStatusNamesAndBytes) {
  const std::pair<std::uint8_t, const char*> known[] = {
      {0x00, "Ok"}, {0x10, "BadLength"}, {0x11, "BadCrc"}, {0x12, "UnknownCmd"}, {0x13, "BadPayload"}};
  for (const auto& [byte, name] : known) {
    const auto s = tactile_wire_status_from_u8(byte);
    // Fatal because the next line dereferences the optional.
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_EQ(fmt::format("{}", *s), name);
  }
  // 0x01 lies in the gap after Ok and 0x14 just past the last known byte. Both give an empty
  // optional and are not mapped to some default status.
  EXPECT_FALSE(tactile_wire_status_from_u8(0x01).has_value());
  EXPECT_FALSE(tactile_wire_status_from_u8(0x14).has_value());
  // An empty list of serial numbers still prints its brackets.
  EXPECT_EQ(HandError(HandError::MultipleTactile{{}}).to_string(), "multiple tactile devices on bus, specify sn: []");
}

}  // namespace
}  // namespace kivo_hand
