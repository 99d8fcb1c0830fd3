/*
 * Opens HandSession on a FakeHand loaded with an object dictionary and checks both the results and
 * the objects the hand was asked for or told to change. The open tests set firmware versions and
 * silent objects before opening, since opening reads the versions, picks a configuration and
 * writes it. The later tests start from a session opened with default firmware and then change
 * single objects to check scaling, direction, width and text decoding. The remaining ones cover
 * timeouts and the ways a session ends: closing, a failed transport, and a close refused while a
 * controller is in use.
 */
#include "kivo_hand/device/core/hand_session.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_hand {
namespace {

using namespace objects;
using kivo_testing::wait_until;
using testing::FakeHand;
using Firmware = FakeHand::Firmware;

constexpr FirmwareVersion k640J{6, 4, 0, 'J'};

// Loads the whole dictionary first, so a test can then silence or replace single objects before it
// opens a session.
std::shared_ptr<FakeHand> dictionary_hand(const Firmware& firmware = {}) {
  auto hand = std::make_shared<FakeHand>();
  hand->load_dictionary(firmware);
  return hand;
}

// The writes the hand received for `key`, in order.
std::vector<SdoValue> writes_to(const FakeHand& hand, SdoKey key) {
  std::vector<SdoValue> out;
  for (const auto& r : hand.requests_for(key)) {
    if (r.write) out.push_back(*r.write);
  }
  return out;
}

// The session is a local, so it is destroyed before this returns. Callers rely on that when they
// check right afterwards that the transport has been released.
std::string open_error(const std::shared_ptr<FakeHand>& hand) {
  auto session = HandSession::open_on(hand);
  return session.ok() ? std::string("opened") : session.error().to_string();
}

TEST(HandSessionOpenTest, MainFirmwareGate) {
  struct Case {
    FirmwareVersion main;
    const char* expected;
  };
  // The major number decides before the rest, so even 2.255.255 is below 3.0.0. The message leaves
  // out the version's suffix character.
  const Case cases[] = {
      {{3, 0, 0, 0}, "opened"},
      {{3, 0, 0, 'C'}, "opened"},
      {{2, 255, 255, '~'}, "firmware too old: 2.255.255 < required 3.0.0"},
      {{2, 9, 1, '~'}, "firmware too old: 2.9.1 < required 3.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main.to_string());
    auto hand = dictionary_hand({.main = c.main});
    std::weak_ptr<FakeHand> watch = hand;
    EXPECT_EQ(open_error(hand), c.expected);
    // Without the test's own reference, just a leftover session or link could keep the hand alive.
    hand.reset();
    // Opened or not, the session is dropped: the link is gone with the transport.
    EXPECT_TRUE(watch.expired());
  }
}

TEST(HandSessionOpenTest, TooOldMainFirmwareWritesNothing) {
  auto hand = dictionary_hand({.main = {2, 255, 255, '~'}});
  ASSERT_EQ(open_error(hand), "firmware too old: 2.255.255 < required 3.0.0");
  // Both configurations tested below write this object on every joint, so the absence of a write
  // here shows that the version check comes first.
  EXPECT_TRUE(writes_to(*hand, joint_key(0, kJointControl)).empty());
}

// Which configuration the joint and full-system versions select.
TEST(HandSessionOpenTest, ConfigurationBranches) {
  struct Case {
    const char* name;
    Firmware firmware;
    bool filter;
    bool effort_feedback;
  };
  // The joints need not share one version: a single joint at 6.5.0 among 6.4.0J ones still selects
  // the setup without the position filter.
  auto mixed = Firmware::all_joints(k640J);
  mixed[7] = {6, 5, 0, 0};
  // The suffix matters: joints at 6.4.0~ get the filter, while joints at plain 6.4.0 do not.
  // Effort feedback goes by the full-system version instead, being off at 1.0.0 and 1.1.0 and on
  // at the default 1.2.0.
  const Case cases[] = {
      {"19 at 6.4.0J, one at 6.5.0", {.joints = mixed}, false, true},
      {"all 6.4.0 + 0", {.joints = Firmware::all_joints({6, 4, 0, 0})}, false, true},
      {"all 6.4.0~", {.joints = Firmware::all_joints({6, 4, 0, '~'})}, true, true},
      {"full-system 1.1.0", {.full_system = FirmwareVersion{1, 1, 0, 0}}, true, false},
      {"main 3.1.0D, full 1.0.0", {.main = {3, 1, 0, 'D'}, .full_system = FirmwareVersion{1, 0, 0, 0}}, true, false},
      {"main 3.1.0C", {.main = {3, 1, 0, 'C'}, .full_system = std::nullopt}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hand = dictionary_hand(c.firmware);
    auto session = HandSession::open_on(hand);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ((*session)->position_filter(), c.filter);
    EXPECT_EQ((*session)->effort_feedback(), c.effort_feedback);
    for (std::size_t n = 0; n < kJointCount; ++n) {
      // Comparing whole vectors also checks that there was one write and no more. The value 5 is
      // the one disable_all writes, so opening leaves the joints disabled.
      EXPECT_EQ(writes_to(*hand, joint_key(n, kJointControl)), std::vector{SdoValue::U16(5)}) << n;
      EXPECT_EQ(hand->object(joint_key(n, kJointMode)), SdoValue::U16(c.filter ? 9 : 6)) << n;
      // The limit is set at open just when the filter is off. Its unit is a thousandth, so 16960
      // stands for 16.96.
      EXPECT_EQ(writes_to(*hand, joint_key(n, kJointEffortLimit)),
                c.filter ? std::vector<SdoValue>{} : std::vector{SdoValue::U16(16960)})
          << n;
    }
    // The filter objects are written in the filter configuration and must stay untouched in the
    // other.
    for (const SdoKey key : {kFilterSetting1, kFilterSetting2, kFilterSetting5, kFilterSwitch}) {
      EXPECT_EQ(writes_to(*hand, key).empty(), !c.filter) << key.debug_string();
    }
    EXPECT_EQ((*session)->close().ok(), true);
  }
}

// The values written at open for each gate: the filter settings by main and
// full-system versions, and the two switches.
TEST(HandSessionOpenTest, GatedConfigurationValues) {
  struct Case {
    const char* name;
    Firmware firmware;
    // An empty optional means that the object must not be written at all.
    std::optional<SdoValue> setting2, setting5, new_main, full_system;
  };
  const Case cases[] = {
      {"main 3.2.0B, full 1.2.0", {}, SdoValue::U16(2), SdoValue::U32(1000), SdoValue::U8(1), SdoValue::U8(1)},
      {"main 3.2.0A, full 1.0.0",
       {.main = {3, 2, 0, 'A'}, .full_system = FirmwareVersion{1, 0, 0, 0}},
       SdoValue::U16(1),
       SdoValue::U32(2000),
       std::nullopt,
       std::nullopt},
      {"main 3.0.0", {.main = {3, 0, 0, 0}}, SdoValue::U16(1), SdoValue::U32(2000), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hand = dictionary_hand(c.firmware);
    auto session = HandSession::open_on(hand);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ(hand->object(kFilterSetting1), SdoValue::U16(1));
    EXPECT_EQ(hand->object(kFilterSetting2), c.setting2);
    EXPECT_EQ(hand->object(kFilterSetting5), c.setting5);
    EXPECT_EQ(hand->object(kFilterSwitch), SdoValue::U8(1));
    // Looks at the requests because the stored object alone cannot tell a value written at open
    // from one that was loaded with the dictionary.
    const auto written = [&](SdoKey key) -> std::optional<SdoValue> {
      const auto w = writes_to(*hand, key);
      if (w.empty()) return std::nullopt;
      return w.back();
    };
    EXPECT_EQ(written(kNewMainSwitch), c.new_main);
    EXPECT_EQ(written(kFullSystemSwitch), c.full_system);
  }
}

TEST(HandSessionOpenTest, FullSystemVersionReadOnlyFromMain310D) {
  // The suffix C is one step below the 3.1.0D from which the version is read. The hand does have a
  // full-system version here, but it is never asked for.
  auto hand = dictionary_hand({.main = {3, 1, 0, 'C'}});
  auto session = HandSession::open_on(hand);
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(hand->requests_for(kFullSystemFirmware).empty());
  EXPECT_FALSE((*session)->effort_feedback());
}

// Objects that stay unanswered during configuration, reported by joint.
TEST(HandSessionOpenTest, UnansweredConfigurationObjects) {
  struct Case {
    const char* name;
    std::vector<SdoKey> silent;
    const char* expected;
  };
  // Silences three objects on every joint. With no joint answering, the error speaks of the whole
  // device instead of listing joints.
  std::vector<SdoKey> all_joint_objects;
  for (const JointObject o : {kJointFirmware, kJointControl, kJointMode}) {
    for (const SdoKey key : joint_keys(o)) all_joint_objects.push_back(key);
  }
  // A silent object that belongs to no joint gives the general timeout. Otherwise joints are named
  // as finger and joint, four to a finger: 4 is finger 1 joint 0, and 19 is 4 * 4 + 3. Joint 19
  // has two silent objects but is listed once.
  const Case cases[] = {
      {"only 0x52A4/5", {kFilterSetting5}, "hand init failed: configuration timed out"},
      {"every joint object", all_joint_objects, "hand init failed: no response from device"},
      {"index joint 0 and pinky joint 3",
       {joint_key(4, kJointFirmware), joint_key(19, kJointMode), joint_key(19, kJointFirmware)},
       "hand init failed: joint(s) not responding: finger(1).joint(0) finger(4).joint(3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hand = dictionary_hand();
    for (const SdoKey key : c.silent) hand->set_policy(key, {.answer = FakeHand::Answer::Ignore});
    std::weak_ptr<FakeHand> watch = hand;
    EXPECT_EQ(open_error(hand), c.expected);
    hand.reset();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(HandSessionOpenTest, UnansweredFullSystemVersionIsATimeout) {
  auto hand = dictionary_hand();
  hand->set_policy(kFullSystemFirmware, {.answer = FakeHand::Answer::Ignore});
  // The version is read as an ordinary operation, so the error is a plain timeout without the
  // "hand init failed" prefix of the configuration step.
  EXPECT_EQ(open_error(hand), "operation timed out after 1000ms");
}

// Opens a session on a hand with the default dictionary. The result of the close in TearDown is
// ignored, since a test may have closed the session already or made its transport fail.
class HandSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hand->load_dictionary();
    auto opened = HandSession::open_on(hand);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    session = std::move(*opened);
  }
  void TearDown() override {
    if (session) (void)session->close();
  }

  void set_joint(std::size_t n, JointObject o, SdoValue value, FakeHand::Policy policy = {}) {
    hand->set_object(joint_key(n, o), value, policy);
  }

  std::shared_ptr<FakeHand> hand = std::make_shared<FakeHand>();
  std::unique_ptr<HandSession> session;
};

TEST_F(HandSessionTest, EffortLimitWrittenAndReadBack) {
  struct Case {
    double limit;
    std::uint16_t raw;
    double read_back;
  };
  // The raw value is the limit times 1000, cut down to a whole number and held within 0 to 65535.
  // So 12.3459 becomes 12345 and not 12346, 70.0 stops at 65535, and both negative numbers and NaN
  // become 0. Reading back divides by 1000.
  const Case cases[] = {
      {70.0, 65535, 65.535},    {-1.0, 0, 0.0}, {0.0019, 1, 0.001}, {std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
      {12.3459, 12345, 12.345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(session->set_all_effort_limit(c.limit).ok());
    for (std::size_t n = 0; n < kJointCount; ++n) {
      EXPECT_EQ(hand->object(joint_key(n, kJointEffortLimit)), SdoValue::U16(c.raw));
    }
    const auto limits = session->get_all_effort_limit();
    ASSERT_TRUE(limits.ok());
    for (const double v : *limits) EXPECT_DOUBLE_EQ(v, c.read_back);
  }
}

TEST_F(HandSessionTest, EffortLimitOfAnotherWidthIsAnInternalError) {
  // The value 100 would fit either width, so the error comes from the width of the reply alone and
  // names the key of joint 0.
  set_joint(0, kJointEffortLimit, SdoValue::U16(100), {.reply_width = SdoWidth::U32});
  const auto limits = session->get_all_effort_limit();
  ASSERT_FALSE(limits.ok());
  EXPECT_EQ(limits.error().to_string(), "internal driver error: unexpected effort limit width for (2007, 0002)");
}

TEST_F(HandSessionTest, SoftLimitsInHostDirection) {
  const auto counts = [](double rad) {
    // Objects hold unsigned words, so a negative count passes through a signed 32-bit integer and
    // keeps its two's complement bits.
    return SdoValue::U32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(rad * COUNTS_PER_RADIAN))));
  };
  // Joint 4 (index joint 0) is mirrored; joint 5 is not.
  set_joint(4, kJointUpperLimit, counts(1.0));
  set_joint(4, kJointLowerLimit, counts(-0.5));
  set_joint(5, kJointUpperLimit, counts(1.0));
  set_joint(5, kJointLowerLimit, counts(-0.5));
  const auto limits = session->get_soft_limits();
  ASSERT_TRUE(limits.ok());
  // On a mirrored joint both limits change sign and trade places: -0.5 to 1.0 on the hand becomes
  // -1.0 to 0.5 for the host.
  EXPECT_NEAR(limits->upper[4], 0.5, 1e-8);
  EXPECT_NEAR(limits->lower[4], -1.0, 1e-8);
  EXPECT_NEAR(limits->upper[5], 1.0, 1e-8);
  EXPECT_NEAR(limits->lower[5], -0.5, 1e-8);
}

TEST_F(HandSessionTest, ProductSerialNumber) {
  // Packs four characters into one word, the first in the lowest byte.
  const auto word = [](const char* four) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(four[i])} << (8 * i);
    return SdoValue::U32(v);
  };
  struct Case {
    std::vector<const char*> words;
    std::string expected;
  };
  // The words are joined and cut at the first zero byte, so the text after "ABC" or the ZZZZ words
  // is dropped. A serial made up of nothing but the digit 0 counts as empty. Joining comes before
  // the UTF-8 check: C3 and A9 sit in different words and still form one character, while the
  // stray FF becomes the replacement character EF BF BD. The literals are split because B would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {{"ABC\0", "DEFG", "HIJK", "LMNO", "PQRS", "TUVW"}, "ABC"},
      {{"0000", "0000", "0000", "\0\0\0\0", "\0\0\0\0", "\0\0\0\0"}, ""},
      {{"KV20", "24-0", "0001", "\0\0\0\0", "ZZZZ", "ZZZZ"}, "KV2024-00001"},
      {{"A\xff"
        "B\xc3",
        "\xa9\0\0\0", "\0\0\0\0", "\0\0\0\0", "\0\0\0\0", "\0\0\0\0"},
       "A\xEF\xBF\xBD"
       "B\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The six words live at subindexes 1 to 6, hence the i + 1.
    for (std::uint8_t i = 0; i < 6; ++i)
      hand->set_object({kProductSerial, static_cast<std::uint8_t>(i + 1)}, word(c.words[i]));
    const auto sn = session->product_sn();
    ASSERT_TRUE(sn.ok());
    EXPECT_EQ(*sn, c.expected);
  }
}

TEST_F(HandSessionTest, PropertiesAndPositions) {
  hand->set_object(kHandedness, SdoValue::U16(0x0101));
  hand->set_object(kMainFirmware, SdoValue::U32(FirmwareVersion{3, 2, 1, 'C'}.to_u32()));
  // Floats travel as their raw 32 bits inside an unsigned word, so no numeric conversion takes
  // place.
  hand->set_object(kTemperature, SdoValue::U32(std::bit_cast<std::uint32_t>(41.25f)));
  // Both joints get the same raw count; the signs differ below because joint 4 is mirrored and
  // joint 5 is not.
  set_joint(4, kJointActualPosition, SdoValue::U32(static_cast<std::uint32_t>(-1000)));
  set_joint(5, kJointActualPosition, SdoValue::U32(static_cast<std::uint32_t>(-1000)));
  set_joint(7, kJointDiagnosticWord, SdoValue::U32(0xDEADBEEF));
  set_joint(7, kJointDiagnostic1, SdoValue::U32(std::bit_cast<std::uint32_t>(1.5f)));
  EXPECT_EQ(session->handedness().value(), 1);
  EXPECT_EQ(session->firmware_version().value(), FirmwareVersion({3, 2, 1, 'C'}).to_u32());
  EXPECT_EQ(session->temperature().value(), 41.25f);
  // Not set in this test, so the value comes from the loaded dictionary.
  EXPECT_EQ(session->input_voltage().value(), 24.0f);
  const auto positions = session->read_joint_positions();
  ASSERT_TRUE(positions.ok());
  EXPECT_DOUBLE_EQ((*positions)[4], 1000 / COUNTS_PER_RADIAN);
  EXPECT_DOUBLE_EQ((*positions)[5], -1000 / COUNTS_PER_RADIAN);
  const auto diagnostics = session->get_all_diagnostics();
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_EQ(diagnostics->word[7], 0xDEADBEEFu);
  EXPECT_EQ(std::bit_cast<float>(diagnostics->first[7]), 1.5f);
  EXPECT_EQ(diagnostics->second[7], 0u);
}

TEST_F(HandSessionTest, JointCommandsWrittenAndVerifiedOnAllJoints) {
  struct Case {
    const char* name;
    kivo::Result<kivo::Unit, HandError> (HandSession::*op)();
    JointObject object;
    std::uint16_t value;
  };
  const Case cases[] = {
      {"enable", &HandSession::enable_all, kJointControl, 1},
      {"disable", &HandSession::disable_all, kJointControl, 5},
      {"clear faults", &HandSession::clear_all_faults, kJointFaultClear, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the object first, so that the final value must come from this command. Opening, for
    // one, has already left a 5 in the control object.
    for (std::size_t n = 0; n < kJointCount; ++n) set_joint(n, c.object, SdoValue::U16(0));
    ASSERT_TRUE(((*session).*c.op)().ok());
    for (std::size_t n = 0; n < kJointCount; ++n) {
      EXPECT_EQ(hand->object(joint_key(n, c.object)), SdoValue::U16(c.value));
      // Each write was read back before the call completed.
      const auto requests = hand->requests_for(joint_key(n, c.object));
      ASSERT_FALSE(requests.empty());
      EXPECT_FALSE(requests.back().write.has_value());
    }
  }
}

TEST_F(HandSessionTest, UnansweredOperationIsATimeoutOfOneSecond) {
  // One silent joint out of twenty is enough to fail the whole command.
  set_joint(3, kJointControl, SdoValue::U16(0), {.answer = FakeHand::Answer::Ignore});
  const auto enabled = session->enable_all();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().to_string(), "operation timed out after 1000ms");
}

TEST_F(HandSessionTest, TargetsWithoutControllerGoStraightToTheHand) {
  JointValues targets{};
  targets.fill(std::numbers::pi / 2);
  ASSERT_TRUE(session->send_joint_targets(targets).ok());
  ASSERT_EQ(hand->targets().size(), 1u);
  EXPECT_EQ(hand->targets()[0], encode_pdo_command(kPdoTargetMode, target_counts(to_joint_angles(targets))));

  // One target that is not finite refuses the entire command, and the error names its joint.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    targets[13] = bad;
    const auto refused = session->send_joint_targets(targets);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), fmt::format("invalid argument: joint target 13 is not finite: {}", bad));
  }
  // The count is unchanged, so the refused commands did not send their valid joints either.
  EXPECT_EQ(hand->targets().size(), 1u);
}

