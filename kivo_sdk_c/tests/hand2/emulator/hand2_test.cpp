// The second-generation hand family against the device emulator's hand2
// profile on loopback: joint masks and their wire values, feed-forward mode,
// effort limits and MIT gains, handedness and fingertip presence, the
// communication diagnostics record, joint commands, the flash-log export, the
// typed subscriptions, and the same functions on a device of another kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "hand2/flash_export_guard.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/emulated_hand.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing::hand2_family {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kivo_testing::wait_until;
namespace schemas = kivo_core::schemas;
namespace proto = kivo_core::proto;

// A serial number of this file's own.
constexpr const char* kSn = "HND2C00000000089";
// NaN is unequal even to itself, so the tests below check it through an error text, a mask bit or
// its bit pattern.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Gives the stored bits of a float so that a NaN can be compared exactly. Copying the bytes avoids
// reading the float through a pointer of another type, which is undefined.
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Returns null on failure instead of asserting, because a fatal assertion needs a function
// returning void; SetUp asserts on the result. The serial number is replaced before the start, and
// the flash-log tests rely on it for the file name and the export guard.
std::unique_ptr<kivo_devsim::Device> start_hand() {
  auto profile = kivo_devsim::load_profile(devsim_profile("hand2.json"));
  EXPECT_TRUE(profile.ok());
  if (!profile.ok()) return nullptr;
  auto p = std::move(profile).value();
  p.serial_number = kSn;
  return start_emulator(std::move(p));
}

