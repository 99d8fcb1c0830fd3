// The glove family against the device emulator (glove profile) on loopback:
// property getters and setters, the two SDK parameters, reboot, time
// synchronisation and the typed subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/contact_model_watch.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kivo_testing::wait_until;

// A serial number of this file's own: what the tests store for the SDK user
// stays apart from the other tests' gloves.
constexpr const char* kSn = "GLVC000000000073";
// A key in the SDK's parameter store, not a device resource. The fixture removes it after each
// test, since the tests expect to start with no value.
constexpr const char* kSensitivity = "algorithms.tactile_binary.sensitivity";

// The glove profile with the network properties writable and, unless
// `with_tactile`, without its "tactile" stream.
std::unique_ptr<kivo_devsim::Device> start_test_glove(bool with_tactile = true) {
  // The profile is adjusted in memory before the emulator starts, so the changes hold from the
  // first connection and the profile file stays as it is.
  auto profile = kivo_devsim::load_profile(devsim_profile("glove.json"));
  EXPECT_TRUE(profile.ok());
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // the failure is passed on as null for the caller to assert on.
  if (!profile.ok()) return nullptr;
  auto p = std::move(profile).value();
  // This changes the link identity only. The `serial_number` property keeps the profile's value,
  // as `TextGettersReadTheirProperties` expects.
  p.serial_number = kSn;
  for (auto& r : p.resources) {
    // OR-ing the bit in keeps the access the profile already grants, so both properties can still
    // be read back after a write.
    if (r.path == "data_port" || r.path == "ip_address") r.access |= 2;
  }
  if (!with_tactile) std::erase_if(p.resources, [](const auto& r) { return r.path == "tactile"; });
  // Whole 24x31 frames (the calibration glove's), so the residual and binary
  // maps are computed from them.
  for (auto& r : p.resources) {
    if (r.path != "tactile") continue;
    auto frames = kivo_devsim::read_replay_file(kivo_devsim::profile_dir() / "replay" /
                                                "calib_tactile_four_finger_L_thumb_in.bin");
    EXPECT_TRUE(frames.ok());
    if (!frames.ok()) return nullptr;
    r.stream.pattern = kivo_devsim::Pattern::Replay;
    r.stream.payload_size = 0;
    r.stream.replay_file = "calib_tactile_four_finger_L_thumb_in.bin";
    r.stream.replay = std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(frames).value());
  }
  // Zone frames of the 24x31 layout, so the point cloud has zones to place
  // on the skinned hand. Their time stamp 0 pairs them with any skeleton.
  for (auto& r : p.resources) {
    if (r.path != "tactile_zones") continue;
    kivo_devsim::ReplayPayloads frames;
    // Each frame is uniform, with the values 1 to 4 in turn, so a pressure derived from them can
    // be checked by range without knowing which frame it came from.
    for (int i = 1; i <= 4; ++i) {
      kivo_core::schemas::TactileZones z;
      z.header.seq = static_cast<std::uint32_t>(i);
      const auto v = static_cast<float>(i);
      z.palm.assign(308, v);
      z.thumb.assign(50, v);
      z.index.assign(45, v);
      z.middle.assign(60, v);
      z.ring.assign(54, v);
      z.pinky.assign(55, v);
      frames.push_back(kivo_core::codec::encode_postcard(z));
    }
    r.stream.pattern = kivo_devsim::Pattern::Replay;
    r.stream.payload_size = 0;
    r.stream.replay_file = "zones_24x31";
    r.stream.replay = std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(frames));
  }
  return start_emulator(std::move(p));
}

// Gives each test an emulator of its own and a connected device handle. The handle is borrowed by
// the tests and released in `TearDown`; the emulator is destroyed after that, with the fixture.
class GloveOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_test_glove();
    // A fatal failure here skips the test body, but `TearDown` still runs and has to cope with a
    // null `dev_`.
    ASSERT_TRUE(sim_);
    dev_ = connect_by_address(*sim_, "glove73");
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    // Without a device there is no parameter store to clean and no handle to release.
    if (dev_ == nullptr) return;
    (void)store().remove(kSensitivity);
    (void)store().remove("calibration.hand_model_path");
    (void)store().persist();  // a SET is saved: the next run starts without it
    // A disconnect is expected to succeed only while the link is up. The handle is released in
    // either case, or it would leak.
    if (kivo_dev_is_connected(dev_)) {
      EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
    }
    kivo_dev_release(dev_);
  }

  // Reaches through the C handle to the SDK object's store, so a test can plant values that the C
  // setters refuse or cannot express, such as an integer sensitivity.
  kivo_sdk::params::SdkParamStore& store() const { return *handle_object(dev_).param_store(); }
  // The bytes are stored as the encoded payload, which lets a test plant malformed ones. A failed
  // assertion returns from this helper only, not from the test.
  void set_value(const char* path, Bytes bytes) { ASSERT_TRUE(sim_->set_value(path, std::move(bytes)).ok()); }

  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
};

