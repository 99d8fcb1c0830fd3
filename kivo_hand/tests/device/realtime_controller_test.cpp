/*
 * Drives a realtime controller through a session opened on a fake hand and checks what reaches the
 * hand and what comes back. Attaching checks the joint firmware, writes the rate to the joints and
 * takes the session's single controller slot. Targets are then read from the frames the fake
 * recorded, while feedback is injected as encoded frames and polled for. The remaining tests cover
 * the order of detaching, closing and destroying, since a controller outlives its slot in the
 * session but cannot send once the link is closed.
 */
#include "kivo_hand/device/core/realtime_controller.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_hand {
namespace {

using namespace objects;
using kivo_testing::wait_until;
using testing::FakeHand;
using Firmware = FakeHand::Firmware;

// The positions carried by a hand's target frame, joint order.
std::array<std::int32_t, kJointCount> sent_counts(const PdoCommand& command) {
  std::array<std::int32_t, kJointCount> out{};
  for (std::size_t n = 0; n < kJointCount; ++n) {
    std::uint32_t v = 0;
    // Counts start after the two header bytes, four little-endian bytes per joint, so joint 4
    // begins at byte 18.
    for (std::size_t b = 0; b < 4; ++b) v |= std::uint32_t{command[2 + 4 * n + b]} << (8 * b);
    out[n] = static_cast<std::int32_t>(v);
  }
  return out;
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One feedback transfer as the hand sends it.
std::vector<std::uint8_t> feedback_frame(std::uint8_t read_id, std::int32_t position, float effort) {
  std::vector<std::uint8_t> payload{0x00, read_id};
  for (std::size_t n = 0; n < kJointCount; ++n) {
    append_le32(payload, static_cast<std::uint32_t>(position));
    // Only the record layout carries an effort and a fault word; for read id 1 the effort argument
    // is ignored. The fault word stays zero so that no joint reports a fault.
    if (read_id == kPdoReadPositionEffortFaults) {
      append_le32(payload, std::bit_cast<std::uint32_t>(effort));
      append_le32(payload, 0);
    }
  }
  return std::move(HandFrame::encode(HandFrame::kTypePdo, payload)).value();
}

// Shares one fake hand between the test body and the session, so a test can inspect or disturb the
// hand while the session uses it. Tests call open() first, after which session holds the open
// link.
class RealtimeControllerTest : public ::testing::Test {
 protected:
  void open(const Firmware& firmware = {}) {
    hand->load_dictionary(firmware);
    auto opened = HandSession::open_on(hand);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    session = std::move(*opened);
  }
  void TearDown() override {
    // The session is null when a test never opened one or has already destroyed it.
    if (session) {
      session->detach_realtime();
      (void)session->close();
    }
  }

  std::shared_ptr<FakeHand> hand = std::make_shared<FakeHand>();
  std::unique_ptr<HandSession> session;
};

TEST_F(RealtimeControllerTest, AttachWritesTheRateAndRefusesASecondController) {
  open();
  const auto controller = session->attach_realtime(1000.0);
  ASSERT_TRUE(controller.ok()) << controller.error().to_string();
  for (std::size_t n = 0; n < kJointCount; ++n) {
    // The rate is a double in the call but is stored as the bit pattern of a float inside an
    // unsigned 32-bit object.
    EXPECT_EQ(hand->object(joint_key(n, kJointRealtimeRate)), SdoValue::U32(std::bit_cast<std::uint32_t>(1000.0f)));
  }
  // Pins the pattern as a literal, independent of the cast used in the loop.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(1000.0f), 0x447A0000u);
  const auto second = session->attach_realtime(1000.0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "invalid argument: a realtime controller is already attached");

  // Detached, the slot takes a new one.
  session->detach_realtime();
  // Detaching an empty slot a second time must do no harm. The first controller object still
  // exists here, so it is the detach that frees the slot, not the end of the controller.
  session->detach_realtime();
  EXPECT_TRUE(session->attach_realtime(500.0).ok());
  EXPECT_EQ(hand->object(joint_key(19, kJointRealtimeRate)), SdoValue::U32(std::bit_cast<std::uint32_t>(500.0f)));
}

TEST_F(RealtimeControllerTest, NeedsThePositionFilter) {
  auto joints = Firmware::all_joints({6, 4, 0, 'J'});
  // One joint out of twenty is enough to refuse. Its third number is higher than required, but it
  // lacks the J suffix.
  joints[11] = {6, 4, 1, 0};
  open({.joints = joints});
  const auto controller = session->attach_realtime(1000.0);
  ASSERT_FALSE(controller.ok());
  EXPECT_EQ(controller.error().to_string(),
            "feature unsupported by current firmware or platform: realtime controller requires joint firmware >= "
            "6.4.0J (firmware position filter)");
  // The firmware check comes before any rate is written, so a refused attach sends joint 0 no
  // request for its rate.
  EXPECT_TRUE(hand->requests_for(joint_key(0, kJointRealtimeRate)).empty());
}

TEST_F(RealtimeControllerTest, UnansweredRateLeavesTheSlotEmpty) {
  open();
  // Joint 6 stays silent, so the attach fails partway through the joints rather than at the first.
  // An empty policy later restores its answers, and the retry must find the slot free.
  hand->set_policy(joint_key(6, kJointRealtimeRate), {.answer = FakeHand::Answer::Ignore});
  const auto controller = session->attach_realtime(1000.0);
  ASSERT_FALSE(controller.ok());
  EXPECT_EQ(controller.error().to_string(), "operation timed out after 1000ms");
  hand->set_policy(joint_key(6, kJointRealtimeRate), {});
  EXPECT_TRUE(session->attach_realtime(1000.0).ok());
}

TEST_F(RealtimeControllerTest, TargetsAsCounts) {
  open();
  auto controller = std::move(session->attach_realtime(1000.0)).value();
  JointValues targets{};
  targets.fill(std::numbers::pi / 2);
  ASSERT_TRUE(controller->set_target_position(targets).ok());
  ASSERT_EQ(hand->targets().size(), 1u);
  const auto counts = sent_counts(hand->targets()[0]);
  for (std::size_t n = 0; n < kJointCount; ++n) {
    // The mirrored joints are listed by number so that the check does not lean on the library's
    // own is_mirrored_joint.
    const bool mirrored = n == 4 || n == 8 || n == 12 || n == 16;
    EXPECT_EQ(counts[n], mirrored ? -536870912 : 536870912) << n;
  }
  EXPECT_EQ(hand->targets()[0][1], kPdoTargetMode);

  // Large finite targets clamp to the count range.
  targets.fill(1e10);
  targets[1] = -1e10;
  ASSERT_TRUE(controller->set_target_position(targets).ok());
  EXPECT_EQ(sent_counts(hand->targets()[1])[0], 2147483647);
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int and would give the
  // expression a wider type.
  EXPECT_EQ(sent_counts(hand->targets()[1])[1], -2147483647 - 1);

  // A non-finite target is refused and nothing is sent, also through the
  // session, which hands its targets to the attached controller.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The codec would turn NaN into count 0 and infinity into the end of the range, so the
    // controller has to refuse both before encoding.
    targets[0] = bad;
    const auto refused = controller->set_target_position(targets);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), fmt::format("invalid argument: joint target 0 is not finite: {}", bad));
    EXPECT_EQ(session->send_joint_targets(targets).error(), refused.error());
  }
  // Still the two frames from the accepted calls above; none of the four refused sends added one.
  EXPECT_EQ(hand->targets().size(), 2u);
}