// Gives each test an emulator and a connected device of its own, so request counts and stored
// values start fresh.
class Hand2OnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand();
    ASSERT_TRUE(sim_);
    dev_ = connect_by_address(*sim_, "hand89");
    ASSERT_NE(dev_, nullptr);
  }
  // This also runs when SetUp stopped early, so the device may still be null. A test may leave the
  // device disconnected; the handle is released either way.
  void TearDown() override {
    if (dev_ == nullptr) return;
    if (kivo_dev_is_connected(dev_)) {
      EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
    }
    kivo_dev_release(dev_);
  }

  // Counts every SET received since the emulator started. Tests take the number before a call and
  // compare the difference.
  std::size_t sets() const { return sim_->count(kivo_devsim::is_rx(proto::msg::kSet)); }
  // A path without a value gives one odd byte, so a comparison with a four-byte value fails with a
  // readable message instead of reading an empty optional.
  Bytes value(const char* path) const { return sim_->value(path).value_or(Bytes{0xEE}); }
  // A failed assertion in here ends only this helper; the calling test is marked as failed but
  // goes on.
  void set_value(const char* path, Bytes bytes) { ASSERT_TRUE(sim_->set_value(path, std::move(bytes)).ok()) << path; }
  std::vector<std::string> executed() const {
    std::vector<std::string> out;
    for (const auto& e : sim_->executions()) out.push_back(e.path);
    return out;
  }

  // The emulator is destroyed with the fixture, after TearDown has let go of the device that talks
  // to it.
  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(Hand2OnEmulator, SetOriginGoesToTheMaskedJointsOrToTheWholeHand) {
  // One joint: one SET of its set-origin object.
  std::array<std::uint8_t, 20> mask{};
  // The mask has one byte per joint, four joints to a finger, thumb first. Byte 0 is thumb/S1, and
  // its neighbour must keep its zeros.
  mask[0] = 1;
  std::size_t before = sets();
  ASSERT_EQ(kivo_hand_2_set_origin(dev_, mask.data()), KIVO_OK) << last_error_text();
  EXPECT_EQ(sets(), before + 1);
  // The value travels as a four-byte integer, lowest byte first.
  EXPECT_EQ(value("thumb/S1/od/aux/set_origin_ctrl"), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(value("thumb/S2/od/aux/set_origin_ctrl"), (Bytes{0, 0, 0, 0}));

  // Any non-zero byte selects; clear origin writes 2.
  mask[0] = 0;
  // Only the top bit is set, so a test of the lowest bit alone would miss this joint. Byte 19 is 4
  // * 4 + 3, the last joint of the last finger.
  mask[19] = 0x80;
  ASSERT_EQ(kivo_hand_2_clear_origin(dev_, mask.data()), KIVO_OK) << last_error_text();
  EXPECT_EQ(value("pinky/S4/od/aux/set_origin_ctrl"), (Bytes{2, 0, 0, 0}));

  // NULL: the all-joint action.
  ASSERT_EQ(kivo_hand_2_set_origin(dev_, nullptr), KIVO_OK) << last_error_text();
  // With no mask the hand gets one action for all joints, which the emulator lists as an execution
  // and not as a SET.
  EXPECT_EQ(executed().back(), "set_origin");

  // A mask selecting nothing sends nothing and succeeds.
  const std::array<std::uint8_t, 20> none{};
  // Both counters are needed, because masked origin calls show up as SETs while enabling shows up
  // as an execution. An empty mask must not be taken for a null one, which would move on to the
  // whole hand.
  before = sets();
  const auto runs = sim_->executions().size();
  EXPECT_EQ(kivo_hand_2_set_origin(dev_, none.data()), KIVO_OK);
  EXPECT_EQ(kivo_hand_2_enable(dev_, none.data()), KIVO_OK);
  EXPECT_EQ(sets(), before);
  EXPECT_EQ(sim_->executions().size(), runs);
}

TEST_F(Hand2OnEmulator, JointActionsAndTheStopReachTheirPaths) {
  std::array<std::uint8_t, 20> mask{};
  // Byte 5 is 1 * 4 + 1, the second joint of the index finger, so the paths start with index/S2.
  mask[5] = 1;
  ASSERT_EQ(kivo_hand_2_enable(dev_, mask.data()), KIVO_OK) << last_error_text();
  ASSERT_EQ(kivo_hand_2_clear_fault(dev_, mask.data()), KIVO_OK) << last_error_text();
  ASSERT_EQ(kivo_hand_2_enable(dev_, nullptr), KIVO_OK) << last_error_text();
  ASSERT_EQ(kivo_hand_2_emergency_stop(dev_), KIVO_OK) << last_error_text();
  // The whole list is compared, so this checks the order and also that no extra action ran.
  // Without a mask the joint part of the path is gone.
  EXPECT_EQ(executed(), (std::vector<std::string>{"index/S2/motor_enable", "index/S2/clear_fault", "motor_enable",
                                                  "emergency_stop"}));
}

TEST_F(Hand2OnEmulator, SetConstantWithoutAMaskWritesEveryJoint) {
  const std::size_t before = sets();
  ASSERT_EQ(kivo_hand_2_set_constant(dev_, 2, nullptr), KIVO_OK) << last_error_text();
  // Unlike enabling or setting the origin, this has no action for the whole hand: a null mask
  // turns into twenty separate SETs.
  EXPECT_EQ(sets(), before + 20);
  for (const char* joint : {"thumb/S1", "middle/S3", "pinky/S4"}) {
    EXPECT_EQ(value((std::string(joint) + "/od/action_set_constant").c_str()), (Bytes{2, 0, 0, 0})) << joint;
  }
  // An unknown mode is refused before the first joint is written, so the count stays where it was.
  EXPECT_EQ(kivo_hand_2_set_constant(dev_, 4, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_hand_2_set_constant: unknown feed-forward mode");
  EXPECT_EQ(sets(), before + 20);
}

TEST_F(Hand2OnEmulator, AJointOffTheBusStopsTheActionWithItsError) {
  // This is joint 4. The mask below selects joints 0 to 5, so the four thumb joints come before it
  // and index/S2 after it.
  sim_->set_node_offline("index/S1", true);
  std::array<std::uint8_t, 20> mask{};
  for (int j = 0; j < 6; ++j) mask[j] = 1;
  // Joints are written in order and the first failure ends the call. Nothing is rolled back, so a
  // caller who gets this error must expect some joints to have changed.
  const int32_t st = kivo_hand_2_set_position_table(dev_, 3, mask.data());
  EXPECT_EQ(st, KIVO_ERR_NODE_OFFLINE) << last_error_text();
  // The joints before it keep their new table; the one after is untouched.
  EXPECT_EQ(value("thumb/S4/od/action_set_position_table"), (Bytes{3, 0, 0, 0}));
  EXPECT_NE(value("index/S2/od/action_set_position_table"), (Bytes{3, 0, 0, 0}));
}

TEST_F(Hand2OnEmulator, EffortLimitsAreCheckedBeforeAnyTraffic) {
  // Negative zero compares equal to zero and so counts as non-negative.
  ASSERT_EQ(kivo_hand_2_set_all_effort_limit(dev_, -0.0f), KIVO_OK) << last_error_text();
  float limits[20];
  uint32_t valid = 0;
  ASSERT_EQ(kivo_hand_2_get_all_effort_limit(dev_, limits, &valid), KIVO_OK) << last_error_text();
  // One bit per joint: the twenty low bits are set when all joints have a value.
  EXPECT_EQ(valid, 0xFFFFFu);
  // The two zeros compare equal, so this holds whichever sign the hand gives back.
  EXPECT_EQ(limits[7], 0.0f);

  const std::size_t before = sets();
  struct Case {
    float limit;
    const char* shown;
  };
  // Infinity is not negative and NaN fails every comparison, so a check for values below zero
  // would let both through. A single limit for all joints is reported under index 0.
  for (const Case& c : {Case{-1.0f, "-1"}, Case{std::numeric_limits<float>::infinity(), "inf"},
                        Case{-std::numeric_limits<float>::infinity(), "-inf"}, Case{kNan, "NaN"}}) {
    EXPECT_EQ(kivo_hand_2_set_all_effort_limit(dev_, c.limit), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error_text(),
              std::string("invalid parameter: effort_limit[0] must be a non-negative finite value, got ") + c.shown);
  }
  float per_joint[20];
  std::fill(std::begin(per_joint), std::end(per_joint), 2.5f);
  // The per-joint form names the joint at fault. When joint 11 goes bad as well, it is named
  // instead of 13, since the values are checked from the first joint up.
  per_joint[13] = -3.0f;
  EXPECT_EQ(kivo_hand_2_set_all_effort_limit_per_joint(dev_, per_joint), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid parameter: effort_limit[13] must be a non-negative finite value, got -3");
  per_joint[11] = kNan;  // the first failing value is named
  EXPECT_EQ(kivo_hand_2_set_all_effort_limit_per_joint(dev_, per_joint), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid parameter: effort_limit[11] must be a non-negative finite value, got NaN");
  // None of the six refused calls sent a SET.
  EXPECT_EQ(sets(), before);

  per_joint[11] = 2.5f;
  per_joint[13] = 4.0f;
  ASSERT_EQ(kivo_hand_2_set_all_effort_limit_per_joint(dev_, per_joint), KIVO_OK) << last_error_text();
  // All twenty limits travel in a single SET, unlike the masked actions that write joint by joint.
  EXPECT_EQ(sets(), before + 1);
  ASSERT_EQ(kivo_hand_2_get_all_effort_limit(dev_, limits, &valid), KIVO_OK);
  // Joint 13 has its own limit and joint 12 the common one, so a list shifted by one would show.
  EXPECT_EQ(limits[13], 4.0f);
  EXPECT_EQ(limits[12], 2.5f);
}

TEST_F(Hand2OnEmulator, AnAbsentJointReadsAsNanWithItsMaskBitClear) {
  schemas::MitParams gains{};
  // Each joint's first gain equals its index, so a value read from the wrong slot shows at once.
  for (int j = 0; j < 20; ++j) gains.joints.push_back({static_cast<float>(j), 0.5f});
  // A joint that is not there is stored as NaN in both gains.
  gains.joints[6] = {kNan, kNan};
  set_value("mit_params", kivo_core::codec::encode_postcard(gains));
  schemas::EffortLimitVec limits{};
  limits.joints.assign(20, 1.5f);
  limits.joints[2] = kNan;
  set_value("effort_limit", kivo_core::codec::encode_postcard(limits));

  float kp[20], kd[20];
  // Starts as a pattern the call must replace in full, not merely add bits to.
  uint32_t valid = 0xDEAD;
  ASSERT_EQ(kivo_hand_2_get_all_mit_params(dev_, kp, kd, &valid), KIVO_OK) << last_error_text();
  // All bits but bit 6, which is 0xFFFBF.
  EXPECT_EQ(valid, 0xFFFFFu & ~(1u << 6));
  // Compares bits, because an equality check on NaN fails even when the value is right. The caller
  // gets the plain quiet NaN.
  EXPECT_EQ(float_bits(kp[6]), 0x7FC00000u);
  EXPECT_EQ(float_bits(kd[6]), 0x7FC00000u);
  EXPECT_EQ(kp[7], 7.0f);
  EXPECT_EQ(kd[7], 0.5f);

  float effort[20];
  ASSERT_EQ(kivo_hand_2_get_all_effort_limit(dev_, effort, &valid), KIVO_OK) << last_error_text();
  EXPECT_EQ(valid, 0xFFFFFu & ~(1u << 2));
  // An absent effort limit comes back as 0, not NaN as the gains do. Zero is also a real limit, so
  // only the mask tells the two apart.
  EXPECT_EQ(effort[2], 0.0f);
  EXPECT_EQ(effort[3], 1.5f);
}

TEST_F(Hand2OnEmulator, MitGainsAreCheckedPairByPairThenWrittenOnce) {
  float kp[20], kd[20];
  std::fill(std::begin(kp), std::end(kp), 12.0f);
  std::fill(std::begin(kd), std::end(kd), 0.25f);
  const std::size_t before = sets();
  // A bad value in either gain of a pair refuses the whole set. Unlike the effort limits, the
  // message does not name the joint.
  kd[4] = -1.0f;
  EXPECT_EQ(kivo_hand_2_set_all_mit_params(dev_, kp, kd), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid parameter: MitParam fields (kp, kd) must be non-negative");
  // NaN has its own message, separate from the one for negative gains.
  kd[4] = kNan;
  EXPECT_EQ(kivo_hand_2_set_all_mit_params(dev_, kp, kd), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid parameter: MitParam fields must be finite (no NaN/Infinity)");
  EXPECT_EQ(sets(), before);
  kd[4] = 0.75f;
  ASSERT_EQ(kivo_hand_2_set_all_mit_params(dev_, kp, kd), KIVO_OK) << last_error_text();
  // The twenty pairs go out together in one SET, so there is no state in which only some joints
  // have been sent new gains.
  EXPECT_EQ(sets(), before + 1);
  float got_kp[20], got_kd[20];
  uint32_t valid = 0;
  ASSERT_EQ(kivo_hand_2_get_all_mit_params(dev_, got_kp, got_kd, &valid), KIVO_OK);
  EXPECT_EQ(got_kp[4], 12.0f);
  EXPECT_EQ(got_kd[4], 0.75f);
}

TEST_F(Hand2OnEmulator, AFailedReadWritesNothing) {
  // This record is well formed but lists no joints, so it does not fit the twenty slots the caller
  // provides.
  set_value("mit_params", kivo_core::codec::encode_postcard(schemas::MitParams{}));
  float kp[20], kd[20];
  std::fill(std::begin(kp), std::end(kp), 9.0f);
  uint32_t valid = 0xABCD;
  EXPECT_NE(kivo_hand_2_get_all_mit_params(dev_, kp, kd, &valid), KIVO_OK);
  // Mask and gains keep their markers, so a caller's earlier values survive a failed read.
  EXPECT_EQ(valid, 0xABCDu);
  EXPECT_EQ(kp[0], 9.0f);
}

TEST_F(Hand2OnEmulator, HandednessPropertiesAndPresence) {
  int32_t side = -1;
  ASSERT_EQ(kivo_hand_2_get_handedness(dev_, &side), KIVO_OK) << last_error_text();
  // The C value is not the device's own number: 1 on the device becomes 0 here. A generic hand has
  // no side to return and gets an error instead.
  EXPECT_EQ(side, 0);  // the hand reports 1: left
  set_value("handedness", {0});
  EXPECT_EQ(kivo_hand_2_get_handedness(dev_, &side), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)");

  KivoHwVersion hw{};
  ASSERT_EQ(kivo_hand_2_get_hw_version(dev_, &hw), KIVO_OK) << last_error_text();
  EXPECT_EQ(hw.major, 2);
  EXPECT_EQ(hw.minor, 1);
  // The address is written and read back. Its eight characters and the terminator make the 9 bytes
  // checked below.
  ASSERT_EQ(kivo_hand_2_set_ip(dev_, "10.1.2.3"), KIVO_OK) << last_error_text();
  char ip[32];
  size_t needed = 0;
  ASSERT_EQ(kivo_hand_2_get_ip(dev_, ip, sizeof ip, &needed), KIVO_OK) << last_error_text();
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_EQ(needed, 9u);
  // This port lies above 32767, so it would come back negative if it were handled as a signed
  // 16-bit number.
  ASSERT_EQ(kivo_hand_2_set_port(dev_, 50123), KIVO_OK) << last_error_text();
  uint16_t port = 0;
  ASSERT_EQ(kivo_hand_2_get_port(dev_, &port), KIVO_OK) << last_error_text();
  EXPECT_EQ(port, 50123);

  // The device packs the five fingertips into the bits of one byte; the C call spreads them into
  // five bytes that are each 0 or 1.
  set_value("tactile_online", {0b10101});
  uint8_t online[5];
  ASSERT_EQ(kivo_hand_2_fingertip_online(dev_, online), KIVO_OK) << last_error_text();
  EXPECT_EQ((std::vector<uint8_t>(online, online + 5)), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
}

TEST_F(Hand2OnEmulator, FingertipInformationAndStatusOfEveryFinger) {
  sim_->set_fingertip_chunk_bytes(7);  // a block of many chunks
  sim_->set_tactile_pending(2, 3);     // the middle sensor is pending for three reads, then done
  // Each finger has its own pair of C functions. Holding them as pointers lets one loop check that
  // every function reaches its own finger.
  struct Finger {
    const char* name;
    int32_t (*info)(KivoDevice*, KivoFingertipSensorInfo*);
    int32_t (*status)(KivoDevice*, int32_t*);
  };
  const Finger fingers[] = {
      {"thumb", kivo_hand_2_get_fingertip_thumb_info, kivo_hand_2_get_fingertip_thumb_status},
      {"index", kivo_hand_2_get_fingertip_index_info, kivo_hand_2_get_fingertip_index_status},
      {"middle", kivo_hand_2_get_fingertip_middle_info, kivo_hand_2_get_fingertip_middle_status},
      {"ring", kivo_hand_2_get_fingertip_ring_info, kivo_hand_2_get_fingertip_ring_status},
      {"pinky", kivo_hand_2_get_fingertip_pinky_info, kivo_hand_2_get_fingertip_pinky_status},
  };
  for (std::size_t f = 0; f < std::size(fingers); ++f) {
    const std::string name = fingers[f].name;
    KivoFingertipSensorInfo info;
    // The fill ensures that strings and numbers checked below were really written by the call.
    std::memset(&info, 0x55, sizeof info);
    const std::size_t sets_before = sets();
    ASSERT_EQ(fingers[f].info(dev_, &info), KIVO_OK) << name << ": " << last_error_text();
    EXPECT_GT(sets() - sets_before, 3u) << name;  // one request per chunk
    EXPECT_STREQ(info.header.frame_id, ("fingertip_" + name).c_str());
    // The number grows with the finger, so a function wired to another finger's sensor fails here.
    EXPECT_EQ(info.digest, 0xF1A00000u + f) << name;
    EXPECT_STREQ(info.model, ("FT2-" + name).c_str());
    EXPECT_EQ(info.device_type, 0x21) << name;
    EXPECT_EQ(info.rate_hz, 200.0f) << name;
    EXPECT_STREQ(info.format, "taxel-u8-12x8");

    // The call writes two values. For the middle finger it has to keep asking until the sensor is
    // no longer pending, and still returns the same result as for the others.
    int32_t status[2] = {-1, -1};
    ASSERT_EQ(fingers[f].status(dev_, status), KIVO_OK) << name << ": " << last_error_text();
    EXPECT_EQ(status[0], 0) << name;
    EXPECT_EQ(status[1], 1) << name;
  }

  // A sensor that stays pending times out; one off the bus is offline.
  int32_t status[2] = {-1, -1};
  // Far more pending reads than the call is prepared to wait for, in contrast to the three above
  // that it rides out.
  sim_->set_tactile_pending(4, 1000);
  EXPECT_EQ(kivo_hand_2_get_fingertip_pinky_status(dev_, status), KIVO_ERR_TIMEOUT) << last_error_text();
  sim_->set_node_offline("ring", true);
  EXPECT_EQ(kivo_hand_2_get_fingertip_ring_status(dev_, status), KIVO_ERR_NODE_OFFLINE) << last_error_text();
  // Neither the timeout nor the offline error wrote to the output.
  EXPECT_EQ(status[0], -1);
}

// Distinct values in every field, so that a field read from the wrong place
// shows.
schemas::HandCommunicationDiagnostics known_diagnostics() {
  schemas::HandCommunicationDiagnostics d{};
  // One running number feeds every field. A finger takes 12 + 5 * 4 + 5 * 7 = 67 of them, so equal
  // fields of neighbouring fingers lie 67 apart.
  std::uint32_t v = 1;
  for (auto& f : d.fingers) {
    f.tx_frame_total = v++;
    f.rx_frame_total = v++;
    f.tx_byte_total = v++;
    f.rx_byte_total = v++;
    f.crc_error_total = v++;
    f.frame_format_error_total = v++;
    f.uart_hw_error_total = v++;
    f.tx_frame_per_sec = static_cast<std::uint16_t>(v++);
    f.rx_frame_per_sec = static_cast<std::uint16_t>(v++);
    f.tx_kbps = v++;
    f.rx_kbps = v++;
    f.error_per_sec = static_cast<std::uint16_t>(v++);
    for (auto& t : f.transfer_stats) {
      t.tx_total = v++;
      t.timeout_total = v++;
      t.tx_per_sec = static_cast<std::uint16_t>(v++);
      // One-byte fields keep the number modulo 256, so 267 is stored as 11. The test compares with
      // the stored field, so this does not disturb it.
      t.timeout_rate_pct = static_cast<std::uint8_t>(v++);
    }
    // Starts again for each finger, so the same nodes are online on all five.
    std::uint8_t n = 0;
    for (auto& node : f.nodes) {
      node.node_type = static_cast<std::uint8_t>(v++);
      node.online = (n++ % 2 == 0) ? 1 : 0;  // nodes 0, 2, 4 online
      node.ms_since_last_response = v++;
      node.request_total = v++;
      node.response_ok_total = v++;
      node.timeout_total = v++;
      node.response_rate_pct = static_cast<std::uint8_t>(v++);
      node.request_per_sec = static_cast<std::uint16_t>(v++);
    }
  }
  return d;
}

TEST_F(Hand2OnEmulator, CommDiagnosticsFieldByField) {
  const auto d = known_diagnostics();
  set_value("comm_diag/hand", kivo_core::codec::encode_postcard(d));
  ZuveZaveCommunicationDiagnostics out;
  // The fill shows any field the conversion leaves out.
  std::memset(&out, 0xAB, sizeof out);
  // The record is read through the device, decoded and converted to the C layout, so the
  // comparison below covers the whole path.
  ASSERT_EQ(kivo_hand_2_get_comm_diag(dev_, &out), KIVO_OK) << last_error_text();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& m = d.fingers[i];
    const auto& c = out.fingers[i];
    EXPECT_EQ(c.tx_frame_total, m.tx_frame_total);
    EXPECT_EQ(c.rx_frame_total, m.rx_frame_total);
    EXPECT_EQ(c.tx_byte_total, m.tx_byte_total);
    EXPECT_EQ(c.rx_byte_total, m.rx_byte_total);
    EXPECT_EQ(c.crc_error_total, m.crc_error_total);
    EXPECT_EQ(c.frame_format_error_total, m.frame_format_error_total);
    EXPECT_EQ(c.uart_hw_error_total, m.uart_hw_error_total);
    EXPECT_EQ(c.tx_frame_per_sec, m.tx_frame_per_sec);
    EXPECT_EQ(c.rx_frame_per_sec, m.rx_frame_per_sec);
    EXPECT_EQ(c.tx_kbps, m.tx_kbps);
    EXPECT_EQ(c.rx_kbps, m.rx_kbps);
    EXPECT_EQ(c.error_per_sec, m.error_per_sec);
    // Transfer statistics and nodes both have five entries per finger, so one loop covers the two.
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(c.transfer_stats[k].tx_total, m.transfer_stats[k].tx_total);
      EXPECT_EQ(c.transfer_stats[k].timeout_total, m.transfer_stats[k].timeout_total);
      EXPECT_EQ(c.transfer_stats[k].tx_per_sec, m.transfer_stats[k].tx_per_sec);
      EXPECT_EQ(c.transfer_stats[k].timeout_rate_pct, m.transfer_stats[k].timeout_rate_pct);
      EXPECT_EQ(c.nodes[k].node_type, m.nodes[k].node_type);
      EXPECT_EQ(c.nodes[k].online, m.nodes[k].online);
      EXPECT_EQ(c.nodes[k].ms_since_last_response, m.nodes[k].ms_since_last_response);
      EXPECT_EQ(c.nodes[k].request_total, m.nodes[k].request_total);
      EXPECT_EQ(c.nodes[k].response_ok_total, m.nodes[k].response_ok_total);
      EXPECT_EQ(c.nodes[k].timeout_total, m.nodes[k].timeout_total);
      EXPECT_EQ(c.nodes[k].response_rate_pct, m.nodes[k].response_rate_pct);
      EXPECT_EQ(c.nodes[k].request_per_sec, m.nodes[k].request_per_sec);
    }
  }
  // Two of the four joint nodes of each finger are online (the fifth, the
  // fingertip sensor, does not count).
  uint8_t count = 0xFF;
  ASSERT_EQ(kivo_hand_2_online_joints_count(dev_, &count), KIVO_OK) << last_error_text();
  // Nodes 0 and 2 are online joints, which gives 2 * 5 = 10. Counting the fingertip node as well
  // would give 15.
  EXPECT_EQ(count, 10);

  // A single byte cannot hold the record. The message must start with the decoder's name; the
  // reason after it is left open.
  set_value("comm_diag/hand", {0x01});
  EXPECT_EQ(kivo_hand_2_get_comm_diag(dev_, &out), KIVO_ERR_PROTOCOL);
  EXPECT_EQ(last_error_text().rfind("__kivo_decode_hand_communication_diagnostics: postcard error: ", 0), 0u)
      << last_error_text();
}

TEST_F(Hand2OnEmulator, JointCommandsCarryConsecutiveSequenceNumbers) {
  KivoJointCommandPublisher* pub = nullptr;
  ASSERT_EQ(kivo_hand_2_joint_command_publish(dev_, &pub), KIVO_OK) << last_error_text();
  KivoJointCommand cmds[20];
  // The position depends on the joint, so joint 19 is sent as about 1.9 and can be recognised on
  // arrival.
  for (int j = 0; j < 20; ++j) cmds[j] = {0.1f * j, 0.0f, 0.5f};
  ASSERT_EQ(kivo_joint_command_publisher_send(pub, cmds), KIVO_OK) << last_error_text();
  ASSERT_EQ(kivo_joint_command_publisher_send(pub, cmds), KIVO_OK) << last_error_text();
  // A successful send does not mean the emulator has already recorded the frame, so the test waits
  // before it goes on.
  ASSERT_TRUE(wait_until([&] { return sim_->published().size() >= 2; }));

  // The check names both the joint and the field at fault, and it runs before a sequence number is
  // taken.
  cmds[3].velocity = kNan;
  EXPECT_EQ(kivo_joint_command_publisher_send(pub, cmds), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(),
            "invalid parameter: joint_command joints[3].velocity must be finite (no NaN/Infinity), got NaN");
  cmds[3].velocity = 0.0f;
  ASSERT_EQ(kivo_joint_command_publisher_send(pub, cmds), KIVO_OK) << last_error_text();
  ASSERT_TRUE(wait_until([&] { return sim_->published().size() >= 3; }));

  std::vector<std::uint32_t> seqs;
  for (const auto& m : sim_->published()) {
    EXPECT_EQ(m.path, "joint_command");
    auto frame = kivo_core::codec::decode_postcard<schemas::JointCommandFrame>(m.data);
    ASSERT_TRUE(frame.ok());
    seqs.push_back(frame->seq);
    // Compared with a small tolerance, since 0.1f * 19 need not round to the same float as 1.9f.
    EXPECT_FLOAT_EQ(frame->joints[19].position, 1.9f);
  }
  // The refused frame took no number.
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 2}));
  kivo_joint_command_publisher_close(pub);
}

TEST_F(Hand2OnEmulator, ThreadsSharingAPublisherEachTakeTheirOwnSequenceNumbers) {
  KivoJointCommandPublisher* pub = nullptr;
  ASSERT_EQ(kivo_hand_2_joint_command_publish(dev_, &pub), KIVO_OK) << last_error_text();
  constexpr int kThreads = 4;
  constexpr int kSends = 25;
  // Counted here and checked after the join, so the threads themselves make no test assertions.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own command array; the publisher is the only thing they share.
      KivoJointCommand cmds[20] = {};
      for (int i = 0; i < kSends; ++i) {
        if (kivo_joint_command_publisher_send(pub, cmds) != KIVO_OK) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // Four threads with 25 sends each make 100 frames.
  ASSERT_TRUE(wait_until([&] { return sim_->published().size() >= kThreads * kSends; }));
  std::vector<std::uint32_t> seqs;
  for (const auto& m : sim_->published()) {
    auto frame = kivo_core::codec::decode_postcard<schemas::JointCommandFrame>(m.data);
    ASSERT_TRUE(frame.ok());
    seqs.push_back(frame->seq);
  }
  // Frames from different threads may arrive out of order, so the numbers are sorted first. A
  // number given out twice or skipped then breaks the match with 0 to 99.
  std::sort(seqs.begin(), seqs.end());
  std::vector<std::uint32_t> expected(kThreads * kSends);
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(seqs, expected);
  // Closed only after all threads have been joined, because they use the handle.
  kivo_joint_command_publisher_close(pub);
}

// Reads in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Hand2OnEmulator, FlashLogExportWritesANewFileAndOneExportAtATime) {
  std::vector<std::string> lines;
  // The helper also hands back the lines that the export is expected to write, one for each of the
  // 25 entries.
  sim_->set_flash_log(kivo_sdk::flashlog::testing::make_ring(25, 100, &lines));
  kivo_testing::TempDir dir;
  KivoFlashLogExport out{};
  ASSERT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &out), KIVO_OK) << last_error_text();
  ASSERT_NE(out.path, nullptr);
  // Takes a copy of the path, which is still needed after the export record has been freed.
  const std::filesystem::path path(out.path);
  EXPECT_EQ(path.parent_path(), dir.path());
  const std::string name = path.filename().string();
  // The file name carries the serial number, which keeps exports of different hands apart in one
  // directory.
  const std::string prefix = std::string("flash_") + kSn + "_";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 6), ".jsonl") << name;
  EXPECT_EQ(out.count, 25u);
  std::string expected;
  for (const auto& l : lines) expected += l;
  // The expected lines are joined without a separator, so the file may contain nothing besides
  // them.
  EXPECT_EQ(read_all(path), expected);

  // A second export of the same second never replaces the first file.
  KivoFlashLogExport again{};
  ASSERT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &again), KIVO_OK) << last_error_text();
  EXPECT_NE(std::string(again.path), std::string(out.path));
  EXPECT_EQ(read_all(path), expected);
  // Each successful export has its own path to free. Freeing also clears the record, which is why
  // the second call on the same one further down does no harm.
  kivo_hand_2_flash_log_export_free(&again);
  kivo_hand_2_flash_log_export_free(&out);
  EXPECT_EQ(out.path, nullptr);
  EXPECT_EQ(out.count, 0u);
  kivo_hand_2_flash_log_export_free(&out);

  // While an export of this hand runs, another one is turned away at once.
  {
    // The test takes the guard itself to play the running export. It is keyed by serial number and
    // given up at the end of this block, so the next export gets past it.
    auto running = hand2::FlashExportGuard::try_acquire(kSn);
    ASSERT_TRUE(running);
    KivoFlashLogExport busy{};
    EXPECT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &busy), KIVO_ERR_TIMEOUT);
    EXPECT_EQ(last_error_text(),
              "kivo_hand_2_export_flash_logs: another export is running on this device, retry once it finishes");
    EXPECT_EQ(busy.path, nullptr);
  }
  // So is one that finds another process's export on the device.
  sim_->add_flash_reply({kivo_devsim::FlashReply::Foreign, 6, 0, 1});
  // The guard is free this time and the refusal comes from the device's reply. The caller sees the
  // same status and text in both cases.
  KivoFlashLogExport foreign{};
  EXPECT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &foreign), KIVO_ERR_TIMEOUT);
  EXPECT_EQ(last_error_text(),
            "kivo_hand_2_export_flash_logs: another export is running on this device, retry once it finishes");
  // Only the two finished exports are there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

