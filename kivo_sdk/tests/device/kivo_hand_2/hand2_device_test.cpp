// Hand2Device against the device emulator's hand2 profile: joint masks and
// their wire values, handedness, effort limits and MIT gains, fingertip
// presence, joint commands, the fingertip status, calibration and
// information block, and the MIT-gain read-back at registration.
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/kivo_hand_2/param_readback.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::device::kivo_hand_2 {
namespace {

namespace schemas = kivo_core::schemas;
namespace proto = kivo_core::proto;
using kivo::log::Level;

// The emulator's per-joint lists use NaN for a joint with no value. NaN compares unequal to
// everything, itself included, so the tests look for an empty optional or an "offline" text
// instead of comparing numbers.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
using Bytes = std::vector<std::uint8_t>;

// Builds the flat mask from joint indices, which run four per finger from the thumb: index j is
// finger j / 4, joint S(j % 4 + 1). So 17 is finger 4, S2, which is pinky/S2. The index is not
// range-checked, so it must stay below kHand2Joints; an empty list gives an all-false mask.
std::array<bool, kHand2Joints> mask_of(std::initializer_list<std::size_t> joints) {
  std::array<bool, kHand2Joints> m{};
  for (auto j : joints) m[j] = true;
  return m;
}

// Each test starts with a hand connected to its own emulator running the "hand2" profile. A test
// that needs a different set of resources edits a copy of the profile and calls open() again,
// which replaces the emulator, device and handle but keeps the same hub.
class Hand2DeviceTest : public ::testing::Test {
 protected:
  void open(kivo_devsim::Profile profile) {
    // A second open first stops the device's background tasks (its log
    // loader and comm-diag poll outlive the handle and read from the
    // emulator), lets go of the device over the first emulator, then of the
    // emulator itself.
    close();
    // Each step builds on the one before: the emulated link, the device over it, then the hand
    // handle over the device. close() releases them in the opposite order.
    emu_ = kivo_sdk::testing::connect_emulated(std::move(profile), "hand");
    ASSERT_TRUE(emu_);
    device_ = device::KivoDevice::create(emu_.device, hub_);
    hand_.emplace(Hand2Device::from_device(device_));
  }
  void SetUp() override {
    auto profile = kivo_devsim::find_profile("hand2");
    ASSERT_TRUE(profile.ok()) << profile.error();
    open(std::move(profile).value());
  }
  // Nothing of the device may keep running into the next test or the
  // process exit.
  void TearDown() override { close(); }
  // Also works when nothing is open, as on the first open() from SetUp: device_ is then null, so
  // the task stop is skipped, and the resets do nothing.
  void close() {
    // Must come before device_.reset(), since the serial number that identifies the tasks is read
    // from the device.
    if (device_) device::stop_device_background_tasks(device_->serial_number());
    hand_.reset();
    device_.reset();
    emu_.device.reset();
    emu_.sim.reset();
  }
  kivo_devsim::Device& sim() { return *emu_.sim; }
  // Number of Set messages the emulator has received so far. Tests compare it before and after a
  // call, so sets sent earlier do not matter.
  std::size_t sets() { return sim().count(kivo_devsim::is_rx(proto::msg::kSet)); }
  // A path without a value yields the single byte 0xEE, which matches none of the values expected
  // here, so the comparison fails and prints it.
  Bytes value(std::string_view path) { return sim().value(path).value_or(Bytes{0xEE}); }
  // Changes the value inside the emulator directly, without going through the hand. The path is
  // printed on failure because one test may set several.
  void set(std::string_view path, Bytes bytes) { ASSERT_TRUE(sim().set_value(path, std::move(bytes)).ok()) << path; }

  kivo_sdk::testing::TempHome home_;
  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create(devices::virtual_resource_specs, devices::rate_entry_points);
  kivo_sdk::testing::EmulatedDevice emu_;
  device::KivoDevice::Ptr device_;
  // Optional because the handle can only be made once device_ exists; open() fills it and close()
  // empties it.
  std::optional<Hand2Device> hand_;
};

// Spot checks of the flat order: 7 = 1 * 4 + 3 is index/S4, and 19 = 4 * 4 + 3 is pinky/S4, the
// last joint.
TEST_F(Hand2DeviceTest, JointPathsInJointOrder) {
  EXPECT_EQ(hand_->joints()[0].node, "thumb/S1");
  EXPECT_EQ(hand_->joints()[7].node, "index/S4");
  EXPECT_EQ(hand_->joints()[19].node, "pinky/S4");
  EXPECT_EQ(hand_->joints()[19].device, device_);
}

TEST_F(Hand2DeviceTest, MaskOfAnotherLengthSendsNothing) {
  const std::size_t before = sets();
  std::array<bool, 19> mask{};
  // All true, so that a call which missed the length check would send sets and change the count;
  // an all-false mask would send nothing either way.
  std::fill(mask.begin(), mask.end(), true);
  const auto r = hand_->run_masked_action(JointAction::Enable, mask);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid parameter: action mask expects 20 joints (flat-20), got 19");
  EXPECT_FALSE(hand_->set_constant(1, std::span<const bool>(mask)).ok());
  EXPECT_EQ(sets(), before);
}

TEST_F(Hand2DeviceTest, SetAndClearOriginOnTheSelectedJoints) {
  // Joints 3 and 17 are thumb/S4 and pinky/S2. Both actions write the same resource as a
  // little-endian 32-bit value, 1 to set and 2 to clear; unselected thumb/S3 keeps its 0.
  const auto mask = mask_of({3, 17});
  ASSERT_TRUE(hand_->run_masked_action(JointAction::SetOrigin, mask).ok());
  EXPECT_EQ(value("thumb/S4/od/aux/set_origin_ctrl"), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(value("pinky/S2/od/aux/set_origin_ctrl"), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(value("thumb/S3/od/aux/set_origin_ctrl"), (Bytes{0, 0, 0, 0}));
  ASSERT_TRUE(hand_->run_masked_action(JointAction::ClearOrigin, mask).ok());
  EXPECT_EQ(value("thumb/S4/od/aux/set_origin_ctrl"), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(value("pinky/S2/od/aux/set_origin_ctrl"), (Bytes{2, 0, 0, 0}));
}

TEST_F(Hand2DeviceTest, ActionsAreZeroByteSets) {
  ASSERT_TRUE(hand_->run_masked_action(JointAction::Enable, mask_of({0, 19})).ok());
  ASSERT_TRUE(hand_->run_masked_action(JointAction::ClearFault, mask_of({5})).ok());
  ASSERT_TRUE(hand_->run_action("emergency_stop").ok());
  // The emulator's execution log keeps arrival order, so this comparison also fixes that a masked
  // action goes through the joints in ascending index. The hand-wide emergency stop has a path
  // with no joint prefix.
  std::vector<std::pair<std::string, Bytes>> runs;
  for (const auto& e : sim().executions()) runs.emplace_back(e.path, e.value);
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, Bytes>>{{"thumb/S1/motor_enable", {}},
                                                              {"pinky/S4/motor_enable", {}},
                                                              {"index/S2/clear_fault", {}},
                                                              {"emergency_stop", {}}}));
}

TEST_F(Hand2DeviceTest, AllFalseMaskSendsNothingAndTheFirstFailureStops) {
  const std::size_t before = sets();
  ASSERT_TRUE(hand_->set_constant(2, std::span<const bool>(mask_of({}))).ok());
  EXPECT_EQ(sets(), before);

  // The fifth selected joint (index/S1) is not on the bus.
  sim().set_node_offline("index/S1", true);
  // index/S1 is joint 4, so joints 0 to 3 are written before the failure and joint 5 would come
  // after it.
  const auto mask = mask_of({0, 1, 2, 3, 4, 5});
  const auto r = hand_->set_constant(2, std::span<const bool>(mask));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Hand2Error::Sdk>()) << r.error().to_string();
  // Joints written before the failure keep the new value; a failed call is not rolled back.
  for (const char* done : {"thumb/S1", "thumb/S2", "thumb/S3", "thumb/S4"}) {
    EXPECT_EQ(value(std::string(done) + "/od/action_set_constant"), (Bytes{2, 0, 0, 0})) << done;
  }
  // index/S2 is online and selected, so its untouched 0 shows that the loop stopped at the failure
  // and did not merely skip the offline joint.
  EXPECT_EQ(value("index/S2/od/action_set_constant"), (Bytes{0, 0, 0, 0}));

  // Without a mask every joint; the table number is widened to u32.
  sim().set_node_offline("index/S1", false);
  // index/S1 has to be back online first, since an unmasked call covers it too and would stop
  // there.
  ASSERT_TRUE(hand_->set_position_table(7).ok());
  EXPECT_EQ(value("index/S1/od/action_set_position_table"), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(value("pinky/S4/od/action_set_position_table"), (Bytes{7, 0, 0, 0}));
}

TEST_F(Hand2DeviceTest, Handedness) {
  struct Case {
    std::uint8_t byte;
    std::optional<std::uint8_t> side;
  };
  // The device's 1 and 2 become sides 0 and 1. Byte 0, the generic hand, and byte 3, which has no
  // listed meaning, both give an error that quotes the byte.
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{0, std::nullopt}, Case{3, std::nullopt}}) {
    set("handedness", {c.byte});
    const auto r = hand_->handedness();
    if (c.side) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.side);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), fmt::format("device reports no left/right side (handedness={}; 0=generic, "
                                                 "1=left, 2=right)",
                                                 c.byte));
  }
}

