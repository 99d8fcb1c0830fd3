// The first-generation hand family against FakeHand (and a tactile glove on
// a pty pair) through the process's SDK manager: connect by serial number,
// the hand operations, properties, typed subscriptions, the joint-command
// publisher, the realtime controller and the state after disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hand/allocations.hpp"
#include "hand/fake_hand_services.hpp"
#include "hand/realtime_controller.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/frame/tactile_frame.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing {
namespace {

using namespace std::chrono_literals;
using ::kivo_hand::SdoValue;
using ::kivo_hand::testing::FakeGlove;
using ::kivo_hand::testing::FakeHand;
using kivo_testing::wait_until;
namespace objects = ::kivo_hand::objects;

// Positions cross the wire as signed 32-bit counts, INT32_MAX of them to a full turn, so one
// radian is about 341,782,638 counts. Dividing counts by this gives the host's radians: 1,000,000
// counts are about 0.002926 rad.
constexpr double kCountsPerRadian = 2147483647.0 / (2.0 * 3.14159265358979323846);

// Returns a copy, so the text stays as it was even if a later call replaces the message. The
// fallback matters because building a std::string from a null pointer is undefined behaviour.
std::string error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// The fake's objects are set as U32, so a float goes in as its bit pattern, not as a converted
// number: 0.25f becomes 0x3E800000, not 0.
std::uint32_t f32_bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Gives each test its own FakeHand and a device handle connected to it through the C API. The test
// drives the fake directly on one side and the handle on the other, and compares the two. The bus
// between them is one object for the whole process, so these tests must not run at the same time
// in one process, and each leaves the bus empty.
class HandFamily : public ::testing::Test {
 protected:
  // Must run before the first connect, because the services have to be in place before the manager
  // is first used. The derived fixtures inherit this and run it again, which does nothing after
  // the first time.
  static void SetUpTestSuite() { install_fake_hand_services(); }

  // The fake is loaded and given its serial number before it goes on the bus, since the driver
  // opens whatever hand it finds there. A failed ASSERT returns from this helper alone, but gtest
  // skips the test body when SetUp has failed fatally.
  void connect(bool with_glove, const FakeHand::Firmware& firmware = {}) {
    hand_->load_dictionary(firmware);
    store_product_sn(*hand_, kFakeHandSn);
    if (with_glove) glove_.emplace();
    {
      // This scope ends before the connect on purpose: the driver's list and open ports lock the
      // same mutex, so holding it across the connect would block them.
      std::lock_guard lock(fake_hand_bus().m);
      fake_hand_bus().hand = hand_;
      // The path is set in both cases, so a run without a glove overwrites any path left on the
      // bus and list_gloves reports none.
      fake_hand_bus().glove_path = glove_ ? std::optional<std::string>(glove_->path()) : std::nullopt;
    }
    ASSERT_EQ(kivo_hand_connect_sn(kFakeHandSn, nullptr, &dev_), KIVO_OK) << error_text();
    ASSERT_NE(dev_, nullptr);
  }
  void SetUp() override { connect(false); }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no handle to release.
    if (dev_ != nullptr) {
      // Some tests disconnect the device themselves or lose the hand, so the disconnect is
      // conditional. The handle is still held in those cases and is released either way.
      if (kivo_dev_is_connected(dev_)) {
        EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << error_text();
      }
      kivo_dev_release(dev_);
    }
    hand_->stop_pdo_stream();
    std::lock_guard lock(fake_hand_bus().m);
    // The bus is static and outlives the test. Without this reset it would keep the fake hand
    // alive and offer it to the next scan.
    fake_hand_bus().hand.reset();
    fake_hand_bus().glove_path.reset();
  }

  // Ownership is shared with the bus and with the session opened on it, so the test can go on
  // inspecting the fake after a disconnect.
  std::shared_ptr<FakeHand> hand_ = std::make_shared<FakeHand>();
  // Empty unless connect(true) ran. The bus holds just the path, so the glove itself must live
  // here for as long as the driver uses its node.
  std::optional<FakeGlove> glove_;
  // Owned by the fixture: null until the connect succeeds, released in TearDown. Tests borrow it
  // and must not release it.
  KivoDevice* dev_ = nullptr;
};

// Replaces the base SetUp instead of extending it, so connect runs once, with the glove's node
// already on the bus.
class HandWithGlove : public HandFamily {
 protected:
  void SetUp() override { connect(true); }
};

// Full-system firmware before 1.2.0: no effort feedback.
class HandWithoutEffortFeedback : public HandFamily {
 protected:
  // The version goes into the dictionary before the connect, so the session meets the old firmware
  // from the start. 1.1.0 is the test's example of a version below the 1.2.0 limit.
  void SetUp() override {
    FakeHand::Firmware firmware;
    firmware.full_system = ::kivo_hand::FirmwareVersion{1, 1, 0, 0};
    connect(false, firmware);
  }
};