TEST_F(RealtimeControllerTest, ActualValuesFollowTheStreamedFeedback) {
  open();
  auto controller = std::move(session->attach_realtime(1000.0)).value();
  EXPECT_EQ(controller->actual_position(), JointValues{});
  EXPECT_EQ(controller->actual_effort().value(), JointValues{});

  hand->deliver(feedback_frame(kPdoReadPositionEffortFaults, 3000, -0.25f));
  // Feedback may be taken in after deliver() returns, hence the polling. The wait watches an
  // effort, so the position checks below need the same frame's positions to be visible by then.
  ASSERT_TRUE(wait_until([&] { return controller->actual_effort().value()[4] == -0.25; }));
  // Joint 4 is mirrored, so its position changes sign while its effort of -0.25 does not.
  EXPECT_DOUBLE_EQ(controller->actual_position()[4], -3000 / COUNTS_PER_RADIAN);
  EXPECT_DOUBLE_EQ(controller->actual_position()[5], 3000 / COUNTS_PER_RADIAN);

  // read_id 1 moves the positions only.
  hand->deliver(feedback_frame(kPdoReadPositions, 7000, 0.0f));
  ASSERT_TRUE(wait_until([&] { return controller->actual_position()[5] == 7000 / COUNTS_PER_RADIAN; }));
  const auto efforts = controller->actual_effort();
  ASSERT_TRUE(efforts.ok());
  for (const double e : *efforts) EXPECT_EQ(e, -0.25);

  // The last values stay after the session closed its link.
  session->detach_realtime();
  ASSERT_TRUE(session->close().ok());
  EXPECT_EQ(controller->actual_position()[5], 7000 / COUNTS_PER_RADIAN);
  EXPECT_EQ(controller->actual_effort().value()[5], -0.25);
}