// ---- properties ------------------------------------------------------------------------------

TEST_F(GloveOnEmulator, TextGetterSizesAndZeroFill) {
  // A postcard string is a length followed by its bytes: 2, then "L1". With the terminating NUL
  // the caller needs 3 bytes.
  set_value("hand_side", {0x02, 'L', '1'});
  size_t needed = 0;
  EXPECT_EQ(kivo_glove_get_hand_side(dev_, nullptr, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 3u);
  EXPECT_EQ(last_error_text(), "kivo_glove_get_hand_side: buffer too small (need 3 bytes including NUL)");

  char buf[8];
  std::memset(buf, 0x55, sizeof buf);
  needed = 0;
  // Two bytes would hold the letters but not the NUL. The call reports the size and writes nothing
  // rather than a cut text.
  EXPECT_EQ(kivo_glove_get_hand_side(dev_, buf, 2, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 3u);
  EXPECT_EQ(buf[0], 0x55);  // nothing written

  // Three bytes are an exact fit, and the size output may be null.
  EXPECT_EQ(kivo_glove_get_hand_side(dev_, buf, 3, nullptr), KIVO_OK) << last_error_text();
  EXPECT_EQ(std::memcmp(buf, "L1\0", 3), 0);
  EXPECT_EQ(buf[3], 0x55);  // beyond buf_len

  // On success the whole buffer is zero-filled after the text, so none of the 0x55 bytes remain.
  EXPECT_EQ(kivo_glove_get_hand_side(dev_, buf, sizeof buf, &needed), KIVO_OK) << last_error_text();
  EXPECT_EQ(std::memcmp(buf, "L1\0\0\0\0\0\0", 8), 0);
}

TEST_F(GloveOnEmulator, TextGettersReadTheirProperties) {
  struct Case {
    int32_t (*getter)(KivoDevice*, char*, size_t, size_t*);
    std::string expected;
  };
  const Case cases[] = {{kivo_glove_get_sn, "GLV0000000000001"},  // the property, not the link identity
                        {kivo_glove_get_version, "2.8.0"},
                        {kivo_glove_get_hand_side, "left"},
                        {kivo_glove_get_ip, "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Left uninitialized, so the comparison holds only if the getter writes the terminator itself.
    char buf[64];
    ASSERT_EQ(c.getter(dev_, buf, sizeof buf, nullptr), KIVO_OK) << last_error_text();
    EXPECT_EQ(std::string(buf), c.expected);
  }
}

TEST_F(GloveOnEmulator, UndecodablePayloads) {
  // The length byte promises 5 bytes and only one follows.
  set_value("serial_number", {0x05, 0x41});
  char buf[16];
  // The outputs in this test start with marker values, which have to survive: a failed decode
  // leaves the caller's variables alone.
  size_t needed = 99;
  EXPECT_EQ(kivo_glove_get_sn(dev_, buf, sizeof buf, &needed), KIVO_ERR_PROTOCOL);
  // With start position 0, `rfind` can match only at the beginning, so this checks the prefix and
  // leaves the decoder's own wording free.
  EXPECT_EQ(last_error_text().rfind("kivo_glove_get_sn: decode: ", 0), 0u) << last_error_text();
  EXPECT_EQ(needed, 99u);

  // A postcard u16 takes at most three bytes of seven bits each. The third byte here still has its
  // continuation bit set, so the number does not end in time.
  set_value("data_port", {0xFF, 0xFF, 0xFF, 0x01});
  uint16_t port = 7;
  EXPECT_EQ(kivo_glove_get_port(dev_, &port), KIVO_ERR_PROTOCOL);
  EXPECT_EQ(last_error_text().rfind("kivo_glove_get_port: decode: ", 0), 0u) << last_error_text();
  EXPECT_EQ(port, 7);

  // One byte fills only the first of the three version fields.
  set_value("hw_version", {0x01});
  KivoHwVersion hw{9, 9, 9};
  EXPECT_EQ(kivo_glove_get_hw_version(dev_, &hw), KIVO_ERR_PROTOCOL);
  EXPECT_EQ(last_error_text().rfind("__kivo_decode_hw_version: postcard error: ", 0), 0u) << last_error_text();
  EXPECT_EQ(hw.major, 9);
}

TEST_F(GloveOnEmulator, PortAndHardwareVersion) {
  // Low group first, seven bits per byte: 0x39 + (0x60 << 7) = 57 + 12288 = 12345.
  set_value("data_port", {0xB9, 0x60});
  uint16_t port = 0;
  ASSERT_EQ(kivo_glove_get_port(dev_, &port), KIVO_OK) << last_error_text();
  EXPECT_EQ(port, 12345);

  // Each field is a single byte below 128, in the order major, minor, patch.
  set_value("hw_version", {0x01, 0x02, 0x03});
  KivoHwVersion hw{};
  ASSERT_EQ(kivo_glove_get_hw_version(dev_, &hw), KIVO_OK) << last_error_text();
  EXPECT_EQ(hw.major, 1);
  EXPECT_EQ(hw.minor, 2);
  EXPECT_EQ(hw.patch, 3);

  EXPECT_EQ(kivo_glove_get_port(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_get_port: NULL out");
  EXPECT_EQ(kivo_glove_get_hw_version(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_get_hw_version: NULL out");
}

TEST_F(GloveOnEmulator, SettersWriteThePostcardForms) {
  struct Case {
    uint16_t port;
    Bytes wire;
  };
  // These are the edges of the encoding: 127 is the last value in one byte, 128 the first in two,
  // and 65535 takes three: 127 + (127 << 7) + (3 << 14).
  const Case cases[] = {{127, {0x7F}}, {128, {0x80, 0x01}}, {65535, {0xFF, 0xFF, 0x03}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_EQ(kivo_glove_set_port(dev_, c.port), KIVO_OK) << last_error_text();
    EXPECT_EQ(sim_->value("data_port"), c.wire);
    uint16_t back = 0;
    ASSERT_EQ(kivo_glove_get_port(dev_, &back), KIVO_OK) << last_error_text();
    EXPECT_EQ(back, c.port);
  }

  ASSERT_EQ(kivo_glove_set_ip(dev_, "10.0.0.7"), KIVO_OK) << last_error_text();
  EXPECT_EQ(sim_->value("ip_address"), kivo_core::codec::encode_postcard(std::string("10.0.0.7")));
  // Counted after the accepted writes, so an unchanged count at the end shows that neither refused
  // call reached the device.
  const std::size_t sets = sim_->count(kivo_devsim::is_rx(kivo_core::proto::msg::kSet));
  EXPECT_EQ(kivo_glove_set_ip(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "null string pointer");
  // A text longer than any payload is refused before anything is sent.
  EXPECT_EQ(kivo_glove_set_ip(dev_, std::string(5000, '1').c_str()), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error_text().rfind("kivo_glove_set_ip: encode: ", 0), 0u) << last_error_text();
  EXPECT_EQ(sim_->count(kivo_devsim::is_rx(kivo_core::proto::msg::kSet)), sets);
}

// These wrappers leave the device check to the generic get, set and execute functions, so the
// message carries the generic name. The functions in the table below check for themselves and
// report their own names.
TEST(GloveWithoutDevice, NullDeviceIsRefusedByTheGenericFunctions) {
  char buf[8];
  uint16_t port = 0;
  KivoHwVersion hw{};
  EXPECT_EQ(kivo_glove_get_sn(nullptr, buf, sizeof buf, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_get: NULL device");
  EXPECT_EQ(kivo_glove_get_port(nullptr, &port), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_get: NULL device");
  EXPECT_EQ(kivo_glove_get_hw_version(nullptr, &hw), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_get: NULL device");
  EXPECT_EQ(kivo_glove_set_port(nullptr, 1), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_set: NULL device");
  EXPECT_EQ(kivo_glove_reboot(nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_execute: NULL device");

  // The functions differ in signature; wrapping each call lets one loop check them all.
  struct Case {
    std::function<int32_t()> call;
    const char* message;
  };
  double s = 0;
  KivoTimeSyncResult r{};
  // The cases also fix the order of the checks. With both pointers null, the sensitivity getter
  // complains about its output while `kivo_glove_sync_time` complains about the device, and a null
  // device is reported before a NaN value. The device pointer in the last case points at an
  // unrelated struct, so the null output has to be refused before the device is used.
  const Case cases[] = {
      {[&] { return kivo_glove_get_hand_model_path(nullptr, buf, sizeof buf, nullptr); },
       "kivo_glove_get_hand_model_path: NULL device"},
      {[&] { return kivo_glove_set_hand_model_path(nullptr, nullptr); }, "kivo_glove_set_hand_model_path: NULL device"},
      {[&] { return kivo_glove_get_tactile_binary_sensitivity(nullptr, nullptr); },
       "kivo_glove_get_tactile_binary_sensitivity: NULL out_sensitivity"},
      {[&] { return kivo_glove_get_tactile_binary_sensitivity(nullptr, &s); },
       "kivo_glove_get_tactile_binary_sensitivity: NULL device"},
      {[&] { return kivo_glove_set_tactile_binary_sensitivity(nullptr, NAN); },
       "kivo_glove_set_tactile_binary_sensitivity: NULL device"},
      {[&] { return kivo_glove_sync_time(nullptr, nullptr); }, "kivo_glove_sync_time: NULL device"},
      {[&] { return kivo_glove_sync_time(reinterpret_cast<KivoDevice*>(&r), nullptr); },
       "kivo_glove_sync_time: NULL out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.call(), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error_text(), c.message);
  }
}

// ---- SDK parameters --------------------------------------------------------------------------

TEST_F(GloveOnEmulator, SensitivityReadsBackClampedInSinglePrecision) {
  double got = 0;
  // This needs a store without the key, which is why `TearDown` removes it and persists the
  // removal.
  ASSERT_EQ(kivo_glove_get_tactile_binary_sensitivity(dev_, &got), KIVO_OK);
  EXPECT_EQ(got, 1.0);  // never set

  struct Case {
    double stored;
    double effective;
  };
  // The reader works in single precision and limits the value to 0.5 to 3.0. So 0.2 rises to 0.5
  // and 5.0 drops to 3.0, while 1e300 does not fit a float and gives the default 1.0, not the
  // upper limit. 0.7 comes back as the nearest float, widened to double.
  const Case cases[] = {{0.2, 0.5}, {5.0, 3.0}, {1e300, 1.0}, {0.7, 0.699999988079071}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store().set(kSensitivity, toml::value<double>(c.stored)).ok());
    ASSERT_EQ(kivo_glove_get_tactile_binary_sensitivity(dev_, &got), KIVO_OK);
    EXPECT_EQ(got, c.effective);
  }
  // An integer, as a hand-edited parameter file holds it.
  ASSERT_TRUE(store().set(kSensitivity, toml::value<std::int64_t>(2)).ok());
  ASSERT_EQ(kivo_glove_get_tactile_binary_sensitivity(dev_, &got), KIVO_OK);
  EXPECT_EQ(got, 2.0);
}

TEST_F(GloveOnEmulator, SensitivityMustBePositiveAndFinite) {
  // The parameter lives in the SDK only. This count is compared at the end, after refused and
  // accepted sets alike.
  const std::size_t sets = sim_->count(kivo_devsim::is_rx(kivo_core::proto::msg::kSet));
  // NaN compares false with every number, so a check for values at or below zero alone would let
  // it through; the infinities need the finite check too.
  for (const double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, bad), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error_text(), "kivo_glove_set_tactile_binary_sensitivity: sensitivity must be positive and finite");
    // A refused value must not create the key, or the getter would stop returning its default.
    EXPECT_FALSE(store().get(kSensitivity));
  }
  // The value is positive and finite as a double but would be zero as a float, so reading it back
  // unchanged shows that the store keeps full precision.
  ASSERT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, 1e-310), KIVO_OK) << last_error_text();
  EXPECT_EQ(store().get_f64(kSensitivity), 1e-310);
  // Stored as given; the clamp is the reader's.
  ASSERT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, 5.0), KIVO_OK) << last_error_text();
  EXPECT_EQ(store().get_f64(kSensitivity), 5.0);
  double got = 0;
  ASSERT_EQ(kivo_glove_get_tactile_binary_sensitivity(dev_, &got), KIVO_OK);
  EXPECT_EQ(got, 3.0);
  // Nothing of it went to the device.
  EXPECT_EQ(sim_->count(kivo_devsim::is_rx(kivo_core::proto::msg::kSet)), sets);
}

TEST_F(GloveOnEmulator, HandModelPathChecksInOrder) {
  kivo_testing::TempDir dir;
  const auto urdf = dir.path() / "p.urdf";
  std::ofstream(urdf) << "<robot name=\"left_hand\"/>";

  // The default SDK user refuses before looking at the path.
  for (const char* p : {"   ", "/no/such/file.urdf", urdf.c_str()}) {
    // A blank, a missing and a valid path all get the same answer, which shows that the user is
    // checked before the path.
    SCOPED_TRACE(p);
    EXPECT_EQ(kivo_glove_set_hand_model_path(dev_, p), KIVO_ERR_UNSUPPORTED);
    EXPECT_EQ(last_error_text().rfind("Unsupported operation: the default SDK user does not support a custom "
                                      "hand_model_path",
                                      0),
              0u)
        << last_error_text();
  }
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it. The default user is still
  // bound here, so the text check comes even before the user check.
  EXPECT_EQ(kivo_glove_set_hand_model_path(dev_, "\xC3("), KIVO_ERR_INVALID_ARG);

  // A named user lifts the refusal, so the checks on the path itself can be reached only from here
  // on.
  store().rebind_user("glove73-user", toml::table{});
  // The path is trimmed first, so blanks alone count as empty.
  EXPECT_EQ(kivo_glove_set_hand_model_path(dev_, "   "), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error_text(), "Invalid configuration: hand_model_path cannot be empty");
  EXPECT_EQ(kivo_glove_set_hand_model_path(dev_, " /no/such/file.urdf "), KIVO_ERR_INTERNAL);
  // The message names the path without the blanks around it: the trimmed text is what gets opened.
  EXPECT_EQ(last_error_text(),
            "Invalid configuration: hand_model_path is not readable (/no/such/file.urdf): No such file or directory");
  size_t needed = 0;
  EXPECT_NE(kivo_glove_get_hand_model_path(dev_, nullptr, 0, &needed), KIVO_OK);  // nothing stored

  const std::string padded = "  " + urdf.string() + " \t";
  ASSERT_EQ(kivo_glove_set_hand_model_path(dev_, padded.c_str()), KIVO_OK) << last_error_text();
  EXPECT_EQ(kivo_glove_get_hand_model_path(dev_, nullptr, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  // The size is that of the unpadded path plus its NUL, so the trimmed form is what was stored.
  EXPECT_EQ(needed, urdf.string().size() + 1);
  // Filled with "x" so that the end of the text has to come from the getter. The conversion
  // through `c_str` below stops at that NUL.
  std::string buf(needed, 'x');
  ASSERT_EQ(kivo_glove_get_hand_model_path(dev_, buf.data(), buf.size(), nullptr), KIVO_OK) << last_error_text();
  EXPECT_EQ(std::string(buf.c_str()), urdf.string());
}

// ---- actions ---------------------------------------------------------------------------------

TEST_F(GloveOnEmulator, RebootIsTheDeviceAction) {
  // Comparing with an earlier count keeps executions from before this call out of the check.
  const auto before = sim_->executions().size();
  ASSERT_EQ(kivo_glove_reboot(dev_), KIVO_OK) << last_error_text();
  // The emulator records the action on its own side, so the test polls for it instead of reading
  // the list straight after the call.
  ASSERT_TRUE(wait_until([&] { return sim_->executions().size() > before; }, 10s));
  EXPECT_EQ(sim_->executions().back().path, "reboot");
}

TEST_F(GloveOnEmulator, SyncTimeReportsTheExchange) {
  KivoTimeSyncResult r{};
  ASSERT_EQ(kivo_glove_sync_time(dev_, &r), KIVO_OK) << last_error_text();
  EXPECT_GT(r.rtt_us, 0);
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(r.host_time_us, now_us);
  // Host time may be at most one second old. Adding to it, rather than subtracting from now, keeps
  // the unsigned arithmetic from wrapping below zero.
  EXPECT_GT(r.host_time_us + 1'000'000u, now_us);
}

// ---- typed subscriptions ---------------------------------------------------------------------

// Counts the records of one typed subscription that pass `check`, and the
// status-0 calls without a record.
template <class Rec>
struct Received {
  // Must be set before the subscription opens and left alone afterwards, since the callback reads
  // it without a lock.
  std::function<bool(const Rec&)> check;
  // The counters are atomic because the test polls them while callbacks may be counting.
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  static void callback(uint8_t status, const Rec* msg, void* user) {
    // `user` has to be a `Received` of the same record type as the subscription; the void pointer
    // hides a mismatch from the compiler.
    auto* r = static_cast<Received*>(user);
    if (status != KIVO_SUB_MESSAGE) return;
    // The null test comes first, as `check` takes a reference. A message without a record thus
    // counts as bad.
    if (msg != nullptr && r->check(*msg)) {
      ++r->good;
    } else {
      ++r->bad;
    }
  }
};

// The shape shared by the typed subscribe functions. Pairing a function with the wrong record type
// fails to compile.
template <class Rec>
using Subscribe = int32_t (*)(const KivoDevice*, void (*)(uint8_t, const Rec*, void*), void*, KivoSubscription**);

// One open typed subscription of the test below.
struct Open {
  std::string name;
  // These two hide the record type, so subscriptions to different records fit into one vector.
  std::function<int()> good;
  std::function<int()> bad;
  KivoSubscription* sub = nullptr;
};

// Opens one subscription and files it under `opened` only on success. A failed assertion leaves
// just this helper, so the caller has to check how many were opened.
template <class Rec>
void open_typed(std::vector<Open>& opened, std::vector<std::shared_ptr<void>>& keep, const KivoDevice* dev,
                const char* name, Subscribe<Rec> fn, std::function<bool(const Rec&)> check) {
  auto r = std::make_shared<Received<Rec>>();
  r->check = std::move(check);
  // Both lambdas share ownership of the counters, so reading them stays valid as long as the entry
  // exists.
  Open o{name, [r] { return r->good.load(); }, [r] { return r->bad.load(); }};
  // The C side gets a raw pointer to the counters and owns nothing. `keep` and the lambdas hold
  // them alive while the subscription can still call back.
  ASSERT_EQ(fn(dev, &Received<Rec>::callback, r.get(), &o.sub), KIVO_OK) << name << ": " << last_error_text();
  keep.push_back(r);
  opened.push_back(std::move(o));
}

// Compares the squared length with 1, which needs no square root.
bool unit_quaternion(const KivoImuData& m) {
  const double* q = m.orientation;
  return std::abs(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] - 1.0) < 1e-6;
}

// Every typed subscription of the glove delivers decoded records.
TEST_F(GloveOnEmulator, TypedSubscriptionsDeliverDecodedRecords) {
  kivo_sdk::testing::ScriptedIk ik;
  std::vector<Open> opened;
  std::vector<std::shared_ptr<void>> keep;
  // Accepts each record it is given; a null one never gets this far and is counted as bad.
  const auto any = [](const auto&) { return true; };
  open_typed<KivoEmfPoseArray>(opened, keep, dev_, "emf_poses", kivo_glove_subscribe_emf_poses,
                               [](const KivoEmfPoseArray& m) { return m.poses_len == 5 && m.poses != nullptr; });
  open_typed<ZuveZaveJointAngles>(opened, keep, dev_, "hand_joint_angles", kivo_glove_subscribe_hand_joint_angles,
                                  [](const ZuveZaveJointAngles& m) { return m.fingers_len == 5; });
  open_typed<ZuveZaveSkeleton>(opened, keep, dev_, "hand_skeleton", kivo_glove_subscribe_hand_skeleton,
                               [](const ZuveZaveSkeleton& m) {
                                 // The names are C strings; wrapping them compares the text
                                 // instead of the pointers.
                                 return m.joints_len == 21 && std::string(m.joints[0].name) == "wrist" &&
                                        std::string(m.header.frame_id) == "l_wrist";
                               });
  open_typed<KivoFingertipPoses>(opened, keep, dev_, "tip_poses", kivo_glove_subscribe_tip_poses,
                                 [](const KivoFingertipPoses& m) { return m.poses_len == 5; });
  open_typed<KivoTactileFrame>(opened, keep, dev_, "tactile", kivo_glove_subscribe_tactile, any);
  open_typed<KivoTactileZones>(opened, keep, dev_, "tactile_zones", kivo_glove_subscribe_tactile_zones, any);
  // One value per cell of the 24x31 frame: 24 * 31 = 744.
  open_typed<KivoTactileResidual>(opened, keep, dev_, "tactile_residual", kivo_glove_subscribe_tactile_residual,
                                  [](const KivoTactileResidual& m) { return m.data_len == 744 && m.data != nullptr; });
  open_typed<KivoTactileBinary>(opened, keep, dev_, "tactile_binary", kivo_glove_subscribe_tactile_binary,
                                [](const KivoTactileBinary& m) { return m.data_len == 744 && m.data != nullptr; });
  open_typed<KivoPointCloud>(opened, keep, dev_, "tactile_point_cloud", kivo_glove_subscribe_tactile_point_cloud,
                             [](const KivoPointCloud& m) {
                               // 526 taxels of x, y, z and pressure; every zone value is 1 to 4.
                               if (m.point_stride != 16 || m.fields_len != 4 || m.data_len != 526 * 16) return false;
                               // Pressure is the fourth float of a 16-byte point, so it starts at
                               // byte 12. Only the first point is read, and `memcpy` avoids
                               // assuming that the byte buffer is aligned for a float.
                               float pressure = 0;
                               std::memcpy(&pressure, m.data + 12, sizeof pressure);
                               return pressure >= 1.0f && pressure <= 4.0f && std::string(m.frame_id) == "l_wrist";
                             });
  // This array, `imu_raw` and `parts` list the hand parts in the same order, because the loop
  // below pairs them by index. A change to one has to be made in all three.
  const Subscribe<KivoImuData> imu_data[] = {kivo_glove_subscribe_imu_data_index, kivo_glove_subscribe_imu_data_middle,
                                             kivo_glove_subscribe_imu_data_palm,  kivo_glove_subscribe_imu_data_pinky,
                                             kivo_glove_subscribe_imu_data_ring,  kivo_glove_subscribe_imu_data_thumb};
  const Subscribe<KivoImuData> imu_raw[] = {kivo_glove_subscribe_imu_index, kivo_glove_subscribe_imu_middle,
                                            kivo_glove_subscribe_imu_palm,  kivo_glove_subscribe_imu_pinky,
                                            kivo_glove_subscribe_imu_ring,  kivo_glove_subscribe_imu_thumb};
  const char* parts[] = {"index", "middle", "palm", "pinky", "ring", "thumb"};
  for (std::size_t i = 0; i < 6; ++i) {
    open_typed<KivoImuData>(opened, keep, dev_, (std::string("imu_data/") + parts[i]).c_str(), imu_data[i],
                            unit_quaternion);
    open_typed<KivoImuData>(opened, keep, dev_, (std::string("imu_raw/") + parts[i]).c_str(), imu_raw[i], any);
  }
  // Nine single topics plus two for each of the six IMUs: 9 + 12 = 21. Fewer means that an open
  // failed inside the helper.
  ASSERT_EQ(opened.size(), 21u);

  // EXPECT rather than ASSERT: after a timeout the test must still go on and close the
  // subscriptions, whose callbacks point at counters that end with this function. The checks by
  // name then show which topic was short.
  EXPECT_TRUE(wait_until(
      [&] { return std::all_of(opened.begin(), opened.end(), [](const Open& o) { return o.good() >= 2; }); }, 60s));
  for (auto& o : opened) kivo_sub_close(o.sub);
  for (const auto& o : opened) {
    SCOPED_TRACE(o.name);
    EXPECT_GE(o.good(), 2);
    EXPECT_EQ(o.bad(), 0);
  }
  // The records alone would not show that the scripted solver took part, so its solve count is
  // checked too.
  EXPECT_GT(ik.solves(), 0);
}

// A contact model that cannot be used refuses the two tactile maps at their
// open, with the reason, rather than opening subscriptions that stay silent.
TEST_F(GloveOnEmulator, AnUnusableContactModelRefusesTheTactileMapsAtTheOpen) {
  // The broken model goes into a home of this case's own: the other cases of
  // this program share theirs and may run at the same time.
  const kivo_testing::TempDir home("kivo_glove_unusable_model_");
  // The rest runs only where this returns true, with HOME set to the temporary directory, so the
  // file written below stays out of the shared home.
  if (!kivo_testing::in_child_with_env({"HOME=" + home.path().string()})) return;
  const auto dir = kivo_sdk::devices::kivo_glove::handlers::contact_model_dir(store(), "glove_test");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the first open looks at it.
  std::ofstream(*dir / "contact.npz", std::ios::binary) << "half a model";
  KivoSubscription* sub = nullptr;
  // A lambda without captures converts to the plain function pointer that the C interface takes.
  const auto ignore_residual = [](uint8_t, const KivoTactileResidual*, void*) {};
  const auto ignore_binary = [](uint8_t, const KivoTactileBinary*, void*) {};
  EXPECT_EQ(kivo_glove_subscribe_tactile_residual(dev_, ignore_residual, nullptr, &sub), KIVO_ERR_INVALID_DATA);
  EXPECT_EQ(last_error_text().rfind("Invalid data: tactile_residual: contact model INCOMPATIBLE for sn=", 0), 0u)
      << last_error_text();
  EXPECT_EQ(kivo_glove_subscribe_tactile_binary(dev_, ignore_binary, nullptr, &sub), KIVO_ERR_INVALID_DATA);
  EXPECT_NE(last_error_text().find("contact model INCOMPATIBLE"), std::string::npos) << last_error_text();
  // The untyped open of the same topic gives the same status, so the refusal does not depend on
  // the typed wrapper.
  EXPECT_EQ(
      kivo_sub_open(
          dev_, "tactile_residual", [](uint8_t, const uint8_t*, size_t, uint64_t, uint64_t, void*) {}, nullptr, &sub),
      KIVO_ERR_INVALID_DATA);
  // None of the three refused opens wrote to the output.
  EXPECT_EQ(sub, nullptr);
  // Without the file the untrained default runs again, and both open.
  std::filesystem::remove(*dir / "contact.npz");
  // The earlier refusal is not remembered: the same device opens the topic once the file is gone.
  ASSERT_EQ(kivo_glove_subscribe_tactile_binary(dev_, ignore_binary, nullptr, &sub), KIVO_OK) << last_error_text();
  kivo_sub_close(sub);
}

TEST(GloveWithoutDevice, TypedSubscribeChecksOutSubThenCallbackThenDevice) {
  KivoSubscription* sub = nullptr;
  const auto cb = &Received<KivoTactileFrame>::callback;
  // Each call supplies one more valid argument than the one before, so the message shows which
  // check comes next.
  EXPECT_EQ(kivo_glove_subscribe_tactile(nullptr, nullptr, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_subscribe_tactile: NULL out_sub");
  EXPECT_EQ(kivo_glove_subscribe_tactile(nullptr, nullptr, nullptr, &sub), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_subscribe_tactile: NULL callback");
  EXPECT_EQ(kivo_glove_subscribe_tactile(nullptr, cb, nullptr, &sub), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_subscribe_tactile: NULL device");
  EXPECT_EQ(sub, nullptr);
}

// A glove without the topic: the failing open's status comes back and the
// callback box is freed (the leak check of the sanitizer build sees it).
TEST(GloveOnEmulatorWithoutTactile, FailedOpenReturnsItsStatus) {
  auto sim = start_test_glove(/*with_tactile=*/false);
  ASSERT_TRUE(sim);
  // Connecting does not depend on the missing stream; only the open of that topic fails.
  KivoDevice* dev = connect_by_address(*sim, "glove73-no-tactile");
  ASSERT_NE(dev, nullptr);
  Received<KivoTactileFrame> r;
  r.check = [](const KivoTactileFrame&) { return true; };
  KivoSubscription* sub = nullptr;
  EXPECT_EQ(kivo_glove_subscribe_tactile(dev, &Received<KivoTactileFrame>::callback, &r, &sub), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(sub, nullptr);
  // The failed open must not have delivered a record, good or bad.
  EXPECT_EQ(r.good.load() + r.bad.load(), 0);
  // This test does not use the fixture, so it has to disconnect and release its handle itself.
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::testing