// Two exports of one hand at once: the second is turned away while the
// first waits for the (silent) hand, and the first then completes.
TEST_F(Hand2OnEmulator, ASecondExportAtOnceIsTurnedAway) {
  std::vector<std::string> lines;
  sim_->set_flash_log(kivo_sdk::flashlog::testing::make_ring(5, 100, &lines));
  kivo_testing::TempDir dir;
  // Silenced before the thread starts, so the first export cannot finish before the second one has
  // been tried.
  sim_->go_silent();
  KivoFlashLogExport first{};
  // A start value that is not the expected status, so the check below fails if the thread never
  // stored a result.
  int32_t first_status = -100;
  std::thread exporter([&] { first_status = kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &first); });
  // The first export holds the hand's guard until the hand answers.
  const bool asked = wait_until([] { return hand2::FlashExportGuard::held(kSn); });
  KivoFlashLogExport second{};
  const int32_t second_status = kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &second);
  // Kept now, before the hand answers again and the first export goes on.
  const std::string second_error = last_error_text();
  // The hand must answer again before the join, or the exporter would stay stuck waiting. Both
  // come before the fatal checks, because leaving the test with an unjoined thread would end the
  // program.
  sim_->resume();
  exporter.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(second_status, KIVO_ERR_TIMEOUT);
  EXPECT_EQ(second_error,
            "kivo_hand_2_export_flash_logs: another export is running on this device, retry once it finishes");
  EXPECT_EQ(second.path, nullptr);
  ASSERT_EQ(first_status, KIVO_OK);
  // Being turned away has not disturbed the first export, which delivers all five entries.
  EXPECT_EQ(first.count, 5u);
  kivo_hand_2_flash_log_export_free(&first);
}