// Old firmware does not stop the controller from opening; the refusal comes at the effort read,
// with a text that names the version needed.
TEST_F(HandWithoutEffortFeedback, ActualEffortIsUnsupported) {
  ZuveZaveRealtimeController* ctrl = nullptr;
  ASSERT_EQ(kivo_hand_realtime_controller_open(dev_, 1000.0, &ctrl), KIVO_OK) << error_text();
  float efforts[20];
  // A marker value no effort is expected to have. Finding it afterwards shows that the refused
  // call left the caller's array alone.
  std::fill(std::begin(efforts), std::end(efforts), -3.0f);
  EXPECT_EQ(kivo_hand_realtime_controller_get_actual_effort(ctrl, efforts), KIVO_ERR_UNSUPPORTED);
  EXPECT_EQ(error_text(),
            "feature unsupported by current firmware or platform: effort feedback requires full-system firmware >= "
            "1.2.0");
  EXPECT_EQ(efforts[0], -3.0f);
  kivo_hand_realtime_controller_close(ctrl);
}

// The fixture passes a null alias, so the name read here is the one the SDK chose by itself.
TEST_F(HandFamily, ConnectWithoutAliasRegistersKivoHand) {
  char name[32] = {};
  ASSERT_GT(kivo_dev_device_name(dev_, name, sizeof name), 0);
  EXPECT_STREQ(name, "kivo_hand");
  char sn[32] = {};
  ASSERT_GT(kivo_dev_serial_number(dev_, sn, sizeof sn), 0);
  EXPECT_STREQ(sn, kFakeHandSn);
}

// Each call is checked by reading the object back from the fake's dictionary for all 20 joints.
// Disable runs after enable on the same object, so it has to replace the value that enable left
// there.
TEST_F(HandFamily, JointActionsWriteEveryJoint) {
  struct Case {
    std::function<int32_t()> call;
    objects::JointObject object;
    std::uint64_t value;
  };
  const Case cases[] = {
      {[&] { return kivo_hand_enable(dev_); }, objects::kJointControl, objects::kControlEnable},
      {[&] { return kivo_hand_disable(dev_); }, objects::kJointControl, objects::kControlDisable},
      {[&] { return kivo_hand_clear_all_faults(dev_); }, objects::kJointFaultClear, objects::kFaultClear},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.call(), KIVO_OK) << error_text();
    for (std::size_t n = 0; n < 20; ++n) {
      const auto value = hand_->object(::kivo_hand::joint_key(n, c.object));
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->value(), c.value) << "joint " << n;
    }
  }
}