TEST_F(Hand2DeviceTest, EffortLimitsAndMitGains) {
  schemas::EffortLimitVec limits;
  // Joint i gets a limit of 0.1 * i, except joint 5, which is NaN.
  for (std::size_t i = 0; i < 20; ++i) limits.joints.push_back(i == 5 ? kNan : 0.1f * static_cast<float>(i));
  set("effort_limit", kivo_core::codec::encode_postcard(limits));
  const auto got = hand_->effort_limits();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Only the NaN entry comes back empty. Joint 0 has a limit of 0.0 and still counts as present,
  // so zero is a value and not a sign of absence.
  EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const auto& v) { return v.has_value(); }), 19);
  EXPECT_FALSE((*got)[5]);
  EXPECT_FLOAT_EQ(*(*got)[19], 1.9f);

  // Dropping the last entry makes the whole read fail; a short list is not padded with empty
  // joints, as that would hide a layout mismatch.
  limits.joints.resize(19);
  set("effort_limit", kivo_core::codec::encode_postcard(limits));
  const auto short_list = hand_->effort_limits();
  ASSERT_FALSE(short_list.ok());
  EXPECT_EQ(short_list.error().to_string(),
            "sdk error: Deserialization error: GET effort_limit: expected 20 entries, got 19");

  schemas::MitParams gains;
  // Joint 3 has a valid kp of 4.0 and only its kd is NaN, yet the pair as a whole must come back
  // empty. Joint 4 has kp = 1 + 4 = 5.
  for (std::size_t i = 0; i < 20; ++i) gains.joints.push_back({1.0f + static_cast<float>(i), i == 3 ? kNan : 0.5f});
  set("mit_params", kivo_core::codec::encode_postcard(gains));
  const auto params = hand_->mit_params();
  ASSERT_TRUE(params.ok()) << params.error().to_string();
  EXPECT_FALSE((*params)[3]);
  ASSERT_TRUE((*params)[4]);
  EXPECT_FLOAT_EQ((*params)[4]->kp, 5.0f);
}

