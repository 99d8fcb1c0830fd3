// The second-generation hand family without a device: joint numbering, the
// status word, names and labels, the joint fault catalogue, the argument
// checks and their order, the hand's errors as statuses, and the one-export
// guard.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/handle.hpp"
#include "frame/call_frame.hpp"
#include "hand2/flash_export_guard.hpp"
#include "hand2/status.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::hand2_tests {
namespace {

using kivo_sdk::SdkError;
using kivo_sdk::devices::kivo_hand_2::Hand2Error;

std::string last_error() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// The pairs lie on both sides of the finger boundaries, where the numbering skips a value: nid =
// joint + joint / 4 + 1. Joint 3 gives 3 + 0 + 1 = 4, joint 4 gives 4 + 1 + 1 = 6, and joint 19
// gives 19 + 4 + 1 = 24.
TEST(Hand2Numbering, JointIndexToNid) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 1}, {3, 4}, {4, 6}, {7, 9}, {8, 11}, {19, 24}};
  for (const auto& [joint, nid] : cases) {
    uint8_t out = 0;
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    ASSERT_EQ(kivo_hand_2_joint_index_to_nid(joint, &out), KIVO_OK) << int(joint);
    EXPECT_EQ(out, nid) << int(joint);
  }
  // 77 is no joint's nid, so finding it unchanged after the refusal proves that the call wrote
  // nothing to out.
  uint8_t out = 77;
  EXPECT_EQ(kivo_hand_2_joint_index_to_nid(20, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_joint_index_to_nid: joint_index 20 out of range (0..=19)");
  EXPECT_EQ(out, 77);
  EXPECT_EQ(kivo_hand_2_joint_index_to_nid(0, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_joint_index_to_nid: NULL out");
}

// Walks all 20 joints through both directions, then pins two values directly, since a round trip
// alone would also pass if both functions shared the same wrong numbering.
TEST(Hand2Numbering, NidToJointIndexInvertsItAndRefusesTheOtherNodes) {
  for (uint8_t joint = 0; joint < 20; ++joint) {
    // 99 is outside the joint range, so a call that returned KIVO_OK without writing back would
    // fail the comparison below.
    uint8_t nid = 0, back = 99;
    ASSERT_EQ(kivo_hand_2_joint_index_to_nid(joint, &nid), KIVO_OK);
    ASSERT_EQ(kivo_hand_2_nid_to_joint_index(nid, &back), KIVO_OK) << int(nid);
    EXPECT_EQ(back, joint);
  }
  uint8_t out = 0;
  ASSERT_EQ(kivo_hand_2_nid_to_joint_index(6, &out), KIVO_OK);
  EXPECT_EQ(out, 4);
  ASSERT_EQ(kivo_hand_2_nid_to_joint_index(24, &out), KIVO_OK);
  EXPECT_EQ(out, 19);
  // Zero and the multiples of five up to 25 are the gaps between the fingers' nids; 26 and 255 lie
  // past the last finger. out is reset on each round, so every refusal is checked for leaving it
  // alone.
  for (uint8_t nid : {0, 5, 10, 15, 20, 25, 26, 255}) {
    out = 77;
    EXPECT_EQ(kivo_hand_2_nid_to_joint_index(nid, &out), KIVO_ERR_INVALID_ARG) << int(nid);
    EXPECT_EQ(last_error(), "kivo_hand_2_nid_to_joint_index: nid " + std::to_string(nid) +
                                " is not a joint nid (1-4, 6-9, 11-14, 16-19, 21-24)");
    EXPECT_EQ(out, 77);
  }
  EXPECT_EQ(kivo_hand_2_nid_to_joint_index(6, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_nid_to_joint_index: NULL out");
}

// The mode is the low two bits of the word, and bits 4, 5 and 6 each become a flag of 0 or 1. For
// 0x72, binary 0111 0010, the low bits give mode 2 and all three flags are set. For 0x0E, binary
// 1110, bits 2 and 3 are ignored and the mode is again 2. mode_is_2 follows from the mode, so
// 0xFFFFFFFF with mode 3 has it at 0.
TEST(Hand2StatusWord, DecodesModeAndFlags) {
  struct Case {
    uint32_t word;
    KivoJointStatusFlags flags;
  };
  const Case cases[] = {{0x72, {2, 1, 1, 1, 1}},
                        {0x01, {1, 0, 0, 0, 0}},
                        {0xFFFFFFFF, {3, 0, 1, 1, 1}},
                        {0x40, {0, 0, 0, 0, 1}},
                        {0x0E, {2, 1, 0, 0, 0}}};
  for (const Case& c : cases) {
    KivoJointStatusFlags f;
    // The fill pattern makes an unwritten member visible: the comparison below covers every byte
    // of the struct, and a leftover 0xAA matches none of the expected values.
    std::memset(&f, 0xAA, sizeof f);
    ASSERT_EQ(kivo_hand_2_decode_joint_status(c.word, &f), KIVO_OK);
    EXPECT_EQ(std::memcmp(&f, &c.flags, sizeof f), 0)
        << std::hex << c.word << ": " << int(f.mode) << int(f.mode_is_2) << int(f.bit4) << int(f.bit5) << int(f.bit6);
  }
  EXPECT_EQ(kivo_hand_2_decode_joint_status(1, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_decode_joint_status: NULL out");
}

TEST(Hand2Names, FingerNamesAndJointLabels) {
  // Calls either naming function with a buffer large enough for the names used here, and checks
  // that the reported size includes the terminating NUL, for example 6 for "thumb".
  const auto text = [](auto fn, uint8_t i) {
    char buf[16];
    size_t needed = 0;
    EXPECT_EQ(fn(i, buf, sizeof buf, &needed), KIVO_OK) << last_error();
    EXPECT_EQ(needed, std::strlen(buf) + 1);
    return std::string(buf);
  };
  EXPECT_EQ(text(kivo_hand_2_finger_name, 0), "thumb");
  EXPECT_EQ(text(kivo_hand_2_finger_name, 4), "pinky");
  EXPECT_EQ(text(kivo_hand_2_joint_label, 0), "thumb_S1");
  EXPECT_EQ(text(kivo_hand_2_joint_label, 4), "index_S1");
  // Labels go four to a finger: 10 / 4 = 2 selects middle, and 10 % 4 = 2 counted from one gives
  // S3.
  EXPECT_EQ(text(kivo_hand_2_joint_label, 10), "middle_S3");
  EXPECT_EQ(text(kivo_hand_2_joint_label, 19), "pinky_S4");

  // Four bytes hold none of the names asked for below. An index out of range is still reported as
  // an invalid argument, not as a small buffer.
  char buf[4];
  size_t needed = 0;
  EXPECT_EQ(kivo_hand_2_finger_name(5, buf, sizeof buf, &needed), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_finger_name: index 5 out of range (0..4)");
  EXPECT_EQ(kivo_hand_2_joint_label(20, buf, sizeof buf, &needed), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_joint_label: index 20 out of range (0..19)");
  // Too small: the size needed is reported, with the function's name.
  EXPECT_EQ(kivo_hand_2_joint_label(13, buf, sizeof buf, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 8u);  // "ring_S2" and its NUL
  EXPECT_NE(last_error().find("kivo_hand_2_joint_label"), std::string::npos) << last_error();
  // A null buffer of size zero works as a size query: the status is the same as for a short
  // buffer, and needed receives 6, for "index" and its NUL.
  EXPECT_EQ(kivo_hand_2_finger_name(1, nullptr, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 6u);
}

// A known code fills the whole description. An unknown code, or code 0 for no fault, returns
// KIVO_ERR_NOT_FOUND and clears the struct, unlike the numbering functions, which leave their out
// value untouched on refusal.
TEST(Hand2Faults, DescribeErrorFromTheJointCatalogue) {
  KivoErrorInfo info;
  std::memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(kivo_hand_2_describe_error(0x0102, &info), KIVO_OK) << last_error();
  EXPECT_STREQ(info.name, "IwdgResetDetected");
  EXPECT_EQ(info.code, 0x0102);
  EXPECT_STREQ(info.severity, "Warning");

  // The reference for the failed lookups. info is filled with 0xAA before each of them, so
  // equality with this proves that the call itself zeroed the struct.
  const KivoErrorInfo zero{};
  std::memset(&info, 0xAA, sizeof info);
  EXPECT_EQ(kivo_hand_2_describe_error(0, &info), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "kivo_hand_2_describe_error: no active error (code 0)");
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  std::memset(&info, 0xAA, sizeof info);
  // The message pads the code to four hex digits, so 0x1A2 appears as 0x01A2.
  EXPECT_EQ(kivo_hand_2_describe_error(0x1A2, &info), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "kivo_hand_2_describe_error: unknown code 0x01A2");
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  EXPECT_EQ(kivo_hand_2_describe_error(0x0102, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_hand_2_describe_error: NULL out");
}

// Which argument a function reports first when several are missing.
TEST(Hand2Arguments, FirstMissingArgumentInTheFunctionsOrder) {
  // Each call is wrapped in a function so that the loop can run it and read its message before the
  // next one replaces it. Most rows leave several arguments missing or wrong at once, and the
  // expected message shows which check wins: tactile_status gets finger 9 and no device, and
  // reports the device. Mode 4 of set_constant is refused while 3 passes on to the device check.
  // tactile_calibrate reports under the name calibrate_fingertip.
  struct Case {
    const char* message;
    std::function<int32_t()> call;
  };
  // Gives the export call a valid out pointer, so that the device is the argument found missing.
  // Its path must still be null after the loop, since a refused export has nothing to hand over.
  KivoFlashLogExport out{};
  const Case cases[] = {
      // The mode before the device.
      {"kivo_hand_2_set_constant: unknown feed-forward mode",
       [] { return kivo_hand_2_set_constant(nullptr, 4, nullptr); }},
      {"kivo_hand_2_set_constant: NULL device", [] { return kivo_hand_2_set_constant(nullptr, 3, nullptr); }},
      // The out parameters before the device.
      {"kivo_hand_2_export_flash_logs: NULL out",
       [] { return kivo_hand_2_export_flash_logs(nullptr, nullptr, nullptr); }},
      {"kivo_hand_2_export_flash_logs: NULL device",
       [&] { return kivo_hand_2_export_flash_logs(nullptr, "/tmp", &out); }},
      {"kivo_hand_2_joint_command_publish: NULL out_pub",
       [] { return kivo_hand_2_joint_command_publish(nullptr, nullptr); }},
      {"kivo_hand_2_get_comm_diag: NULL out", [] { return kivo_hand_2_get_comm_diag(nullptr, nullptr); }},
      {"kivo_hand_2_get_hw_version: NULL out", [] { return kivo_hand_2_get_hw_version(nullptr, nullptr); }},
      {"kivo_hand_2_get_port: NULL out", [] { return kivo_hand_2_get_port(nullptr, nullptr); }},
      // Everywhere else the device first.
      {"kivo_hand_2_enable: NULL device", [] { return kivo_hand_2_enable(nullptr, nullptr); }},
      {"kivo_hand_2_disable: NULL device", [] { return kivo_hand_2_disable(nullptr, nullptr); }},
      {"kivo_hand_2_set_origin: NULL device", [] { return kivo_hand_2_set_origin(nullptr, nullptr); }},
      {"kivo_hand_2_clear_origin: NULL device", [] { return kivo_hand_2_clear_origin(nullptr, nullptr); }},
      {"kivo_hand_2_clear_fault: NULL device", [] { return kivo_hand_2_clear_fault(nullptr, nullptr); }},
      {"kivo_hand_2_set_position_table: NULL device",
       [] { return kivo_hand_2_set_position_table(nullptr, 1, nullptr); }},
      {"kivo_hand_2_emergency_stop: NULL device", [] { return kivo_hand_2_emergency_stop(nullptr); }},
      {"kivo_hand_2_calibrate_fingertip: NULL device", [] { return kivo_hand_2_calibrate_fingertip(nullptr); }},
      {"kivo_hand_2_calibrate_fingertip: NULL device", [] { return kivo_hand_2_tactile_calibrate(nullptr); }},
      {"kivo_hand_2_get_all_effort_limit: NULL device",
       [] { return kivo_hand_2_get_all_effort_limit(nullptr, nullptr, nullptr); }},
      {"kivo_hand_2_set_all_effort_limit: NULL device", [] { return kivo_hand_2_set_all_effort_limit(nullptr, 1.0f); }},
      {"kivo_hand_2_set_all_effort_limit_per_joint: NULL device",
       [] { return kivo_hand_2_set_all_effort_limit_per_joint(nullptr, nullptr); }},
      {"kivo_hand_2_get_all_mit_params: NULL device",
       [] { return kivo_hand_2_get_all_mit_params(nullptr, nullptr, nullptr, nullptr); }},
      {"kivo_hand_2_set_all_mit_params: NULL device",
       [] { return kivo_hand_2_set_all_mit_params(nullptr, nullptr, nullptr); }},
      {"kivo_hand_2_get_handedness: NULL device", [] { return kivo_hand_2_get_handedness(nullptr, nullptr); }},
      {"kivo_hand_2_online_joints_count: NULL device",
       [] { return kivo_hand_2_online_joints_count(nullptr, nullptr); }},
      {"kivo_hand_2_fingertip_online: NULL device", [] { return kivo_hand_2_fingertip_online(nullptr, nullptr); }},
      {"kivo_hand_2_get_fingertip_thumb_info: NULL device",
       [] { return kivo_hand_2_get_fingertip_thumb_info(nullptr, nullptr); }},
      {"kivo_hand_2_get_fingertip_pinky_status: NULL device",
       [] { return kivo_hand_2_get_fingertip_pinky_status(nullptr, nullptr); }},
      {"kivo_hand_2_tactile_status: NULL device",
       [] { return kivo_hand_2_tactile_status(nullptr, 9, nullptr, nullptr); }},
      {"kivo_joint_command_publisher_send: NULL publisher",
       [] { return kivo_joint_command_publisher_send(nullptr, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.call(), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.message);
  }
  EXPECT_EQ(out.path, nullptr);
}

// A handle whose device is never reached: the argument checks that follow
// the device check end the call first.
TEST(Hand2Arguments, OwnChecksAfterTheDevice) {
  // Only the address of this empty handle matters: it passes the null check, and each call below
  // must return before it uses the device behind it.
  KivoDevice unreached{};
  // Serves as the valid first array, so that in the calls taking two arrays the second is the one
  // reported. It has room for one value per joint.
  float f[20] = {};
  // Supplies valid out pointers to tactile_status. With both present, finger 5 fails on its range
  // alone, the valid fingers being 0 to 4.
  int32_t state = 0;
  struct Case {
    const char* message;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"kivo_hand_2_get_all_effort_limit: NULL out",
       [&] { return kivo_hand_2_get_all_effort_limit(&unreached, f, nullptr); }},
      {"kivo_hand_2_set_all_effort_limit_per_joint: NULL limits",
       [&] { return kivo_hand_2_set_all_effort_limit_per_joint(&unreached, nullptr); }},
      {"kivo_hand_2_get_all_mit_params: NULL out",
       [&] { return kivo_hand_2_get_all_mit_params(&unreached, f, nullptr, nullptr); }},
      {"kivo_hand_2_set_all_mit_params: NULL kp/kd",
       [&] { return kivo_hand_2_set_all_mit_params(&unreached, f, nullptr); }},
      {"kivo_hand_2_get_handedness: NULL out", [&] { return kivo_hand_2_get_handedness(&unreached, nullptr); }},
      {"kivo_hand_2_online_joints_count: NULL out",
       [&] { return kivo_hand_2_online_joints_count(&unreached, nullptr); }},
      {"kivo_hand_2_fingertip_online: NULL out_online",
       [&] { return kivo_hand_2_fingertip_online(&unreached, nullptr); }},
      {"kivo_hand_2_get_fingertip_ring_info: NULL out",
       [&] { return kivo_hand_2_get_fingertip_ring_info(&unreached, nullptr); }},
      {"kivo_hand_2_get_fingertip_index_status: NULL out",
       [&] { return kivo_hand_2_get_fingertip_index_status(&unreached, nullptr); }},
      {"kivo_hand_2_tactile_status: NULL out",
       [&] { return kivo_hand_2_tactile_status(&unreached, 0, &state, nullptr); }},
      {"kivo_hand_2_tactile_status: invalid finger 5 (0..=4)",
       [&] { return kivo_hand_2_tactile_status(&unreached, 5, &state, &state); }},
      {"kivo_joint_command_publisher_send: NULL cmds",
       [&] {
         // The cast only provides a publisher pointer that is not null. The object is no
         // publisher, so send has to refuse the null commands before it reads anything through the
         // pointer.
         return kivo_joint_command_publisher_send(reinterpret_cast<KivoJointCommandPublisher*>(&unreached), nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.call(), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.message);
  }
  // Neither function returns a status; the check is that a null pointer is accepted and the calls
  // come back.
  kivo_joint_command_publisher_close(nullptr);
  kivo_hand_2_flash_log_export_free(nullptr);
}

// Builds one error of each variant and passes it to report_hand2_error, which returns the C status
// and leaves the text as the last error. Callers in C see only these two, so both are pinned here.
TEST(Hand2Errors, EveryVariantHasItsStatusAndText) {
  struct Case {
    Hand2Error error;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {Hand2Error::JointTimeout{"index/S2"}, KIVO_ERR_TIMEOUT, "joint timeout: index/S2"},
      {Hand2Error::JointOffline{"ring/S1"}, KIVO_ERR_PROTOCOL, "joint offline: ring/S1"},
      {Hand2Error::CalibrationFailed{"thumb", -3}, KIVO_ERR_PROTOCOL, "calibration failed: thumb (result: -3)"},
      {Hand2Error::InvalidJointIndex{21}, KIVO_ERR_INVALID_ARG, "invalid joint index: 21 (valid: 0..=19)"},
      {Hand2Error::DeviceModeVerifyFailed{2, 1}, KIVO_ERR_PROTOCOL, "device_mode verify failed: wrote 2, read back 1"},
      {Hand2Error::InvalidControlMode{9}, KIVO_ERR_INVALID_ARG, "invalid control mode: 9"},
      {Hand2Error::NoHandedness{0}, KIVO_ERR_INVALID_ARG,
       "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)"},
      {Hand2Error::InvalidParameter{"x"}, KIVO_ERR_INVALID_ARG, "invalid parameter: x"},
      {Hand2Error::TactileStatusTimeout{}, KIVO_ERR_TIMEOUT, "tactile status query timed out (state stayed Pending)"},
      {Hand2Error::TactileStatusInvalidData{}, KIVO_ERR_INVALID_DATA, "tactile status returned invalid data"},
      {Hand2Error::TactileNodeOffline{"pinky"}, KIVO_ERR_NODE_OFFLINE,
       "tactile node offline: pinky (node not on the bus; check that the fingertip module is connected)"},
      {Hand2Error::TactileSerialLength{9}, KIVO_ERR_INVALID_DATA,
       "tactile serial number response was 9 bytes, expected 14"},
      {Hand2Error::TactileSerialNotPrintable{"\\x01"}, KIVO_ERR_INVALID_DATA,
       "tactile serial number contains non-printable-ASCII bytes: \\x01"},
      {Hand2Error::PartialFailure{2, 5}, KIVO_ERR_PROTOCOL, "partial failure: 2 of 5 operations failed"},
      // An SDK error is reported as itself, without the "sdk error: " prefix.
      {Hand2Error(SdkError::PathNotFound{"thumb/S1/motor_enable"}), KIVO_ERR_NOT_FOUND,
       "Path not found: thumb/S1/motor_enable"},
  };
  // Stops the build when a variant is added, until the table above and the count below are
  // extended with it.
  static_assert(Hand2Error::kVariantCount == 15);
  // One mark per variant, set through the variant's index. The table has 15 rows, so 15 marks at
  // the end mean that no variant is missing and none appears twice.
  std::vector<bool> seen(Hand2Error::kVariantCount, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen[c.error.index()] = true;
    EXPECT_EQ(hand2::report_hand2_error(c.error), c.status);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 15);
}

// The guard is held per serial number from a successful try_acquire until the owning object is
// destroyed. While SN-A is held a second attempt on it fails, but SN-B can still be taken.
TEST(Hand2FlashExportGuard, OneExportPerSerialNumber) {
  EXPECT_FALSE(hand2::FlashExportGuard::held("SN-A"));
  auto first = hand2::FlashExportGuard::try_acquire("SN-A");
  ASSERT_TRUE(first);
  EXPECT_TRUE(hand2::FlashExportGuard::held("SN-A"));
  EXPECT_FALSE(hand2::FlashExportGuard::try_acquire("SN-A"));
  // The guard for SN-B is a temporary and is released at the end of this statement.
  EXPECT_TRUE(hand2::FlashExportGuard::try_acquire("SN-B"));
  // Moving hands the hold to the new object. If the emptied one still released on destruction, the
  // attempt on SN-A after the reset would wrongly succeed.
  auto moved = std::move(*first);
  first.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(hand2::FlashExportGuard::try_acquire("SN-A"));
  { auto gone = std::move(moved); }
  // The block above moved the guard into a local that ended with it, so the serial number is free
  // and can be acquired again.
  EXPECT_FALSE(hand2::FlashExportGuard::held("SN-A"));
  EXPECT_TRUE(hand2::FlashExportGuard::try_acquire("SN-A"));
}

}  // namespace
}  // namespace kivo_sdk_c::hand2_tests
