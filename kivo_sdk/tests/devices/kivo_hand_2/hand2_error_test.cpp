/*
 * Pins down the text, the order and the SDK status of the Hand2Error alternatives. The main test
 * walks one table and checks each row's index(), to_string() and status_from_hand2_error()
 * together. The second looks at the alternative that embeds an SdkError, whose status depends on
 * the error inside, and at two debug forms.
 */
#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_sdk::devices::kivo_hand_2 {
namespace {

TEST(Hand2ErrorTest, EveryVariantInOrderWithTextAndStatus) {
  struct Case {
    Hand2Error error;
    const char* text;
    SdkStatus status;
  };
  // Similar failures do not share a status: JointOffline counts as a protocol error, while
  // TactileNodeOffline has ErrNodeOffline to itself. InvalidJointIndex uses 20, the first value
  // past the valid 0 to 19.
  const std::vector<Case> cases = {
      {Hand2Error::JointTimeout{"thumb/S1"}, "joint timeout: thumb/S1", SdkStatus::ErrTimeout},
      {Hand2Error::JointOffline{"thumb/S1"}, "joint offline: thumb/S1", SdkStatus::ErrProtocol},
      {Hand2Error::CalibrationFailed{"index/S2", 3}, "calibration failed: index/S2 (result: 3)",
       SdkStatus::ErrProtocol},
      {Hand2Error::InvalidJointIndex{20}, "invalid joint index: 20 (valid: 0..=19)", SdkStatus::ErrInvalidArg},
      {Hand2Error::DeviceModeVerifyFailed{1, 0}, "device_mode verify failed: wrote 1, read back 0",
       SdkStatus::ErrProtocol},
      {Hand2Error::InvalidControlMode{9}, "invalid control mode: 9", SdkStatus::ErrInvalidArg},
      {Hand2Error::NoHandedness{0}, "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)",
       SdkStatus::ErrInvalidArg},
      {Hand2Error::InvalidParameter{"mit_params expects 20 joints (flat-20), got 19"},
       "invalid parameter: mit_params expects 20 joints (flat-20), got 19", SdkStatus::ErrInvalidArg},
      {Hand2Error::TactileStatusTimeout{}, "tactile status query timed out (state stayed Pending)",
       SdkStatus::ErrTimeout},
      {Hand2Error::TactileStatusInvalidData{}, "tactile status returned invalid data", SdkStatus::ErrInvalidData},
      {Hand2Error::TactileNodeOffline{"ring"},
       "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)",
       SdkStatus::ErrNodeOffline},
      {Hand2Error::TactileSerialLength{12}, "tactile serial number response was 12 bytes, expected 14",
       SdkStatus::ErrInvalidData},
      {Hand2Error::TactileSerialNotPrintable{"[1, 2]"},
       "tactile serial number contains non-printable-ASCII bytes: [1, 2]", SdkStatus::ErrInvalidData},
      {Hand2Error::PartialFailure{2, 20}, "partial failure: 2 of 20 operations failed", SdkStatus::ErrProtocol},
      {SdkError{SdkError::OperationTimeout{}}, "sdk error: Operation timeout - device not responding",
       SdkStatus::ErrTimeout},
  };
  // Rows must follow the order of the alternatives, as row i is compared with index() i; an
  // alternative without a row fails this check.
  ASSERT_EQ(cases.size(), Hand2Error::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(status_from_hand2_error(c.error), c.status);
  }
}

TEST(Hand2ErrorTest, EmbeddedSdkErrorKeepsItsStatusAndDebugForm) {
  // The wrapper has no fixed status of its own: this ExecuteError yields ErrCancelled and the
  // Internal below yields ErrInternal, where the table's OperationTimeout gave ErrTimeout.
  const Hand2Error cancelled{SdkError{SdkError::ExecuteError{"calibrate_tactile", 0x4103, "stop"}}};
  EXPECT_EQ(status_from_hand2_error(cancelled), SdkStatus::ErrCancelled);
  const Hand2Error internal{SdkError{SdkError::Internal{"x"}}};
  EXPECT_EQ(status_from_hand2_error(internal), SdkStatus::ErrInternal);
  // The embedded error's debug form is nested inside Sdk(...), with its string quoted.
  EXPECT_EQ(internal.debug_string(), R"(Sdk(Internal("x")))");
  EXPECT_EQ(Hand2Error(Hand2Error::PartialFailure{1, 5}).debug_string(), "PartialFailure { failed: 1, total: 5 }");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2