TEST_F(Hand2DeviceTest, FingertipPresenceFromItsMaskOrTheNodeMask) {
  set("tactile_online", {0b10110});
  auto online = hand_->fingertip_online();
  ASSERT_TRUE(online.ok());
  // Bit f stands for finger f, lowest bit first: 0b10110 has bits 1, 2 and 4 set, which gives
  // index, middle and pinky.
  EXPECT_EQ(*online, (std::array<bool, 5>{false, true, true, false, true}));

  // Without "tactile_online": bit 5f + 4 of "node_online".
  auto profile = kivo_devsim::find_profile("hand2").value();
  // The resource is removed from the profile before opening, so the hand sees a device that does
  // not offer it and has to use the node mask.
  std::erase_if(profile.resources, [](const auto& r) { return r.path == "tactile_online"; });
  open(std::move(profile));
  set("node_online", kivo_core::codec::encode_postcard(schemas::u32{(1u << 4) | (1u << 19) | (1u << 20)}));
  online = hand_->fingertip_online();
  ASSERT_TRUE(online.ok()) << online.error().to_string();
  // Bits 4 = 5 * 0 + 4 and 19 = 5 * 3 + 4 are the thumb and ring fingertips. Bit 20 = 5 * 4 + 0
  // belongs to the pinky's group but is not its fingertip, which would be bit 24, so the pinky
  // stays false.
  EXPECT_EQ(*online, (std::array<bool, 5>{true, false, false, true, false}));
}