TEST_F(HandSessionTest, ClosedSessionRefusesOperations) {
  ASSERT_TRUE(session->close().ok());
  // Closing a session that is already closed succeeds and does nothing more.
  EXPECT_TRUE(session->close().ok());
  const std::string closed = "hand session is closed (device was disconnected)";
  EXPECT_EQ(session->handedness().error().to_string(), closed);
  EXPECT_EQ(session->enable_all().error().to_string(), closed);
  EXPECT_EQ(session->get_soft_limits().error().to_string(), closed);
  EXPECT_EQ(session->send_joint_targets(JointValues{}).error().to_string(), closed);
  EXPECT_EQ(session->attach_realtime(1000.0).error().to_string(), closed);
  // Its link is shut down: the transport is released.
  std::weak_ptr<FakeHand> watch = hand;
  // The session object still exists here, so it was the close and not the destructor that released
  // the transport.
  hand.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(HandSessionTest, FailedTransportIsAUsbErrorNotAClosedSession) {
  hand->fail_reads(HandTransportError::Disconnected{});
  // The failure reaches the session through the link's receive thread, so the first calls after it
  // may still succeed.
  ASSERT_TRUE(wait_until([&] { return !session->handedness().ok(); }));
  EXPECT_EQ(session->handedness().error().to_string(), "USB I/O error: device disconnected");
}

TEST_F(HandSessionTest, CloseRefusedWhileAControllerIsHeldElsewhere) {
  auto controller = session->attach_realtime(1000.0);
  ASSERT_TRUE(controller.ok());
  const auto refused = session->close();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "cannot close hand session while a realtime controller is still alive");
  // Still open and attached.
  EXPECT_TRUE(session->handedness().ok());
  // Dropping the caller's reference is enough; the controller does not have to be detached before
  // the session closes.
  controller->reset();
  EXPECT_TRUE(session->close().ok());
}

}  // namespace
}  // namespace kivo_hand