TEST_F(RealtimeControllerTest, EffortsNeedFullSystem120) {
  // The old system firmware does not stop the attach; only reading efforts is refused.
  open({.full_system = FirmwareVersion{1, 1, 9, '~'}});
  const auto controller = session->attach_realtime(1000.0);
  ASSERT_TRUE(controller.ok());
  EXPECT_EQ((*controller)->actual_effort().error().to_string(),
            "feature unsupported by current firmware or platform: effort feedback requires full-system firmware >= "
            "1.2.0");
}

TEST_F(RealtimeControllerTest, SendAfterDetachAndCloseIsADisconnection) {
  open();
  auto controller = std::move(session->attach_realtime(1000.0)).value();
  session->detach_realtime();
  // Detaching frees the slot but leaves the link open, so this send still succeeds. It accounts
  // for the one frame counted at the end.
  ASSERT_TRUE(controller->set_target_position(JointValues{}).ok());
  ASSERT_TRUE(session->close().ok());
  const auto sent = controller->set_target_position(JointValues{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "USB I/O error: device disconnected");
  EXPECT_EQ(hand->targets().size(), 1u);
}

TEST_F(RealtimeControllerTest, FailedTargetWriteIsAUsbError) {
  open();
  auto controller = std::move(session->attach_realtime(1000.0)).value();
  // The failure is set after attaching, because the attach itself has to write the rates.
  hand->fail_writes(HandTransportError::Io{"pipe broke"});
  const auto sent = controller->set_target_position(JointValues{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "USB I/O error: transport I/O error: pipe broke");
}

// The controller keeps the link alive: the hand is released only when both
// the session and the controller are gone.
TEST_F(RealtimeControllerTest, ControllerKeepsTheLinkAlive) {
  open();
  auto controller = std::move(session->attach_realtime(1000.0)).value();
  // A weak pointer watches the fake without keeping it alive, so it shows when the last owner lets
  // go.
  std::weak_ptr<FakeHand> watch = hand;
  hand.reset();
  // Destroying the session without an explicit close() leaves the link usable for the controller,
  // unlike the close() in the disconnection test.
  session.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(controller->set_target_position(JointValues{}).ok());
  controller.reset();
  // Checked without waiting: the link must be released by the time the controller's destructor
  // returns.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kivo_hand