TEST_F(Hand2DeviceTest, JointCommandsAreCheckedThenNumbered) {
  auto publisher = hand_->open_joint_command_publisher();
  ASSERT_TRUE(publisher.ok()) << publisher.error().to_string();
  std::array<schemas::JointCommand, 20> commands{};
  for (std::size_t i = 0; i < 20; ++i) commands[i] = {0.1f * static_cast<float>(i), 0.0f, 0.5f};
  // One bad field in one joint is enough to refuse the whole command.
  commands[2].velocity = std::numeric_limits<float>::infinity();
  const auto refused = hand_->send_joint_command(*publisher, commands);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "invalid parameter: joint_command joints[2].velocity must be finite (no NaN/Infinity), got inf");
  // A refused command uses up no sequence number, so the first frame that is really sent still
  // carries 0 and the receiver sees no gap.
  EXPECT_EQ(publisher->next_seq->load(), 0u);

  commands[2].velocity = 0.25f;
  ASSERT_TRUE(hand_->send_joint_command(*publisher, commands).ok());
  ASSERT_TRUE(hand_->send_joint_command(*publisher, commands).ok());
  // Frames may reach the emulator after send_joint_command has returned, so wait for both before
  // taking the copy; the loop below indexes entries 0 and 1.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return sim().published().size() >= 2; }));
  const auto published = sim().published();
  for (std::uint32_t n = 0; n < 2; ++n) {
    auto frame = kivo_core::codec::decode_postcard<schemas::JointCommandFrame>(published[n].data);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->seq, n);
    // Exact equality is right here: postcard carries a float as its four raw bytes, so nothing is
    // rounded on the way.
    EXPECT_EQ(frame->joints[2].velocity, 0.25f);
    EXPECT_EQ(frame->joints[19].position, commands[19].position);
  }
}

TEST_F(Hand2DeviceTest, TactileStatus) {
  // A Pending state is retried: with a pending setting of 3 the query still reaches the final
  // state, while 50 for the thumb below outlasts the retries and ends in the timeout error.
  sim().set_tactile_pending(1, 3);
  set("index/tactile/tactile_state", {1});
  auto status = tactile_status(*hand_, 1);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(*status, (std::pair<std::uint8_t, std::uint8_t>{1, 1}));

  sim().set_tactile_pending(0, 50);
  status = tactile_status(*hand_, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "tactile status query timed out (state stayed Pending)");

  set("middle/tactile/tactile_state", {2});
  status = tactile_status(*hand_, 2);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "tactile status returned invalid data");
  set("middle/tactile/tactile_state", {0});
  set("middle/tactile/tactile_type", {2});
  // The state is put back to 0 first, so the out-of-range type alone causes this error.
  EXPECT_TRUE(tactile_status(*hand_, 2).error().is<Hand2Error::TactileStatusInvalidData>());

  sim().set_node_offline("ring", true);
  // An offline fingertip has its own error that names the finger, distinct from the timeout and
  // the invalid data above.
  status = tactile_status(*hand_, 3);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)");

  // Fingers are numbered 0 to 4, so 5 is the first index out of range and is refused as a
  // parameter.
  EXPECT_TRUE(tactile_status(*hand_, 5).error().is<Hand2Error::InvalidParameter>());
}

TEST_F(Hand2DeviceTest, FingertipCalibrationStopsAtTheFirstOfflineBoard) {
  sim().set_node_offline("ring", true);
  const auto r = hand_->calibrate_fingertips();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Hand2Error::TactileNodeOffline>());
  std::vector<std::string> runs;
  for (const auto& e : sim().executions()) runs.push_back(e.path);
  // The three boards ahead of the ring have already run their calibration when the error is
  // returned. The pinky is online but is not attempted.
  EXPECT_EQ(runs, (std::vector<std::string>{"thumb/tactile/tactile_calibrate", "index/tactile/tactile_calibrate",
                                            "middle/tactile/tactile_calibrate"}));
}