TEST_F(Hand2OnEmulator, FlashLogExportFailuresByKind) {
  kivo_testing::TempDir dir;
  KivoFlashLogExport out{};
  sim_->set_flash_log(kivo_sdk::flashlog::testing::make_ring(12, 100));
  // Each scripted reply leads the next export into one kind of failure. The same output record
  // serves all three calls, since a failed export leaves no path to free.
  sim_->add_flash_reply({kivo_devsim::FlashReply::Status, 1, 253});
  EXPECT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &out), KIVO_ERR_PROTOCOL);
  EXPECT_EQ(last_error_text(), "kivo_hand_2_export_flash_logs: device returned offset out of range");
  sim_->add_flash_reply({kivo_devsim::FlashReply::Invalidated, 4});
  // Reported as a timeout and not as a protocol error: the device answered correctly, but the log
  // changed on every attempt until the retries ran out.
  EXPECT_EQ(kivo_hand_2_export_flash_logs(dev_, dir.path().c_str(), &out), KIVO_ERR_TIMEOUT);
  EXPECT_EQ(last_error_text(),
            "kivo_hand_2_export_flash_logs: log ring kept being overwritten, retry budget exhausted");
  // A directory that cannot be made: a file is in the way.
  { std::ofstream(dir / "plain") << "x"; }
  EXPECT_EQ(kivo_hand_2_export_flash_logs(dev_, (dir / "plain").c_str(), &out), KIVO_ERR_INTERNAL);
  // Only the start of the text is checked, because the rest comes from the operating system.
  EXPECT_EQ(last_error_text().rfind("kivo_hand_2_export_flash_logs: io: ", 0), 0u) << last_error_text();
  EXPECT_EQ(out.path, nullptr);
}

