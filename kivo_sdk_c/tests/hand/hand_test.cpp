// The first-generation hand family without a hand: names, argument checks,
// the driver-error statuses, the tactile glove's record decoders, the joint
// position copy and the joint-command publisher's sequence numbers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/handle.hpp"
#include "frame/last_error.hpp"
#include "hand/hand_object.hpp"
#include "hand/hand_publisher.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk_c.h"
#include "records/tactile_glove.hpp"

namespace kivo_sdk_c {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::kivo_hand::HandError;

// Copies the text at once, so a later call that replaces the last error cannot change what was
// read. A null pointer becomes an empty string, because building a std::string from null is
// undefined.
std::string error_text() {
  const char* e = kivo_last_error();
  return e ? e : "";
}

// Joints are numbered finger by finger, four to a finger: index 11 is 2 * 4 + 3, the fourth joint
// of the third finger, hence middle_joint4. Finger names use the finger number alone.
TEST(HandNames, LabelsAndFingerNames) {
  struct Case {
    bool joint;
    std::uint8_t index;
    const char* text;
  };
  const Case cases[] = {{true, 0, "thumb_joint1"},  {true, 4, "index_joint1"}, {true, 11, "middle_joint4"},
                        {true, 19, "pinky_joint4"}, {false, 0, "thumb"},       {false, 3, "ring"},
                        {false, 4, "pinky"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    // With no zero byte in the buffer beforehand, the string comparison below passes only if the
    // call writes the terminator itself.
    std::memset(buf, 'x', sizeof buf);
    size_t needed = 0;
    const int32_t st = c.joint ? kivo_hand_joint_label(c.index, buf, sizeof buf, &needed)
                               : kivo_hand_finger_name(c.index, buf, sizeof buf, &needed);
    ASSERT_EQ(st, KIVO_OK);
    EXPECT_STREQ(buf, c.text);
    // The reported size includes the terminator: "thumb" has five letters and needs 6.
    EXPECT_EQ(needed, std::strlen(c.text) + 1);
  }
}

TEST(HandNames, OutOfRangeAndShortBuffers) {
  // A value no call here would report, to show that a refused index leaves the size output alone.
  size_t needed = 99;
  // 20 is the first index past the end, so the upper bound in the message is exclusive. The null
  // buffer of size zero does not matter here, because the index is what gets reported.
  EXPECT_EQ(kivo_hand_joint_label(20, nullptr, 0, &needed), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_joint_label: index 20 out of range 0..20");
  EXPECT_EQ(needed, 99u);
  EXPECT_EQ(kivo_hand_finger_name(5, nullptr, 0, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_finger_name: index 5 out of range 0..5");

  // "middle" has six letters and needs 7 bytes, so this buffer could hold the letters but not the
  // terminator. The old text must survive: nothing is copied in part.
  char buf[6] = "abcde";
  EXPECT_EQ(kivo_hand_finger_name(2, buf, sizeof buf, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 7u);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(error_text(), "kivo_hand_finger_name: buffer too small (need 7 bytes including NUL)");
  // A null buffer of size zero works as a size query: the status says too small, and the size
  // comes back as 13 for the 12 characters of "index_joint1" and the terminator.
  EXPECT_EQ(kivo_hand_joint_label(4, nullptr, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 13u);
}

// Every driver error becomes its status, its text the last error.
TEST(HandErrorStatus, AllSixteenVariants) {
  // Each row holds one driver error and the status a C caller gets for it. Several errors share a
  // status, so only the text tells them apart.
  struct Case {
    HandError error;
    int32_t status;
  };
  const Case cases[] = {
      {HandError::NotFound{HandError::kVendorId, HandError::kProductId, "AB12"}, KIVO_ERR_NOT_FOUND},
      {HandError::Busy{}, KIVO_ERR_PROTOCOL},
      {HandError::SessionClosed{}, KIVO_ERR_DISCONNECTED},
      {HandError::ControllerAlive{}, KIVO_ERR_INTERNAL},
      {HandError::UsbIo{"pipe"}, KIVO_ERR_PROTOCOL},
      {HandError::Timeout{1000}, KIVO_ERR_TIMEOUT},
      {HandError::InitFailed{"no reply"}, KIVO_ERR_PROTOCOL},
      {HandError::FirmwareTooOld{"2.9.0", "3.0.0"}, KIVO_ERR_PROTOCOL},
      {HandError::Unsupported{"effort"}, KIVO_ERR_UNSUPPORTED},
      {HandError::InvalidArgument{"bad"}, KIVO_ERR_INVALID_ARG},
      {HandError::TactileConnectionLost{}, KIVO_ERR_DISCONNECTED},
      {HandError::TactileFrameTimeout{}, KIVO_ERR_TIMEOUT},
      {HandError::TactileBadWireStatus{::kivo_hand::TactileWireStatus::BadCrc}, KIVO_ERR_PROTOCOL},
      {HandError::MultipleTactile{{"G1", "G2"}}, KIVO_ERR_PROTOCOL},
      {HandError::BadBootloaderMagic{}, KIVO_ERR_PROTOCOL},
      {HandError::Internal{"oops"}, KIVO_ERR_INTERNAL},
  };
  // A driver error added without a row here stops the build.
  static_assert(std::size(cases) == HandError::kVariantCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Together with the count above, this proves that each variant has exactly one row. It is
    // fatal because a shifted table would make the later rows misleading.
    ASSERT_EQ(c.error.index(), i) << "the table follows the declaration order";
    SCOPED_TRACE(c.error.to_string());
    // The conversion has a side effect: besides returning the status it stores the error's text,
    // which the next line reads back.
    EXPECT_EQ(hand::status_from_hand_error(c.error), c.status);
    EXPECT_EQ(error_text(), c.error.to_string());
  }
  // The loop compares the text only with to_string() itself. This line pins the literal wording
  // for the last row, whose text is still the last error.
  EXPECT_EQ(error_text(), "internal driver error: oops");
}

// Several arguments are null at once in many rows, and the message shows which check came first.
// Every call fails on an argument, so no hand is needed.
TEST(HandArguments, NullChecksComeInTheirOrder) {
  float f = 0;
  float twenty[20] = {};
  bool attached = true;
  KivoJointCommand cmds[20] = {};
  KivoSubscription* sub = nullptr;
  KivoDevice* dev = nullptr;
  // A lambda without captures converts to the plain function pointer that the C subscription
  // takes.
  auto cb = [](uint8_t, const KivoTactileGloveStatus*, void*) {};
  struct Case {
    // The lambdas capture the locals above by reference, so the rows are only usable while this
    // test body runs.
    std::function<int32_t()> call;
    const char* message;
  };
  const Case cases[] = {
      // Property getters look at their output first and leave the device to
      // kivo_dev_get.
      {[&] { return kivo_hand_get_temperature(nullptr, nullptr); }, "kivo_hand_get_temperature: NULL out"},
      {[&] { return kivo_hand_get_temperature(nullptr, &f); }, "kivo_dev_get: NULL device"},
      {[&] { return kivo_hand_get_tactile_device_info(nullptr, nullptr); },
       "kivo_hand_get_tactile_device_info: NULL out"},
      // Hand operations look at the device first.
      {[&] { return kivo_hand_get_all_effort_limit(nullptr, nullptr); }, "kivo_hand_get_all_effort_limit: NULL device"},
      {[&] { return kivo_hand_get_soft_limits(nullptr, twenty, nullptr); }, "kivo_hand_get_soft_limits: NULL device"},
      {[&] { return kivo_hand_enable(nullptr); }, "kivo_hand_enable: NULL device"},
      {[&] { return kivo_hand_read_joint_state(nullptr, nullptr); }, "kivo_hand_read_joint_state: NULL device"},
      {[&] { return kivo_hand_is_tactile_attached(nullptr, nullptr); }, "kivo_hand_is_tactile_attached: NULL device"},
      {[&] { return kivo_hand_is_tactile_attached(nullptr, &attached); }, "kivo_hand_is_tactile_attached: NULL device"},
      // The publisher and controller opens look at their output first.
      {[&] { return kivo_hand_joint_command_publish(nullptr, nullptr); },
       "kivo_hand_joint_command_publish: NULL out_pub"},
      {[&] { return kivo_hand_realtime_controller_open(nullptr, 1000.0, nullptr); },
       "kivo_hand_realtime_controller_open: NULL out"},
      {[&] { return kivo_hand_connect_sn(nullptr, nullptr, nullptr); }, "kivo_hand_connect_sn: NULL out"},
      {[&] { return kivo_hand_connect_sn(nullptr, nullptr, &dev); }, "null string pointer"},
      {[&] { return kivo_hand_joint_command_publisher_send(nullptr, cmds); },
       "kivo_hand_joint_command_publisher_send: NULL publisher"},
      {[&] { return kivo_hand_realtime_controller_set_target_position(nullptr, twenty); },
       "kivo_hand_realtime_controller_set_target_position: NULL controller"},
      {[&] { return kivo_hand_realtime_controller_get_actual_position(nullptr, twenty); },
       "kivo_hand_realtime_controller_get_actual_position: NULL controller"},
      {[&] { return kivo_hand_realtime_controller_get_actual_effort(nullptr, twenty); },
       "kivo_hand_realtime_controller_get_actual_effort: NULL controller"},
      // Typed subscriptions: out_sub, callback, device.
      {[&] { return kivo_hand_subscribe_tactile_status(nullptr, nullptr, nullptr, nullptr); },
       "kivo_hand_subscribe_tactile_status: NULL out_sub"},
      {[&] { return kivo_hand_subscribe_tactile_status(nullptr, nullptr, nullptr, &sub); },
       "kivo_hand_subscribe_tactile_status: NULL callback"},
      {[&] { return kivo_hand_subscribe_tactile_status(nullptr, cb, nullptr, &sub); },
       "kivo_hand_subscribe_tactile_status: NULL device"},
  };
  // The message is read straight after its call, since the next row replaces it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), KIVO_ERR_INVALID_ARG) << c.message;
    EXPECT_EQ(error_text(), c.message);
  }
  // The refused subscription and connect calls were given these two as outputs and must not have
  // put a handle in them.
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(dev, nullptr);

  // Closing NULL and the record frees do nothing.
  kivo_hand_joint_command_publisher_close(nullptr);
  kivo_hand_realtime_controller_close(nullptr);
  kivo_tactile_glove_device_info_free(nullptr);
  kivo_tactile_glove_diagnostics_free(nullptr);
  kivo_hw_version_free(nullptr);
  kivo_hand_communication_diagnostics_free(nullptr);
  // A filled version record goes through its free function as well, and its fields are still
  // readable and unchanged afterwards.
  KivoHwVersion hw{1, 2, 3};
  kivo_hw_version_free(&hw);
  EXPECT_EQ(hw.major, 1);
}

TEST(HandJointPositions, ExactlyTwentyAreCopied) {
  std::vector<double> twenty(20);
  // These doubles carry more digits than a float holds, so the expected values below are made with
  // the same narrowing cast and can be compared exactly.
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = 0.1 * static_cast<double>(i) + 1e-12;
  float out[20];
  ASSERT_EQ(hand::copy_joint_positions("kivo_hand_read_joint_state", twenty, out), KIVO_OK);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(out[i], static_cast<float>(twenty[i]));

  // Empty, one short and one too many. A longer list is refused too, not cut to its first twenty.
  for (const std::size_t count : {std::size_t{0}, std::size_t{19}, std::size_t{21}}) {
    std::vector<double> other(count, 0.5);
    float untouched[20];
    // The marker differs from the 0.5 in the source, so a copy begun before the count was checked
    // would show in the first slot.
    std::fill(std::begin(untouched), std::end(untouched), -7.0f);
    EXPECT_EQ(hand::copy_joint_positions("kivo_hand_read_joint_state", other, untouched), KIVO_ERR_PROTOCOL);
    EXPECT_EQ(error_text(), "kivo_hand_read_joint_state: expected 20 positions, got " + std::to_string(count));
    EXPECT_EQ(untouched[0], -7.0f);
  }
}

TEST(TactileGloveRecords, DeviceInfoFromItsPayload) {
  kivo_core::schemas::TactileGloveDeviceInfo info;
  info.serial = "TG-0042";
  info.hw_revision = {1, 2, 3, 4};
  info.fw_version = {5, 6, 7, 8};
  const Bytes bytes = kivo_core::codec::encode_postcard(info);
  KivoTactileGloveDeviceInfo out;
  // Filling the record first makes any byte the decoder leaves unwritten visible.
  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(records::decode_tactile_glove_device_info(bytes.data(), bytes.size(), out), KIVO_OK);
  EXPECT_STREQ(out.serial, "TG-0042");
  // The whole rest of the field must be zero, not just the terminator after the seven characters,
  // so no old bytes reach the caller.
  for (std::size_t i = std::strlen("TG-0042"); i < sizeof out.serial; ++i) EXPECT_EQ(out.serial[i], 0) << i;
  EXPECT_EQ(std::vector<int>(out.hw_revision, out.hw_revision + 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<int>(out.fw_version, out.fw_version + 4), (std::vector<int>{5, 6, 7, 8}));

  // A long serial is cut before the character that would not fit.
  info.serial = std::string(30, 'a') + "\xC3\xA9" + "zz";  // 'é' at bytes 30 and 31
  // Thirty letters fill bytes 0 to 29. The two-byte character would need byte 31, which is the
  // terminator's, so it is dropped whole instead of leaving half of it at byte 30. The "zz" after
  // it is dropped as well.
  const Bytes long_bytes = kivo_core::codec::encode_postcard(info);
  ASSERT_EQ(records::decode_tactile_glove_device_info(long_bytes.data(), long_bytes.size(), out), KIVO_OK);
  EXPECT_EQ(std::string(out.serial), std::string(30, 'a'));
  EXPECT_EQ(out.serial[31], 0);
}

TEST(TactileGloveRecords, DiagnosticsFromItsPayload) {
  kivo_core::schemas::TactileGloveDiagnostics d;
  d.uptime_ms = 123456;
  // This count needs 33 bits. Cut to 32 bits anywhere on the way it would come out as 1.
  d.frame_count = 0x1'0000'0001ULL;
  d.crc_err_count = 3;
  d.dropout_count = 4;
  d.usb_reset_count = 5;
  const Bytes bytes = kivo_core::codec::encode_postcard(d);
  KivoTactileGloveDiagnostics out;
  // As with the device information, the fill exposes a field the decoder forgets. The counters all
  // differ, so two swapped fields show as well.
  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(records::decode_tactile_glove_diagnostics(bytes.data(), bytes.size(), out), KIVO_OK);
  EXPECT_EQ(out.uptime_ms, 123456u);
  EXPECT_EQ(out.frame_count, 0x1'0000'0001ULL);
  EXPECT_EQ(out.crc_err_count, 3u);
  EXPECT_EQ(out.dropout_count, 4u);
  EXPECT_EQ(out.usb_reset_count, 5u);
}

TEST(TactileGloveRecords, Refusals) {
  // Three bytes are too few for either record: the device information has two groups of four
  // numbers and the diagnostics have five counters, and each number takes at least one byte.
  const Bytes truncated = {0x05, 'a', 'b'};
  struct Case {
    bool info;
    const std::uint8_t* bytes;
    std::size_t len;
    int32_t status;
    std::string message;
  };
  // Null with a length is the caller's mistake and an argument error. Null with length zero is an
  // empty payload, which gets as far as the decoder and fails there as a protocol error.
  const Case cases[] = {
      {true, nullptr, 4, KIVO_ERR_INVALID_ARG, "__kivo_decode_tactile_glove_device_info: NULL bytes with non-zero len"},
      {false, nullptr, 4, KIVO_ERR_INVALID_ARG,
       "__kivo_decode_tactile_glove_diagnostics: NULL bytes with non-zero len"},
      {true, truncated.data(), truncated.size(), KIVO_ERR_PROTOCOL,
       "__kivo_decode_tactile_glove_device_info: postcard error: "},
      {false, truncated.data(), truncated.size(), KIVO_ERR_PROTOCOL,
       "__kivo_decode_tactile_glove_diagnostics: postcard error: "},
      {false, nullptr, 0, KIVO_ERR_PROTOCOL, "__kivo_decode_tactile_glove_diagnostics: postcard error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    KivoTactileGloveDeviceInfo info;
    KivoTactileGloveDiagnostics diag;
    std::memset(&info, 0x55, sizeof info);
    std::memset(&diag, 0x55, sizeof diag);
    const int32_t st = c.info ? records::decode_tactile_glove_device_info(c.bytes, c.len, info)
                              : records::decode_tactile_glove_diagnostics(c.bytes, c.len, diag);
    EXPECT_EQ(st, c.status);
    const std::string error = error_text();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that prints the whole text on failure.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    // For decoding errors the table holds only the prefix, and some reason from the decoder must
    // follow it.
    if (c.status == KIVO_ERR_PROTOCOL) {
      EXPECT_GT(error.size(), c.message.size());
    }
    EXPECT_EQ(info.serial[0], 0x55);  // untouched
    // Four fill bytes read as one 32-bit number. A decoder that stored the first counters before
    // failing would change it.
    EXPECT_EQ(diag.uptime_ms, 0x55555555u);
  }
}

// A publisher that keeps what it is given and refuses the first send.
class CapturingPublisher final : public kivo_client::RawPublisherObject {
 public:
  // The list is shared because the test reads it after the publisher has been closed.
  explicit CapturingPublisher(std::shared_ptr<std::vector<Bytes>> sent) : sent_(std::move(sent)) {}
  // The payload is a view that owns nothing, so its bytes are copied. The copy is stored before
  // the refusal, which lets the test see the failed send too.
  kivo::Result<kivo::Unit, kivo_client::ClientError> send(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(m_);
    sent_->emplace_back(payload.begin(), payload.end());
    // The new payload is already in the list, so a size of one means this is the first send.
    if (sent_->size() == 1) return kivo::err(kivo_client::ClientError::Disconnected{});
    return kivo::Unit{};
  }

 private:
  std::mutex m_;
  std::shared_ptr<std::vector<Bytes>> sent_;
};

TEST(HandJointCommandPublisher, SendsAreNumberedAlsoWhenOneFails) {
  auto sent = std::make_shared<std::vector<Bytes>>();
  // The handle is boxed by hand around a fake transport, so no device is involved. Closing it
  // below gives it back.
  auto* pub = box_handle<ZuveZaveJointCommandPublisher>(
      std::make_shared<HandCommandPublisher>(kivo_client::RawPublisher(std::make_unique<CapturingPublisher>(sent))));
  KivoJointCommand cmds[20];
  for (int i = 0; i < 20; ++i) cmds[i] = {0.01f * static_cast<float>(i), -1.0f, 2.5f};

  EXPECT_EQ(kivo_hand_joint_command_publisher_send(pub, cmds), KIVO_ERR_DISCONNECTED);
  // The transport's own disconnect error reaches the C caller as the SDK's error of that kind,
  // with the SDK's wording.
  EXPECT_EQ(error_text(), kivo_sdk::SdkError(kivo_sdk::SdkError::Disconnected{}).to_string());
  EXPECT_EQ(kivo_hand_joint_command_publisher_send(pub, cmds), KIVO_OK);
  // The missing array is refused before anything is published: the list below still holds two
  // payloads.
  EXPECT_EQ(kivo_hand_joint_command_publisher_send(pub, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_joint_command_publisher_send: NULL cmds");
  kivo_hand_joint_command_publisher_close(pub);

  ASSERT_EQ(sent->size(), 2u);
  // The refused send carried number 0 and the next one 1. A failed send uses up its number, so a
  // receiver sees a gap and never a repeat.
  for (std::uint32_t n = 0; n < 2; ++n) {
    auto command = kivo_core::codec::decode_postcard<kivo_core::schemas::HandJointCommand>((*sent)[n]);
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command->seq, n);
    ASSERT_EQ(command->position.size(), 20u);
    ASSERT_EQ(command->velocity.size(), 20u);
    ASSERT_EQ(command->effort.size(), 20u);
    // The command widens each float to a double without rounding. The expected value is therefore
    // computed in float first; the double 0.07 would not be equal.
    EXPECT_EQ(command->position[7], static_cast<double>(0.01f * 7.0f));
    EXPECT_EQ(command->velocity[19], -1.0);
    EXPECT_EQ(command->effort[0], 2.5);
  }
}

}  // namespace
}  // namespace kivo_sdk_c