TEST_F(Hand2DeviceTest, FingertipInformationInChunks) {
  schemas::FingertipSensorInfo want{};
  want.header.frame_id = "fingertip_ring";
  want.digest = 0xABCD1234;
  // With the length prefix the model alone takes more than 64 bytes, so at 16 bytes a chunk the
  // block needs at least five reads.
  want.model = std::string(70, 'm');  // several chunks
  want.device_type = 3;
  want.rate_hz = 250.0f;
  want.format = "u8x96";
  sim().set_fingertip_info(3, kivo_core::codec::encode_postcard(want));
  sim().set_fingertip_chunk_bytes(16);
  auto info = read_fingertip_info(*hand_, 3);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  // Compares the whole structure, so a lost, repeated or misplaced chunk would show up in some
  // field.
  EXPECT_EQ(*info, want);

  sim().add_fingertip_echo_fault(1);
  info = read_fingertip_info(*hand_, 3);
  ASSERT_FALSE(info.ok());
  // Each reply repeats which finger and chunk it answers. Here the very first request, 3/0, is
  // answered as 3/1, and the read fails instead of joining bytes from the wrong place.
  EXPECT_EQ(info.error().to_string(), "invalid parameter: info_chunk echo mismatch: got 3/1, want 3/0");

  sim().set_fingertip_info(1, {0x05, 0x01});  // not a whole information block
  info = read_fingertip_info(*hand_, 1);
  ASSERT_FALSE(info.ok());
  // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
  // text comes from the decoder and is not pinned down.
  EXPECT_EQ(info.error().to_string().rfind("invalid parameter: decode SensorInfo: ", 0), 0u)
      << info.error().to_string();
}

// ---- read-back at registration ------------------------------------------------------------

TEST_F(Hand2DeviceTest, ParamReadbackLogsEveryJoint) {
  // Must exist before the read-back runs, because the checks search the lines logged while it is
  // in place.
  kivo::log::ScopedCapture capture;
  schemas::MitParams gains;
  for (std::size_t i = 0; i < 20; ++i) gains.joints.push_back({10.0f, i == 1 ? kNan : 0.5f});
  set("mit_params", kivo_core::codec::encode_postcard(gains));
  hand2_param_readback("hand", device_);
  std::string want = "[hand] param readback sn=HND2000000000001 path=mit_params";
  // The read-back writes one line for all twenty joints, so the expected text is built in joint
  // order. Joint 1 is thumb/S2 (1 / 4 = 0, 1 % 4 + 1 = 2); its NaN kd makes it "offline" even
  // though its kp is 10.
  for (std::size_t i = 0; i < 20; ++i) {
    const auto finger = std::array{"thumb", "index", "middle", "ring", "pinky"}[i / 4];
    want += i == 1 ? fmt::format(" {}/S{} offline", finger, i % 4 + 1)
                   : fmt::format(" {}/S{} kp=10 kd=0.5", finger, i % 4 + 1);
  }
  EXPECT_TRUE(capture->contains(Level::Info, kHandResourcesTarget, want));

  gains.joints.resize(19);
  set("mit_params", kivo_core::codec::encode_postcard(gains));
  hand2_param_readback("hand", device_);
  // A failed read-back is only logged, as a warning with the reason; the function hands no error
  // to its caller here.
  EXPECT_TRUE(capture->contains(Level::Warn, kHandResourcesTarget,
                                "[hand] param readback sn=HND2000000000001 path=mit_params failed: sdk error: "
                                "Deserialization error: GET mit_params: expected 20 entries, got 19 (connection is "
                                "not affected)"));
}

TEST_F(Hand2DeviceTest, ParamReadbackWithoutTheResourceIsSkipped) {
  auto profile = kivo_devsim::find_profile("hand2").value();
  std::erase_if(profile.resources, [](const auto& r) { return r.path == "mit_params"; });
  open(std::move(profile));
  // Starts after open(), so log lines from opening the device are not part of what is checked.
  kivo::log::ScopedCapture capture;
  hand2_param_readback("hand", device_);
  EXPECT_TRUE(capture->contains(Level::Debug, kHandResourcesTarget,
                                "[hand] param readback sn=HND2000000000001: no mit_params resource, skipped"));
  // The skip message also contains "param readback", but at Debug level, so counting only Info
  // lines proves that no gains were reported.
  EXPECT_EQ(capture->count_containing(Level::Info, kHandResourcesTarget, "param readback"), 0u);
}

}  // namespace
}  // namespace kivo_sdk::device::kivo_hand_2