// One typed subscription: waits for its first record.
template <class Rec>
struct FirstRecord {
  // Atomic because the records may arrive on another thread while the test polls these counters.
  std::atomic<int> seen{0};
  std::atomic<int> bad{0};
  // Static, so that it can be passed as a plain C function pointer. The user pointer leads back to
  // the object that does the counting.
  static void callback(uint8_t status, const Rec* rec, void* user) {
    auto* self = static_cast<FirstRecord*>(user);
    // Only a record that is really there counts; a good status with a null record is ignored.
    if (status == 0 && rec != nullptr) {
      self->seen.fetch_add(1);
    } else if (status == 3) {
      self->bad.fetch_add(1);
    }
  }
};

TEST_F(Hand2OnEmulator, TheEightTypedSubscriptionsDeliverTheirRecords) {
  FirstRecord<KivoJointStateFrame> states;
  FirstRecord<KivoJointDiagnosticsFrame> diagnostics;
  FirstRecord<KivoImuData> imu;
  // One counter object per finger, so a finger that stays silent cannot hide behind another.
  std::array<FirstRecord<KivoFingertipSensorData>, 5> tips;
  std::vector<KivoSubscription*> subs(8, nullptr);
  ASSERT_EQ(kivo_hand_2_subscribe_joint_states(dev_, &decltype(states)::callback, &states, &subs[0]), KIVO_OK)
      << last_error_text();
  ASSERT_EQ(kivo_hand_2_subscribe_joint_diagnostics(dev_, &decltype(diagnostics)::callback, &diagnostics, &subs[1]),
            KIVO_OK)
      << last_error_text();
  ASSERT_EQ(kivo_hand_2_subscribe_imu(dev_, &decltype(imu)::callback, &imu, &subs[2]), KIVO_OK) << last_error_text();
  using Tip = FirstRecord<KivoFingertipSensorData>;
  ASSERT_EQ(kivo_hand_2_subscribe_fingertip_thumb_data(dev_, &Tip::callback, &tips[0], &subs[3]), KIVO_OK);
  ASSERT_EQ(kivo_hand_2_subscribe_fingertip_index_data(dev_, &Tip::callback, &tips[1], &subs[4]), KIVO_OK);
  ASSERT_EQ(kivo_hand_2_subscribe_fingertip_middle_data(dev_, &Tip::callback, &tips[2], &subs[5]), KIVO_OK);
  ASSERT_EQ(kivo_hand_2_subscribe_fingertip_ring_data(dev_, &Tip::callback, &tips[3], &subs[6]), KIVO_OK);
  ASSERT_EQ(kivo_hand_2_subscribe_fingertip_pinky_data(dev_, &Tip::callback, &tips[4], &subs[7]), KIVO_OK);
  // All eight streams must have delivered at least once. The wait gives up on its own, so a silent
  // stream fails the test instead of hanging it.
  EXPECT_TRUE(wait_until([&] {
    bool all = states.seen > 0 && diagnostics.seen > 0 && imu.seen > 0;
    for (const auto& t : tips) all = all && t.seen > 0;
    return all;
  }));
  // The subscriptions hold pointers to the counters above, so they are closed before those go out
  // of scope.
  for (KivoSubscription* s : subs) kivo_sub_close(s);
  EXPECT_EQ(states.bad + diagnostics.bad + imu.bad, 0);
}

// On a glove the hand's functions reach the device all the same and fail
// with its SDK errors.
TEST(Hand2OnAnotherDevice, OperationsFailWithTheDevicesOwnErrors) {
  auto sim = start_glove();
  ASSERT_TRUE(sim);
  KivoDevice* dev = connect_by_address(*sim, "glove89");
  ASSERT_NE(dev, nullptr);
  // The glove has no such action, so its answer is passed on as not found; the C layer does not
  // check the device kind beforehand.
  EXPECT_EQ(kivo_hand_2_emergency_stop(dev), KIVO_ERR_NOT_FOUND) << last_error_text();
  float kp[20], kd[20];
  uint32_t valid = 0;
  EXPECT_EQ(kivo_hand_2_get_all_mit_params(dev, kp, kd, &valid), KIVO_ERR_NOT_FOUND) << last_error_text();
  KivoFlashLogExport out{};
  kivo_testing::TempDir dir;
  // The export reports unsupported instead of not found, with a message of its own.
  EXPECT_EQ(kivo_hand_2_export_flash_logs(dev, dir.path().c_str(), &out), KIVO_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error_text(), "kivo_hand_2_export_flash_logs: device does not support flash log export");
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK);
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::testing::hand2_family