// First the effort limit, one value written to all joints and read back, then the soft limits,
// which need a conversion from counts and, on some joints, a change of direction.
TEST_F(HandFamily, EffortLimitsAndSoftLimits) {
  ASSERT_EQ(kivo_hand_set_all_effort_limit(dev_, 1.5f), KIVO_OK) << error_text();
  float limits[20];
  // No limit set here is negative, so an element the call failed to fill would still read -1 and
  // fail the comparison.
  std::fill(std::begin(limits), std::end(limits), -1.0f);
  ASSERT_EQ(kivo_hand_get_all_effort_limit(dev_, limits), KIVO_OK) << error_text();
  for (float l : limits) EXPECT_FLOAT_EQ(l, 1.5f);
  EXPECT_EQ(kivo_hand_get_all_effort_limit(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_get_all_effort_limit: NULL out");

  // Joint 1 (thumb) counts the host's way; joint 4 (index joint 1) the
  // other way, so its device limits swap and change sign.
  hand_->set_object(::kivo_hand::joint_key(1, objects::kJointUpperLimit), SdoValue::U32(1000000));
  // Negative counts are stored in two's complement: -2,000,000 goes in as 4,292,967,296 and has to
  // be read back as signed.
  hand_->set_object(::kivo_hand::joint_key(1, objects::kJointLowerLimit),
                    SdoValue::U32(static_cast<std::uint32_t>(-2000000)));
  hand_->set_object(::kivo_hand::joint_key(4, objects::kJointUpperLimit), SdoValue::U32(3000000));
  hand_->set_object(::kivo_hand::joint_key(4, objects::kJointLowerLimit),
                    SdoValue::U32(static_cast<std::uint32_t>(-4000000)));
  float upper[20], lower[20];
  ASSERT_EQ(kivo_hand_get_soft_limits(dev_, upper, lower), KIVO_OK) << error_text();
  EXPECT_FLOAT_EQ(upper[1], static_cast<float>(1000000 / kCountsPerRadian));
  EXPECT_FLOAT_EQ(lower[1], static_cast<float>(-2000000 / kCountsPerRadian));
  // The device range of joint 4 is -4,000,000 to 3,000,000 counts. Negated it runs from -3,000,000
  // to 4,000,000, so the host's upper limit is about 0.01170 rad and its lower about -0.00878 rad.
  // A change of sign without the swap would put upper below lower.
  EXPECT_FLOAT_EQ(upper[4], static_cast<float>(4000000 / kCountsPerRadian));
  EXPECT_FLOAT_EQ(lower[4], static_cast<float>(-3000000 / kCountsPerRadian));
  EXPECT_EQ(kivo_hand_get_soft_limits(dev_, upper, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_get_soft_limits: NULL upper/lower");
}

// The values are built from the joint number, so mixed-up joints or exchanged arrays show: joint 3
// must give 3.25, -3 and 0xA003 in one entry. Exact comparison works because these floats are
// representable and travel as bits.
TEST_F(HandFamily, DiagnosticsEntryIsElementIOfTheThreeArrays) {
  for (std::size_t n = 0; n < 20; ++n) {
    hand_->set_object(::kivo_hand::joint_key(n, objects::kJointDiagnostic1),
                      SdoValue::U32(f32_bits(static_cast<float>(n) + 0.25f)));
    hand_->set_object(::kivo_hand::joint_key(n, objects::kJointDiagnostic2),
                      SdoValue::U32(f32_bits(-static_cast<float>(n))));
    hand_->set_object(::kivo_hand::joint_key(n, objects::kJointDiagnosticWord),
                      SdoValue::U32(0xA000 + static_cast<std::uint32_t>(n)));
  }
  ZuveZaveJointDiagnostics d[20];
  // All-ones bytes make a float NaN, which equals nothing, so an entry the call skipped cannot
  // pass by chance.
  std::memset(d, 0xFF, sizeof d);
  ASSERT_EQ(kivo_hand_get_all_diagnostics(dev_, d), KIVO_OK) << error_text();
  for (std::size_t n = 0; n < 20; ++n) {
    EXPECT_EQ(d[n].first_value, static_cast<float>(n) + 0.25f) << n;
    EXPECT_EQ(d[n].second_value, -static_cast<float>(n)) << n;
    EXPECT_EQ(d[n].diagnostic_word, 0xA000u + n) << n;
  }
}

// Joint n gets 10,000,000 * (n + 1) counts, a different angle for each. The largest, 200,000,000
// for joint 19, still fits a signed 32-bit value and is about 0.585 rad.
TEST_F(HandFamily, ReadJointStateGivesTwentyRadians) {
  for (std::size_t n = 0; n < 20; ++n) {
    hand_->set_object(::kivo_hand::joint_key(n, objects::kJointActualPosition),
                      SdoValue::U32(static_cast<std::uint32_t>(10000000 * static_cast<int>(n + 1))));
  }
  float positions[20];
  ASSERT_EQ(kivo_hand_read_joint_state(dev_, positions), KIVO_OK) << error_text();
  for (std::size_t n = 0; n < 20; ++n) {
    // True for joints 4, 8, 12 and 16. Joint 0 passes the modulus but is kept out by n >= 4, as it
    // counts the host's way. Joint 4 holds 50,000,000 counts and must read about -0.1463 rad.
    const bool mirrored = n % 4 == 0 && n >= 4;
    const double expected = (mirrored ? -1.0 : 1.0) * 10000000.0 * static_cast<double>(n + 1) / kCountsPerRadian;
    EXPECT_NEAR(positions[n], expected, 1e-6) << n;
  }
  EXPECT_EQ(kivo_hand_read_joint_state(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_read_joint_state: NULL positions");
}

// The temperature, voltage and firmware expected here are what the fake's dictionary holds after a
// default load; only the serial number was stored by the fixture.
TEST_F(HandFamily, Properties) {
  float temperature = 0, voltage = 0;
  ASSERT_EQ(kivo_hand_get_temperature(dev_, &temperature), KIVO_OK) << error_text();
  EXPECT_FLOAT_EQ(temperature, 36.5f);
  ASSERT_EQ(kivo_hand_get_input_voltage(dev_, &voltage), KIVO_OK) << error_text();
  EXPECT_FLOAT_EQ(voltage, 24.0f);
  // Zero is a valid answer, so the start value must be something else to show that the call wrote
  // it.
  std::uint8_t side = 9;
  ASSERT_EQ(kivo_hand_get_handedness(dev_, &side), KIVO_OK) << error_text();
  EXPECT_EQ(side, 0);  // right hand
  std::uint32_t firmware = 0;
  ASSERT_EQ(kivo_hand_get_firmware_version(dev_, &firmware), KIVO_OK) << error_text();
  // The extra parentheses keep the commas of the braced version from being taken as separate macro
  // arguments.
  EXPECT_EQ(firmware, (::kivo_hand::FirmwareVersion{3, 2, 0, 'B'}.to_u32()));

  char buf[32];
  // Filling with 'x' lets the later loop tell that the call zeroed the tail of the buffer as well
  // as ending the text.
  std::memset(buf, 'x', sizeof buf);
  size_t needed = 0;
  ASSERT_EQ(kivo_hand_get_product_sn(dev_, buf, sizeof buf, &needed), KIVO_OK) << error_text();
  EXPECT_STREQ(buf, kFakeHandSn);
  // The length includes the terminating NUL: 16 characters give 17, so bytes 17 to 31 are the tail
  // checked next.
  EXPECT_EQ(needed, std::strlen(kFakeHandSn) + 1);
  for (std::size_t i = needed; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;

  // Cleared so that the second answer cannot be left over from the first. A size of zero works as
  // a length query: the call fails, yet still reports the bytes needed.
  needed = 0;
  EXPECT_EQ(kivo_hand_get_product_sn(dev_, buf, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, std::strlen(kFakeHandSn) + 1);
  EXPECT_EQ(error_text(), "kivo_hand_get_product_sn: buffer too small (need 17 bytes including NUL)");
}

// The flag and the side start at values that an absent glove must change or leave: attached goes
// from true to false, while side keeps its 7 because the property call fails.
TEST_F(HandFamily, WithoutAGlove) {
  bool attached = true;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kivo_hand_is_tactile_attached(dev_, &attached), KIVO_OK) << error_text();
  EXPECT_FALSE(attached);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the first status comes at once

  std::uint8_t side = 7;
  // Just the sign and the key word are checked here; the exact code and full text are pinned in
  // PropertyFailuresAreToldApartByTheirTexts.
  EXPECT_LT(kivo_hand_get_tactile_handedness(dev_, &side), 0);
  EXPECT_NE(error_text().find("tactile_not_present"), std::string::npos) << error_text();
  EXPECT_EQ(side, 7);
  KivoTactileGloveDeviceInfo info{};
  EXPECT_LT(kivo_hand_get_tactile_device_info(dev_, &info), 0);
  EXPECT_NE(error_text().find("tactile_not_present"), std::string::npos) << error_text();
}

TEST_F(HandFamily, PropertyFailuresAreToldApartByTheirTexts) {
  // The generic device path gives these KIVO_ERR_INTERNAL; the message says
  // what happened.
  hand_->set_policy(::kivo_hand::objects::kTemperature, {.answer = FakeHand::Answer::Ignore});
  float value = -1;
  std::uint8_t side = 7;
  KivoTactileGloveDiagnostics diagnostics{};
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    const char* text;
  };
  const Case cases[] = {
      {"hand property unanswered", [&] { return kivo_hand_get_temperature(dev_, &value); },
       "Internal error: Protocol error: timeout"},
      {"glove property without a glove", [&] { return kivo_hand_get_tactile_handedness(dev_, &side); },
       "Internal error: Protocol error: tactile_not_present"},
      {"glove diagnostics without a glove", [&] { return kivo_hand_get_tactile_diagnostics(dev_, &diagnostics); },
       "Internal error: Protocol error: tactile_not_present"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), KIVO_ERR_INTERNAL) << c.what;
    EXPECT_EQ(error_text(), c.text) << c.what;
  }
  // Failed reads leave the caller's variables as they were.
  EXPECT_EQ(value, -1);
  EXPECT_EQ(side, 7);
}

TEST_F(HandFamily, SyncTimeIsUnsupported) {
  KivoTimeSyncResult r{};
  EXPECT_EQ(kivo_glove_sync_time(dev_, &r), KIVO_ERR_UNSUPPORTED) << error_text();
}

TEST_F(HandFamily, JointStatesSubscriptionDeliversItsRecord) {
  // The subscription needs position frames from the hand, so the fake starts sending them before
  // anyone subscribes.
  hand_->start_pdo_stream(::kivo_hand::kPdoReadPositions, 1ms);
  // Atomics, because the callback can run on a thread other than the one that polls here.
  struct Box {
    std::atomic<int> messages{0};
    std::atomic<std::size_t> lengths{0};
  } box;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_hand_subscribe_joint_states(
                dev_,
                [](uint8_t status, const ZuveZaveJointStates* msg, void* user) {
                  auto& b = *static_cast<Box*>(user);
                  if (status != KIVO_SUB_MESSAGE || msg == nullptr) return;
                  // Stored before the count is raised, so a test that has seen three messages also
                  // sees a length written by one of them.
                  b.lengths.store(msg->position_len);
                  b.messages.fetch_add(1);
                },
                &box, &sub),
            KIVO_OK)
      << error_text();
  ASSERT_TRUE(wait_until([&] { return box.messages.load() >= 3; }, 10s));
  EXPECT_EQ(box.lengths.load(), 20u);

  // The stream runs the hand's controller at 1000 Hz: another rate is refused,
  // the same one shared.
  ZuveZaveRealtimeController* ctrl = nullptr;
  // The subscription must still be open at this point, as its controller is what the 500 Hz
  // request collides with.
  EXPECT_EQ(kivo_hand_realtime_controller_open(dev_, 500.0, &ctrl), KIVO_ERR_INVALID_ARG);
  // Searching backwards from position 0 matches the start of the text only, which leaves the rest
  // of the message free to change.
  EXPECT_EQ(error_text().rfind("invalid argument: a realtime controller is already active at 1000 Hz; close it", 0), 0u)
      << error_text();
  EXPECT_EQ(ctrl, nullptr);
  ASSERT_EQ(kivo_hand_realtime_controller_open(dev_, 1000.0, &ctrl), KIVO_OK) << error_text();
  kivo_hand_realtime_controller_close(ctrl);
  // The callback writes through a pointer to box, so the subscription is closed while box is still
  // in scope.
  kivo_sub_close(sub);
}

// Cuts a live stream by making the fake's reads fail, then follows the loss outwards: the stream
// ends once and soon, the handle reads as not connected, a new subscription is refused, and
// commands and properties report the disconnect.
TEST_F(HandFamily, UnpluggedHandEndsItsStreamsAndReadsAsNotConnected) {
  hand_->start_pdo_stream(::kivo_hand::kPdoReadPositions, 1ms);
  struct Box {
    std::mutex m;
    std::condition_variable cv;
    int messages = 0;
    // A list and not a flag, so that a second end notice would be counted.
    std::vector<std::uint8_t> ends;  // every status other than a message
    std::chrono::steady_clock::time_point ended_at;
  } box;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_hand_subscribe_joint_states(
                dev_,
                [](uint8_t status, const ZuveZaveJointStates*, void* user) {
                  auto& b = *static_cast<Box*>(user);
                  std::lock_guard lock(b.m);
                  if (status == KIVO_SUB_MESSAGE) {
                    ++b.messages;
                  } else if (status != KIVO_SUB_LAGGED) {
                    b.ends.push_back(status);
                    b.ended_at = std::chrono::steady_clock::now();
                  }
                  b.cv.notify_all();
                },
                &box, &sub),
            KIVO_OK)
      << error_text();
  {
    std::unique_lock lock(box.m);
    // Messages must be flowing first; otherwise an end could not be put down to the failed reads.
    ASSERT_TRUE(box.cv.wait_for(lock, 10s, [&] { return box.messages >= 3; }));
  }

  // Taken before the failure is set, while ended_at is stamped inside the callback. The difference
  // covers the detection and leaves out the time this thread takes to wake.
  const auto unplugged_at = std::chrono::steady_clock::now();
  hand_->fail_reads(::kivo_hand::HandTransportError::Disconnected{});
  {
    std::unique_lock lock(box.m);
    ASSERT_TRUE(box.cv.wait_for(lock, 10s, [&] { return !box.ends.empty(); }));
    // The status is a uint8_t, which would print as a character; int{} makes it a number.
    EXPECT_TRUE(box.ends.front() == KIVO_SUB_ENDED || box.ends.front() == KIVO_SUB_ERROR) << int{box.ends.front()};
    EXPECT_LT(box.ended_at - unplugged_at, 100ms);
  }
  EXPECT_FALSE(kivo_dev_is_connected(dev_));
  // A new subscription finds the device gone.
  KivoSubscription* late = nullptr;
  EXPECT_NE(kivo_hand_subscribe_joint_states(
                dev_, [](uint8_t, const ZuveZaveJointStates*, void*) {}, nullptr, &late),
            KIVO_OK);
  EXPECT_EQ(late, nullptr);
  // Closed before the ends are counted, so an extra notice caused by the close itself would be
  // caught too.
  kivo_sub_close(sub);
  {
    std::lock_guard lock(box.m);
    EXPECT_EQ(box.ends.size(), 1u);
  }
  // The lost hand was taken down as a disconnected device: its operations
  // and properties say so.
  EXPECT_EQ(kivo_hand_enable(dev_), KIVO_ERR_DISCONNECTED);
  EXPECT_EQ(error_text(), "hand session is closed (device was disconnected)");
  float temperature = 0;
  EXPECT_EQ(kivo_hand_get_temperature(dev_, &temperature), KIVO_ERR_DISCONNECTED) << error_text();
}

TEST_F(HandFamily, TactileStatusSubscriptionWithoutAGlove) {
  struct Box {
    std::atomic<int> messages{0};
    // Starts at -1 because the expected state is 0, so a callback that never stored anything fails
    // the check.
    std::atomic<int> state{-1};
  } box;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_hand_subscribe_tactile_status(
                dev_,
                [](uint8_t status, const KivoTactileGloveStatus* msg, void* user) {
                  auto& b = *static_cast<Box*>(user);
                  if (status != KIVO_SUB_MESSAGE || msg == nullptr) return;
                  b.state.store(msg->state);
                  b.messages.fetch_add(1);
                },
                &box, &sub),
            KIVO_OK)
      << error_text();
  // Two messages show that the status keeps coming while nothing is plugged in.
  ASSERT_TRUE(wait_until([&] { return box.messages.load() >= 2; }, 10s));
  EXPECT_EQ(box.state.load(), 0);
  kivo_sub_close(sub);
}

::kivo_hand::TactileDataFrame glove_frame(std::uint32_t sequence) {
  ::kivo_hand::TactileDataFrame f;
  // The other fields follow from the sequence and the index: sequence 11 gives timestamp 9011, and
  // element 767 is 191.75. Quarters are exact in a float.
  f.sequence = sequence;
  f.timestamp_ms = 9000 + sequence;
  f.handedness = 1;
  for (std::size_t i = 0; i < f.pressures.size(); ++i) f.pressures[i] = static_cast<float>(i) * 0.25F;
  return f;
}

TEST_F(HandWithGlove, PressureFramesStatusAndGloveProperties) {
  struct Box {
    std::mutex m;
    // Optional, so that no frame yet differs from a frame with sequence 0.
    std::optional<std::uint32_t> sequence;
    std::optional<std::uint32_t> timestamp;
    std::size_t len = 0;
    float last = 0;
  } box;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_hand_subscribe_tactile_pressure_frame(
                dev_,
                [](uint8_t status, const KivoTactileGloveFrame* msg, void* user) {
                  auto& b = *static_cast<Box*>(user);
                  if (status != KIVO_SUB_MESSAGE || msg == nullptr) return;
                  std::lock_guard lock(b.m);
                  b.sequence = msg->sequence;
                  b.timestamp = msg->timestamp_ms;
                  b.len = msg->pressure_len;
                  // With a length of 0 the index would wrap around to the largest size_t, hence
                  // the test first.
                  b.last = msg->pressure_len ? msg->pressure[msg->pressure_len - 1] : 0;
                },
                &box, &sub),
            KIVO_OK)
      << error_text();
  ASSERT_TRUE(wait_until(
      [&] {
        // Sent again on each poll, so the test does not depend on when the glove's reader starts.
        // The frames are identical, so it does not matter which one arrives.
        glove_->send(::kivo_hand::testing::encode_tactile_data(glove_frame(11)));
        std::lock_guard lock(box.m);
        return box.sequence.has_value();
      },
      10s));
  {
    std::lock_guard lock(box.m);
    EXPECT_EQ(*box.sequence, 11u);
    EXPECT_EQ(*box.timestamp, 9011u);
    EXPECT_EQ(box.len, 768u);
    EXPECT_FLOAT_EQ(box.last, 767 * 0.25F);
  }
  // A frame came in: the glove reads attached.
  bool attached = false;
  ASSERT_EQ(kivo_hand_is_tactile_attached(dev_, &attached), KIVO_OK) << error_text();
  EXPECT_TRUE(attached);
  kivo_sub_close(sub);

  std::uint8_t side = 9;
  ASSERT_EQ(kivo_hand_get_tactile_handedness(dev_, &side), KIVO_OK) << error_text();
  EXPECT_EQ(side, 1);  // the fake glove's side byte
  KivoTactileGloveDeviceInfo info;
  // 0x55 bytes hold no NUL, so a terminator found within serial was written by the call. The same
  // fill makes an untouched uptime_ms read 0x55555555.
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(kivo_hand_get_tactile_device_info(dev_, &info), KIVO_OK) << error_text();
  EXPECT_LT(std::strlen(info.serial), sizeof info.serial);
  KivoTactileGloveDiagnostics diagnostics;
  std::memset(&diagnostics, 0x55, sizeof diagnostics);
  ASSERT_EQ(kivo_hand_get_tactile_diagnostics(dev_, &diagnostics), KIVO_OK) << error_text();
  EXPECT_NE(diagnostics.uptime_ms, 0x55555555u);
}

// One bad joint refuses the whole command: with NaN at joint 3 nothing reaches the hand, and once
// that position is repaired the same array goes out as a single target.
TEST_F(HandFamily, JointCommandPublisherWritesTargets) {
  ZuveZaveJointCommandPublisher* pub = nullptr;
  ASSERT_EQ(kivo_hand_joint_command_publish(dev_, &pub), KIVO_OK) << error_text();
  KivoJointCommand cmds[20];
  for (int i = 0; i < 20; ++i) cmds[i] = {0.01f * static_cast<float>(i), 0.0f, 0.0f};
  cmds[3].position = std::numeric_limits<float>::quiet_NaN();
  // Counting from here keeps the test independent of targets the fake may have recorded earlier.
  const std::size_t before = hand_->targets().size();
  // The device's refusal, through the SDK's error mapping.
  EXPECT_EQ(kivo_hand_joint_command_publisher_send(pub, cmds), KIVO_ERR_INTERNAL);
  EXPECT_NE(error_text().find("not finite"), std::string::npos) << error_text();
  EXPECT_EQ(hand_->targets().size(), before);
  cmds[3].position = 0.03f;
  ASSERT_EQ(kivo_hand_joint_command_publisher_send(pub, cmds), KIVO_OK) << error_text();
  // Polled, because the fake may record the target a little after the send returns.
  EXPECT_TRUE(wait_until([&] { return hand_->targets().size() == before + 1; }));
  kivo_hand_joint_command_publisher_close(pub);
}

TEST_F(HandFamily, RealtimeControllerSetGetAndClose) {
  std::array<std::int32_t, 20> counts{};
  for (std::size_t n = 0; n < 20; ++n) counts[n] = static_cast<std::int32_t>(1000000 * (n + 1));
  // Set before the stream starts, so its frames carry these counts from the beginning: joint 19
  // holds 20,000,000, about 0.0585 rad.
  hand_->set_positions(counts);
  hand_->start_pdo_stream(::kivo_hand::kPdoReadPositionEffortFaults, 1ms);

  ZuveZaveRealtimeController* ctrl = nullptr;
  ASSERT_EQ(kivo_hand_realtime_controller_open(dev_, 500.0, &ctrl), KIVO_OK) << error_text();
  float positions[20];
  ASSERT_TRUE(wait_until([&] {
    // The status is tested first, as positions is uninitialised until a read succeeds. Joint 19
    // must then be nonzero, since its count is, which shows that real data has arrived.
    return kivo_hand_realtime_controller_get_actual_position(ctrl, positions) == KIVO_OK && positions[19] != 0.0f;
  }));
  for (std::size_t n = 0; n < 20; ++n) {
    const bool mirrored = n % 4 == 0 && n >= 4;
    EXPECT_NEAR(positions[n], (mirrored ? -1.0 : 1.0) * static_cast<double>(counts[n]) / kCountsPerRadian, 1e-6);
  }
  float efforts[20];
  ASSERT_EQ(kivo_hand_realtime_controller_get_actual_effort(ctrl, efforts), KIVO_OK) << error_text();
  // Efforts come from the fake and are not mirrored as positions are: joint 4 reads 2.0, not -2.0.
  for (std::size_t n = 0; n < 20; ++n) EXPECT_FLOAT_EQ(efforts[n], 0.5f * static_cast<float>(n)) << n;

  float targets[20] = {};
  targets[2] = 0.25f;
  const std::size_t before = hand_->targets().size();
  ASSERT_EQ(kivo_hand_realtime_controller_set_target_position(ctrl, targets), KIVO_OK) << error_text();
  EXPECT_TRUE(wait_until([&] { return hand_->targets().size() == before + 1; }));

  // Refused before anything is sent.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    targets[12] = bad;
    // The controller reports a bad target as an invalid argument and names the joint, whereas the
    // publisher's refusal of NaN arrives as KIVO_ERR_INTERNAL.
    EXPECT_EQ(kivo_hand_realtime_controller_set_target_position(ctrl, targets), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(error_text().rfind("invalid argument: joint target 12 is not finite: ", 0), 0u) << error_text();
  }
  // Still the one target from the good send: none of the three refused arrays reached the hand.
  EXPECT_EQ(hand_->targets().size(), before + 1);
  EXPECT_EQ(kivo_hand_realtime_controller_get_actual_position(ctrl, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), "kivo_hand_realtime_controller_get_actual_position: NULL out");

  // Closing detaches it: a controller of another rate can be opened.
  kivo_hand_realtime_controller_close(ctrl);
  ZuveZaveRealtimeController* other = nullptr;
  // 500 Hz was active until the close; had it stayed attached, 250 Hz would be refused as in the
  // joint-states test.
  ASSERT_EQ(kivo_hand_realtime_controller_open(dev_, 250.0, &other), KIVO_OK) << error_text();
  kivo_hand_realtime_controller_close(other);
}

// The C layer adds no allocation to the controller's own work: reading
// allocates nothing at all; a send allocates what the driver's own send does
// (its frame and, here, what FakeHand keeps of it; the least of each over a
// hundred sends, as the fake's growing lists now and then reallocate).
TEST_F(HandFamily, RealtimeCallsAllocateNothing) {
  hand_->start_pdo_stream(::kivo_hand::kPdoReadPositionEffortFaults, 1ms);
  ZuveZaveRealtimeController* ctrl = nullptr;
  ASSERT_EQ(kivo_hand_realtime_controller_open(dev_, 1000.0, &ctrl), KIVO_OK) << error_text();
  ::kivo_hand::RealtimeController& driver = *ctrl->object->lease.get();
  float targets[20] = {};
  ::kivo_hand::JointValues driver_targets{};
  float out[20];
  // One round first: whatever is made once per thread is made now.
  ASSERT_EQ(kivo_hand_realtime_controller_set_target_position(ctrl, targets), KIVO_OK);
  ASSERT_TRUE(driver.set_target_position(driver_targets).ok());
  ASSERT_EQ(kivo_hand_realtime_controller_get_actual_position(ctrl, out), KIVO_OK);
  ASSERT_EQ(kivo_hand_realtime_controller_get_actual_effort(ctrl, out), KIVO_OK);
  // Reads are added up over all rounds, so a single allocation in a hundred fails the test. Sends
  // keep their minimum instead.
  std::size_t c_reads[2] = {};
  // Starting at the largest value lets the first sample replace it.
  std::size_t c_send = SIZE_MAX;
  std::size_t driver_send = SIZE_MAX;
  for (int i = 0; i < 100; ++i) {
    // The target changes from round to round, and the C call and the driver get the same one, so
    // both send equal work.
    targets[0] = 0.001f * static_cast<float>(i);
    driver_targets[0] = targets[0];
    std::size_t before = thread_allocations();
    ASSERT_EQ(kivo_hand_realtime_controller_set_target_position(ctrl, targets), KIVO_OK);
    c_send = std::min(c_send, thread_allocations() - before);
    before = thread_allocations();
    ASSERT_TRUE(driver.set_target_position(driver_targets).ok());
    driver_send = std::min(driver_send, thread_allocations() - before);
    before = thread_allocations();
    ASSERT_EQ(kivo_hand_realtime_controller_get_actual_position(ctrl, out), KIVO_OK);
    c_reads[0] += thread_allocations() - before;
    before = thread_allocations();
    ASSERT_EQ(kivo_hand_realtime_controller_get_actual_effort(ctrl, out), KIVO_OK);
    c_reads[1] += thread_allocations() - before;
  }
  // Compared with the driver and not with zero, because the driver's own send may allocate; any
  // surplus would come from the C layer.
  EXPECT_EQ(c_send, driver_send) << "set_target_position";
  EXPECT_EQ(c_reads[0], 0u) << "get_actual_position";
  EXPECT_EQ(c_reads[1], 0u) << "get_actual_effort";
  kivo_hand_realtime_controller_close(ctrl);
}

// The handle outlives the disconnect, so these calls are still valid to make, and all ten must
// give the same code and text. TearDown then skips its own disconnect and just releases the
// handle.
TEST_F(HandFamily, AfterDisconnectEveryHandOperationIsClosed) {
  ZuveZaveRealtimeController* held = nullptr;
  ASSERT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << error_text();
  float twenty[20], upper[20], lower[20];
  ZuveZaveJointDiagnostics diagnostics[20];
  ZuveZaveJointCommandPublisher* pub = nullptr;
  struct Case {
    const char* fn;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"kivo_hand_enable", [&] { return kivo_hand_enable(dev_); }},
      {"kivo_hand_disable", [&] { return kivo_hand_disable(dev_); }},
      {"kivo_hand_clear_all_faults", [&] { return kivo_hand_clear_all_faults(dev_); }},
      {"kivo_hand_set_all_effort_limit", [&] { return kivo_hand_set_all_effort_limit(dev_, 1.0f); }},
      {"kivo_hand_get_all_effort_limit", [&] { return kivo_hand_get_all_effort_limit(dev_, twenty); }},
      {"kivo_hand_get_soft_limits", [&] { return kivo_hand_get_soft_limits(dev_, upper, lower); }},
      {"kivo_hand_get_all_diagnostics", [&] { return kivo_hand_get_all_diagnostics(dev_, diagnostics); }},
      {"kivo_hand_read_joint_state", [&] { return kivo_hand_read_joint_state(dev_, twenty); }},
      {"kivo_hand_realtime_controller_open", [&] { return kivo_hand_realtime_controller_open(dev_, 1000.0, &held); }},
      {"kivo_hand_joint_command_publish", [&] { return kivo_hand_joint_command_publish(dev_, &pub); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), KIVO_ERR_DISCONNECTED) << c.fn;
    EXPECT_EQ(error_text(), "hand session is closed (device was disconnected)") << c.fn;
  }
  // Refused opens leave the out pointers null, so there is nothing to close here.
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(pub, nullptr);
}

}  // namespace
}  // namespace kivo_sdk_c::testing
