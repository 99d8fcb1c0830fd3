// tactile_residual, tactile_binary, tactile_zones_cache and
// tactile_point_cloud: the per-frame work with the real contact model
// (trained files written into the user's model directory, none, an
// incompatible one, a replaced one), the task loops, and the tactile rows
// through the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/skinner.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_binary.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_point_cloud.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_residual.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_zones_cache.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_testing/sdk/emf_solver_frames.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {
namespace tactile_topics_test {

namespace fs = std::filesystem;
namespace rt = kivo::rt;
namespace schemas = kivo_core::schemas;
namespace tc = kivo_tactile_calibrator;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using tactile_binary::BinaryTask;
using tactile_residual::ResidualTask;

// Drives the glove's tactile handlers with synthetic frames and checks what they publish, cache
// and log. Many tests call the task objects directly. Joint angles are put first, then
// ResidualTask::on_frame stores its entry in a process-wide cache, and BinaryTask::on_residual
// reads it from there, so these calls keep that order. The zones handler fills a history in the
// same way, and PointCloudTask::on_skeleton pairs skeletons with it. Caches and model directories
// go by serial number, so the tests use serials of their own. Further tests start whole handlers
// on a runtime or through the hub.
constexpr std::size_t kTaxels = 744;
constexpr std::string_view kUser = "alice";

// A frame of `n` values `value`, below zero at taxel 3.
schemas::TactileFrame tactile(std::uint64_t t_us, std::size_t n = kTaxels, float value = 0.6f) {
  schemas::TactileFrame f;
  f.header.seq = static_cast<std::uint32_t>(t_us / 1000);
  f.header.timestamp_us = t_us;
  f.header.frame_id = "tactile";
  f.data.assign(n, value);
  // Taxel 3 is the negative reading that the tests look for: the tasks answer it with -1, even
  // where the rest of the map is 0. The length guard allows frames of three values or fewer.
  if (n > 3) f.data[3] = -0.1f;
  return f;
}

// Fills the cache in which on_frame looks up the pose by serial, so it has to run before the frame
// it belongs to. The timestamp is what the task compares with the frame's to judge freshness.
void put_angles(const std::string& sn, std::uint64_t t_us) {
  schemas::HandJointAngles a;
  a.header.timestamp_us = t_us;
  for (int f = 0; f < 5; ++f) a.fingers.push_back({{0.1 * f, 0.2, 0.3, 0.4, 0.0}, 1.0});
  hand_joint_angles_cache().put(sn, std::make_shared<const schemas::HandJointAngles>(a));
}

// The directory belongs to one user and one serial. value() needs a serial that can name a
// directory, so this helper is not for one with a slash such as TAC/NOMODEL.
fs::path model_dir(const std::string& sn) { return home::user_contact_model_files(kUser, sn).value().dir; }

// A trained model whose network predicts 0 with sigma ln 2 + 0.1 on every
// taxel, thresholds 1.0.
void publish_model(const fs::path& dir) {
  fs::create_directories(dir);
  const auto weights = tc::testing::safetensors_bytes(tc::testing::mlp_tensors());
  const auto npz = tc::testing::FixtureNpz{}.bytes();
  ASSERT_TRUE(tc::publish_contact_model(dir, weights, npz, tc::Provenance{}).ok());
  // An hour ahead of the clock, so that the stamp differs from that of a file written a moment
  // earlier, even on a file system with coarse times. The tasks could otherwise miss the
  // replacement.
  fs::last_write_time(dir / "contact.json", fs::file_time_type::clock::now() + std::chrono::hours(1));
}

// An ofstream creates no directories and fails to open without throwing, so the parent is made
// first.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// contact.json rewritten as garbage, with a new modification time.
void spoil_model(const fs::path& dir) {
  write_file(dir / "contact.json", "not json");
  // Two hours, because publish_model has already set one: the stamp must differ from the published
  // file's even when both calls come in the same instant.
  fs::last_write_time(dir / "contact.json", fs::file_time_type::clock::now() + std::chrono::hours(2));
}

// Gives a test its own home directory, log capture and cache cleanup. The caches belong to the
// process and outlive the fixture, so a serial used without serial() would leave its angles,
// residual or zones behind for a later test or a repeated run.
class TactileTopics : public ::testing::Test {
 protected:
  // A store tied to kUser, the same user that model_dir asks for, so the tasks look where
  // publish_model writes.
  params::SdkParamStore::Ptr bound(const std::string& sn) {
    return params::SdkParamStore::empty(sn, params::kGloveDeviceClass, kUser);
  }
  void TearDown() override {
    for (const auto& sn : serials_) {
      hand_joint_angles_cache().remove(sn);
      tactile_residual_cache().remove(sn);
      tactile_zones_history().clear(sn);
    }
  }
  std::string serial(std::string sn) {
    serials_.push_back(sn);
    return sn;
  }

  testing::TempHome home_;
  kivo::log::ScopedCapture capture_;
  std::vector<std::string> serials_;
};

TEST_F(TactileTopics, LegacyFramesGiveNoResidualAndAreLoggedOncePerChangeOfClass) {
  const std::string sn = serial("TAC-LEGACY-1");
  ResidualTask task(*bound(sn));
  put_angles(sn, 1000);
  const auto legacy_lines = [&] {
    return capture_->count_containing(Level::Error, model::kSharedTarget,
                                      "tactile_len_mismatch: legacy 768 firmware/recording detected");
  };
  EXPECT_FALSE(task.on_frame(tactile(1000, 768)));
  // Same class of length as the frame before, so the count stays at 1. The valid frame that
  // follows resets the class, and the next 768 frame brings the count to 2.
  EXPECT_FALSE(task.on_frame(tactile(2000, 768)));
  EXPECT_EQ(legacy_lines(), 1u);
  EXPECT_TRUE(task.on_frame(tactile(3000)));
  EXPECT_FALSE(task.on_frame(tactile(4000, 768)));
  EXPECT_EQ(legacy_lines(), 2u);
  // Going straight from 768 to 700 is a change of class too, so the other line appears without a
  // valid frame in between.
  EXPECT_FALSE(task.on_frame(tactile(5000, 700)));
  EXPECT_EQ(capture_->count_containing(Level::Error, model::kSharedTarget, "corrupt/unsupported tactile length"), 1u);
}

TEST_F(TactileTopics, WithoutATrainedModelTheMapIsEmptyButForNegativeReadings) {
  // `bind` chooses a store with or without a user, and `warned` tells whether the residual task
  // reports that it has no directory. Only the serial with a slash is reported: an empty directory
  // and an unbound store are ordinary states.
  struct Case {
    std::string sn;
    bool bind;
    bool warned;
  };
  for (const Case& c : {Case{serial("TAC-NOMODEL-1"), true, false}, Case{serial("TAC-NOMODEL-2"), false, false},
                        Case{serial("TAC/NOMODEL"), true, true}}) {
    auto store = c.bind ? bound(c.sn) : params::SdkParamStore::unbound(c.sn, params::kGloveDeviceClass);
    ResidualTask residual(*store);
    BinaryTask binary(store);
    // Having no model is not the same as having a bad one. Neither task fails closed here, so both
    // go on publishing, whereas an incompatible model stops them.
    EXPECT_FALSE(residual.fail_closed());
    EXPECT_FALSE(binary.fail_closed());
    EXPECT_EQ(capture_->count_containing(Level::Warn, tactile_residual::kTarget,
                                         fmt::format("no contact model directory for sn={}", c.sn)),
              c.warned ? 1u : 0u)
        << c.sn;
    for (std::uint64_t t = 1; t <= 3; ++t) {
      put_angles(c.sn, 1000 * t);
      const auto r = residual.on_frame(tactile(1000 * t));
      ASSERT_TRUE(r) << c.sn;
      EXPECT_EQ(r->header.timestamp_us, 1000 * t);
      // on_residual takes no argument: it picks up the entry that on_frame has just stored for
      // this serial, which is why the two headers must be equal.
      const auto b = binary.on_residual();
      ASSERT_TRUE(b) << c.sn;
      EXPECT_EQ(b->header, r->header);
      ASSERT_EQ(b->data.size(), kTaxels);
      for (std::size_t i = 0; i < kTaxels; ++i) {
        // The readings are 0.6 and the result is still 0: with no network to compare against, no
        // contact is claimed. The mark at taxel 3 needs no model and passes through both tasks.
        ASSERT_EQ(r->data[i], i == 3 ? -1.0f : 0.0f) << i;
        ASSERT_EQ(b->data[i], i == 3 ? -1.0f : 0.0f) << i;
      }
    }
  }
}

TEST_F(TactileTopics, StaleOrUntimedJointAnglesGiveZeroResidual) {
  const std::string sn = serial("TAC-STALE-1");
  publish_model(model_dir(sn));
  ResidualTask task(*bound(sn));
  struct Case {
    std::uint64_t tactile_us, joints_us;
    bool fresh;
  };
  // The limit is 150,000 us, inclusive: 1,150,000 - 1,000,000 is fresh, one microsecond more is
  // stale. A zero timestamp on either side counts as untimed. Angles newer than the frame pass,
  // here by 200,000 us, so neither an absolute difference nor an unsigned subtraction that wraps
  // round would do.
  for (const Case& c : {Case{1'150'000, 1'000'000, true}, Case{1'150'001, 1'000'000, false}, Case{0, 1'000'000, false},
                        Case{1'000'000, 0, false}, Case{1'000'000, 1'200'000, true}}) {
    put_angles(sn, c.joints_us);
    const auto r = task.on_frame(tactile(c.tactile_us));
    ASSERT_TRUE(r);
    // With fresh angles the network predicts 0, so the residual is the whole reading, 0.6 - 0 =
    // 0.6. Stale angles give 0, but the frame is still published.
    EXPECT_NEAR(r->data[0], c.fresh ? 0.6f : 0.0f, 1e-6f) << c.tactile_us << " " << c.joints_us;
    EXPECT_EQ(r->data[3], -1.0f);
    const auto cached = tactile_residual_cache().get(sn);
    ASSERT_TRUE(cached);
    // The cached copy has to equal the returned one, since the binary task sees nothing but the
    // cache. The scores carry the same -1 mark as the residual.
    EXPECT_EQ(cached->residual, *r);
    EXPECT_EQ(cached->score.size(), kTaxels);
    EXPECT_EQ(cached->score[3], -1.0f);
  }
}

TEST_F(TactileTopics, AnIncompatibleModelSilencesBothUntilValidFilesLoad) {
  const std::string sn = serial("TAC-INCOMPAT-1");
  const fs::path dir = model_dir(sn);
  // One data file without its partner is an error, not the state of having no model. The tasks can
  // still be constructed and then wait, closed, for a reload that succeeds.
  write_file(dir / "contact.npz", "half a model");
  auto store = bound(sn);
  ResidualTask residual(*store);
  BinaryTask binary(store);
  EXPECT_TRUE(residual.fail_closed());
  EXPECT_TRUE(binary.fail_closed());
  // Both tasks load from the same directory, so the same reason text appears inside the line that
  // each of them logs.
  const std::string reason = fmt::format(
      "contact model load failed at {}: incomplete legacy model: only one of contact.safetensors/contact.npz present "
      "(fail closed)",
      dir.string());
  EXPECT_TRUE(capture_->contains(
      Level::Error, tactile_residual::kTarget,
      fmt::format(
          "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected 744-dim (24x31). Fail-closed: "
          "NOT publishing residual until a 744-dim contact model is provided (no all-zero 'no contact' output).",
          sn, reason)));
  EXPECT_TRUE(capture_->contains(
      Level::Error, tactile_binary::kTarget,
      fmt::format("tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected 744-dim (24x31). "
                  "Fail-closed: NOT publishing binary until a 744-dim contact model is provided (no all-zero 'no "
                  "contact' output).",
                  sn, reason)));

  // The binary task sees residuals of its own (a residual task that runs).
  auto entry = std::make_shared<TactileResidualEntry>();
  // Full length and all zero, so the binary task is given a well-formed residual and has only its
  // missing calibration as a reason to stay silent.
  entry->residual.data.assign(kTaxels, 0.0f);
  entry->score.assign(kTaxels, 0.0f);
  tactile_residual_cache().put(sn, entry);
  for (std::uint64_t t = 1; t <= 10; ++t) {
    put_angles(sn, 1000 * t);
    // Frame and angles are both in order, yet nothing comes out. A map of zeros would tell a
    // consumer that there is no contact, which cannot be known without a model.
    EXPECT_FALSE(residual.on_frame(tactile(1000 * t)));
    EXPECT_FALSE(binary.on_residual());
  }
  fs::remove(dir / "contact.npz");
  publish_model(dir);
  std::optional<std::uint64_t> residual_back, binary_back;
  // Ten calls have already been made, so a poll every 30 calls comes at t = 30 at the latest. The
  // loop runs on to 40 so that a late reload fails on the bound checked below.
  for (std::uint64_t t = 11; t <= 40 && !(residual_back && binary_back); ++t) {
    put_angles(sn, 1000 * t);
    tactile_residual_cache().put(sn, entry);
    if (!residual_back && residual.on_frame(tactile(1000 * t))) residual_back = t;
    // Put back a second time because on_frame may have replaced the entry, and the binary task
    // should get the same input in each round. A task that has come back is not called again, so
    // the recorded t is that of its first output.
    tactile_residual_cache().put(sn, entry);
    if (!binary_back && binary.on_residual()) binary_back = t;
  }
  ASSERT_TRUE(residual_back && binary_back);
  EXPECT_LE(*residual_back, 30u);
  EXPECT_LE(*binary_back, 30u);
  EXPECT_FALSE(residual.fail_closed());
  EXPECT_TRUE(
      capture_->contains(Level::Info, tactile_residual::kTarget,
                         fmt::format("tactile_residual: reloaded contact model for sn={} from {}", sn, dir.string())));
  EXPECT_TRUE(
      capture_->contains(Level::Info, tactile_binary::kTarget,
                         fmt::format("tactile_binary: reloaded calibration for sn={} from {}", sn, dir.string())));
}

// A handler that could publish nothing refuses at its creation, with the
// reason, so that the subscription does not open only to stay silent.
TEST_F(TactileTopics, AnUnusableModelRefusesBothHandlersAtTheirCreation) {
  struct Case {
    const char* name;
    // Gets the directory of a freshly published model and damages it, so a case differs from valid
    // files in one respect only.
    std::function<void(const fs::path&)> spoil;
  };
  // The size limit is tested at its edge, one byte above kMaxModelFileBytes. resize_file changes
  // the length without the test having to write that much data.
  const Case cases[] = {
      {"corrupt contact.json", spoil_model},
      {"truncated contact.npz",
       [](const fs::path& dir) { fs::resize_file(dir / "contact.npz", fs::file_size(dir / "contact.npz") / 2); }},
      {"oversized contact.npz",
       [](const fs::path& dir) { fs::resize_file(dir / "contact.npz", tc::kMaxModelFileBytes + 1); }},
      {"one of the two data files", [](const fs::path& dir) { fs::remove(dir / "contact.safetensors"); }},
  };
  auto runtime = rt::Runtime::multi_thread({.thread_name = "tactile-topics", .worker_threads = 1}).value();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sn = serial(fmt::format("TAC-REFUSE-{}", ++n));
    const fs::path dir = model_dir(sn);
    publish_model(dir);
    c.spoil(dir);
    // One channel with two receivers, because each create call takes its receiver over.
    auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
    auto residual = tactile_residual::create(in_tx.subscribe(), bound(sn), {}, runtime.handle());
    ASSERT_FALSE(residual.ok());
    EXPECT_EQ(status_from_sdk_error(residual.error()), SdkStatus::ErrInvalidData);
    // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
    // open the reason after it, which differs from case to case.
    EXPECT_EQ(residual.error().to_string().rfind(
                  fmt::format("Invalid data: tactile_residual: contact model INCOMPATIBLE for sn={}: ", sn), 0),
              0u)
        << residual.error().to_string();
    auto binary = tactile_binary::create(std::move(in_rx), bound(sn), {}, runtime.handle());
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(status_from_sdk_error(binary.error()), SdkStatus::ErrInvalidData);
    EXPECT_EQ(binary.error().to_string().rfind(
                  fmt::format("Invalid data: tactile_binary: contact calibration INCOMPATIBLE for sn={}: ", sn), 0),
              0u)
        << binary.error().to_string();
  }
  // A usable model still opens both.
  const std::string sn = serial("TAC-REFUSE-OK");
  publish_model(model_dir(sn));
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
  // The counterpart of the cases above: channel, store and runtime are set up in the same way, so
  // the refusals there come from the model alone.
  EXPECT_TRUE(tactile_residual::create(in_tx.subscribe(), bound(sn), {}, runtime.handle()).ok());
  EXPECT_TRUE(tactile_binary::create(std::move(in_rx), bound(sn), {}, runtime.handle()).ok());
}

TEST_F(TactileTopics, ARejectedReloadKeepsTheRunningModelAndIsRetried) {
  const std::string sn = serial("TAC-REJECT-1");
  const fs::path dir = model_dir(sn);
  publish_model(dir);
  auto store = bound(sn);
  ResidualTask residual(*store);
  BinaryTask binary(store);
  ASSERT_FALSE(residual.fail_closed());
  // The files are spoiled only after both tasks have loaded them, so there is a running model to
  // keep. Had it been done before construction, the tasks would have started closed.
  spoil_model(dir);
  const auto rejected = [&](std::string_view target, std::string_view topic) {
    return capture_->count_containing(Level::Warn, target,
                                      fmt::format("{}: model reload rejected; will retry after the next poll", topic));
  };
  // Sixty frames cover two polls, at the 30th and the 60th. The file does not change between them,
  // so the second warning shows that a rejected file is tried again and not remembered as dealt
  // with.
  for (std::uint64_t t = 1; t <= 60; ++t) {
    put_angles(sn, 1000 * t);
    const auto r = residual.on_frame(tactile(1000 * t));
    ASSERT_TRUE(r) << t;
    EXPECT_NEAR(r->data[0], 0.6f, 1e-6f) << t;  // still the trained model
    ASSERT_TRUE(binary.on_residual()) << t;
    // One frame before the poll there must be no warning yet; together with the check at 30 this
    // fixes the interval exactly.
    if (t == 29) {
      EXPECT_EQ(rejected(tactile_residual::kTarget, "tactile_residual"), 0u);
    }
    if (t == 30) {
      EXPECT_EQ(rejected(tactile_residual::kTarget, "tactile_residual"), 1u);
      EXPECT_EQ(rejected(tactile_binary::kTarget, "tactile_binary"), 1u);
    }
  }
  EXPECT_EQ(rejected(tactile_residual::kTarget, "tactile_residual"), 2u);
  EXPECT_EQ(rejected(tactile_binary::kTarget, "tactile_binary"), 2u);
  EXPECT_FALSE(capture_->contains(Level::Info, tactile_residual::kTarget, "reloaded"));
}

TEST_F(TactileTopics, SensitivityIsReadAsANumberEveryTenMessages) {
  struct Case {
    std::string sn;
    std::function<void(params::SdkParamStore&)> set;
    float expected;
  };
  // An integer is accepted and widened to 2.0. A number written as a string is not parsed and
  // gives the default 1.0, as a missing key does. The result of set is dropped, since only what
  // read_sensitivity returns counts here.
  const std::vector<Case> cases{
      {serial("TAC-SENS-1"),
       [](params::SdkParamStore& s) { (void)s.set(tactile_binary::kSensitivityKey, toml::value<std::int64_t>(2)); },
       2.0f},
      {serial("TAC-SENS-2"),
       [](params::SdkParamStore& s) { (void)s.set(tactile_binary::kSensitivityKey, toml::value<std::string>("2")); },
       1.0f},
      {serial("TAC-SENS-3"),
       [](params::SdkParamStore& s) { (void)s.set(tactile_binary::kSensitivityKey, toml::value<double>(0.75)); },
       0.75f},
      {serial("TAC-SENS-4"), [](params::SdkParamStore&) {}, 1.0f},
  };
  for (const Case& c : cases) {
    auto store = bound(c.sn);
    c.set(*store);
    EXPECT_EQ(tactile_binary::read_sensitivity(*store), c.expected) << c.sn;
  }

  // A trained model whose scores (0.6 / sigma = 0.76) lie under the
  // thresholds (1.0) at sensitivity 1 and above them at sensitivity 2.
  const std::string sn = serial("TAC-SENS-5");
  publish_model(model_dir(sn));
  auto store = bound(sn);
  ASSERT_TRUE(store->set(tactile_binary::kSensitivityKey, toml::value<double>(1.0)).ok());
  ResidualTask residual(*store);
  BinaryTask binary(store);
  std::optional<std::uint64_t> first_contact;
  for (std::uint64_t t = 1; t <= 12; ++t) {
    put_angles(sn, 1000 * t);
    ASSERT_TRUE(residual.on_frame(tactile(1000 * t)));
    // Changed between the read at message 1 and the next at message 11. Messages 2 to 10 must
    // therefore still work with 1.0, although the store already holds 2.0.
    if (t == 2) {
      ASSERT_TRUE(store->set(tactile_binary::kSensitivityKey, toml::value<double>(2.0)).ok());
    }
    const auto b = binary.on_residual();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data[3], -1.0f);
    EXPECT_EQ(binary.sensitivity(), t <= 10 ? 1.0f : 2.0f) << t;
    // Taxel 100 is an ordinary positive reading. Doubling the sensitivity has the effect of
    // comparing 1.51 instead of 0.76 with the threshold 1.0, first at message 11 and for the
    // second time at 12.
    if (!first_contact && b->data[100] == 1.0f) first_contact = t;
  }
  // Read at the 11th message; two frames above threshold make a contact.
  EXPECT_EQ(first_contact, 12u);
}

// The values encode time and zone: t_us = 3000 gives 3.0 everywhere but on the thumb, which gets
// 3.5, so a single pressure tells which frame it came from. The default sizes are the accepted
// layout and add up to 572 values.
schemas::TactileZones zones(std::uint64_t t_us, std::array<std::size_t, 6> sizes = {308, 50, 45, 60, 54, 55}) {
  schemas::TactileZones z;
  z.header.timestamp_us = t_us;
  const float v = static_cast<float>(t_us) / 1000.0f;
  z.palm.assign(sizes[0], v);
  z.thumb.assign(sizes[1], v + 0.5f);
  z.index.assign(sizes[2], v);
  z.middle.assign(sizes[3], v);
  z.ring.assign(sizes[4], v);
  z.pinky.assign(sizes[5], v);
  return z;
}

TEST_F(TactileTopics, ZonesHistoryKeepsSixtyFourAndRefusedLayoutsEmptyIt) {
  const std::string sn = serial("TAC-ZONES-1");
  // One frame more than the history holds: the 65th pushes out the one stamped 1 and leaves 2 to
  // 65, oldest first.
  for (std::uint64_t t = 1; t <= 65; ++t) {
    const auto out = tactile_zones_cache::on_zones(sn, zones(t));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, zones(t));
  }
  auto frames = tactile_zones_history().frames(sn);
  ASSERT_EQ(frames.size(), 64u);
  EXPECT_EQ(frames.front()->header.timestamp_us, 2u);
  EXPECT_EQ(frames.back()->header.timestamp_us, 65u);

  const std::string legacy_line = fmt::format(
      "tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55], expected [308, 50, 45, "
      "60, 54, 55] (24x31). sn={} topic=tactile_zones schema_id=0x0102",
      sn);
  // Two refusals in a row give one log line. The history is emptied as well, so no point cloud can
  // pair a new skeleton with zones from before the layout changed.
  EXPECT_FALSE(tactile_zones_cache::on_zones(sn, zones(66, {308, 60, 54, 60, 54, 55})));
  EXPECT_FALSE(tactile_zones_cache::on_zones(sn, zones(67, {308, 60, 54, 60, 54, 55})));
  EXPECT_EQ(capture_->count_containing(Level::Error, tactile_zones_cache::kTarget, legacy_line), 1u);
  EXPECT_TRUE(tactile_zones_history().frames(sn).empty());

  ASSERT_TRUE(tactile_zones_cache::on_zones(sn, zones(68)));
  // One surplus value in the last zone is enough to be refused. The valid frame just before has
  // refilled the history, so the emptiness checked below is the work of this refusal.
  EXPECT_FALSE(tactile_zones_cache::on_zones(sn, zones(69, {308, 50, 45, 60, 54, 56})));
  EXPECT_TRUE(capture_->contains(
      Level::Error, tactile_zones_cache::kTarget,
      fmt::format("tactile_len_mismatch: corrupt/unsupported TactileZones [308, 50, 45, 60, 54, 56], expected [308, "
                  "50, 45, 60, 54, 55] (24x31). sn={} topic=tactile_zones \u2014 rejecting",
                  sn)));
  EXPECT_TRUE(tactile_zones_history().frames(sn).empty());
  // The class is shared with the tactile length check: a valid frame re-arms the legacy line.
  ASSERT_TRUE(tactile_zones_cache::on_zones(sn, zones(70)));
  EXPECT_FALSE(tactile_zones_cache::on_zones(sn, zones(71, {308, 60, 54, 60, 54, 55})));
  // The total of 2 includes the line already logged for frame 66.
  EXPECT_EQ(capture_->count_containing(Level::Error, tactile_zones_cache::kTarget, "legacy 768 TactileZones"), 2u);
}

// The skeleton (wrist frame) whose joints sit on the rest pose of the side's mesh.
schemas::HandSkeleton rest_skeleton(Handedness side, std::uint64_t t_us, std::size_t joints = 21) {
  namespace ms = algorithms::mesh_skinning;
  ms::MeshSkinner s(ms::SkinnedHandMesh::load_builtin(side), side == Handedness::Right);
  schemas::HandSkeleton k;
  k.header.seq = 7;
  k.header.timestamp_us = t_us;
  for (std::size_t j = 0; j < joints; ++j) {
    schemas::SkeletonJoint joint;
    // A joint without a bone keeps its default position but is still added, so the index of the
    // joints after it does not shift.
    if (const auto b = s.bone_of_joint(j)) {
      const auto p = ms::mesh_to_skeleton(s.rest_positions()[*b], side == Handedness::Right);
      joint.pose.position = {p[0], p[1], p[2]};
    }
    k.joints.push_back(joint);
  }
  return k;
}

// Reads point `t` as x, y, z and pressure. The bytes are copied because the buffer need not be
// aligned for floats. There is no bounds check: `t` must be below data.size() / 16.
std::array<float, 4> point(const schemas::PointCloud& c, std::size_t t) {
  std::array<float, 4> p{};
  std::memcpy(p.data(), c.data.data() + t * 16, 16);
  return p;
}

TEST_F(TactileTopics, PointCloudShapePositionsAndPressures) {
  namespace ms = algorithms::mesh_skinning;
  const std::string sn = serial("TAC-CLOUD-1");
  // Stored once for both sides, since the history goes by serial and not by hand.
  ASSERT_TRUE(tactile_zones_cache::on_zones(sn, zones(3000)));
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    tactile_point_cloud::PointCloudTask task(sn, side);
    const auto cloud = task.on_skeleton(rest_skeleton(side, 3000));
    ASSERT_TRUE(cloud);
    const std::string wrist(model::wrist_frame(side));
    EXPECT_EQ(cloud->header.seq, 7u);
    EXPECT_EQ(cloud->header.frame_id, wrist);
    EXPECT_EQ(cloud->frame_id, wrist);
    EXPECT_EQ(cloud->point_stride, 16u);
    ASSERT_EQ(cloud->fields.size(), 4u);
    const std::vector<std::pair<std::string, std::uint32_t>> fields{{"x", 0}, {"y", 4}, {"z", 8}, {"pressure", 12}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(cloud->fields[i].name, fields[i].first);
      EXPECT_EQ(cloud->fields[i].offset, fields[i].second);
      EXPECT_EQ(cloud->fields[i].type, 7u);
    }
    // 526 * 16 = 8416. The zones hold 572 values, so not every value has a point, and a point's
    // number is not its place in the zones: the thumb begins at point 288 although the palm has
    // 308 values.
    ASSERT_EQ(cloud->data.size(), 8416u);  // 526 points
    // The rest skeleton puts the first taxel on mesh vertex 490.
    const auto v =
        ms::mesh_to_skeleton(ms::SkinnedHandMesh::load_builtin(side).positions[490], side == Handedness::Right);
    const auto p0 = point(*cloud, 0);
    // With the joints on the rest pose, skinning must leave the mesh where it is. The expected
    // point is therefore the plain vertex, converted to the skeleton's frame.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p0[i], v[i], 1e-5f) << to_string(side);
    EXPECT_EQ(p0[3], 3.0f);                  // palm
    EXPECT_EQ(point(*cloud, 288)[3], 3.5f);  // the first thumb taxel
  }
}

TEST_F(TactileTopics, PointCloudPairsTheSkeletonWithTheNewestZonesNotLater) {
  const std::string sn = serial("TAC-CLOUD-2");
  tactile_point_cloud::PointCloudTask task(sn, Handedness::Left);
  // With no zones to pair with, the skeleton is dropped and not published with zero pressure.
  EXPECT_FALSE(task.on_skeleton(rest_skeleton(Handedness::Left, 2500)));
  EXPECT_TRUE(capture_->contains(Level::Debug, tactile_point_cloud::kTarget,
                                 "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=2500)"));
  // There are zones on both sides of 2500, so a task that simply took the newest would show
  // pressure 3.0 in place of 2.0.
  for (std::uint64_t t : {1000, 2000, 3000}) ASSERT_TRUE(tactile_zones_cache::on_zones(sn, zones(t)));
  const auto at_2500 = task.on_skeleton(rest_skeleton(Handedness::Left, 2500));
  ASSERT_TRUE(at_2500);
  EXPECT_EQ(at_2500->header.timestamp_us, 2500u);
  EXPECT_EQ(point(*at_2500, 0)[3], 2.0f);
  EXPECT_TRUE(capture_->contains(Level::Trace, tactile_point_cloud::kTarget,
                                 "tactile_point_cloud timing: skeleton_ts=2500 zones_ts=2000 output_ts=2500 "
                                 "zones_lag_us=500 frame_id=l_wrist"));
  // A skeleton stamped 0 cannot be paired by time. It takes the newest zones, and the output
  // borrows their timestamp, 3000.
  const auto at_0 = task.on_skeleton(rest_skeleton(Handedness::Left, 0));
  ASSERT_TRUE(at_0);
  EXPECT_EQ(at_0->header.timestamp_us, 3000u);
  EXPECT_EQ(point(*at_0, 0)[3], 3.0f);
  EXPECT_TRUE(capture_->contains(Level::Trace, tactile_point_cloud::kTarget,
                                 "tactile_point_cloud timing: skeleton_ts=0 zones_ts=3000 output_ts=3000 "
                                 "zones_lag_us=0 frame_id=l_wrist"));

  // Refused for its 20 joints alone: the zones that served the same timestamp above are still in
  // the history.
  EXPECT_FALSE(task.on_skeleton(rest_skeleton(Handedness::Left, 2500, 20)));
  EXPECT_TRUE(capture_->contains(Level::Warn, tactile_point_cloud::kTarget,
                                 "tactile_point_cloud: skeleton joint count 20 < 21"));
}

TEST_F(TactileTopics, ATaxelOutsideTheMeshIsPutAtTheOrigin) {
  const std::string sn = serial("TAC-CLOUD-3");
  ASSERT_TRUE(tactile_zones_cache::on_zones(sn, zones(1000)));
  // The first array holds vertices and the second zones. Taxel 0 is ordinary, taxel 1 names a
  // vertex beyond the mesh and taxel 2 a zone beyond the six.
  const auto map = algorithms::tactile_point_cloud::TaxelMap{{490, 3000, 12}, {0, 2, 9}, {1, 7, 500}};
  tactile_point_cloud::PointCloudTask task(sn, Handedness::Right, map);
  const auto cloud = task.on_skeleton(rest_skeleton(Handedness::Right, 1000));
  ASSERT_TRUE(cloud);
  // Bad entries keep their place: three taxels still make 3 * 16 = 48 bytes, so later points keep
  // their number.
  ASSERT_EQ(cloud->data.size(), 48u);
  EXPECT_TRUE(capture_->contains(Level::Warn, "kivo_sdk::algorithms::tactile_point_cloud",
                                 "taxel 1: vertex index 3000 out of bounds, using origin"));
  // Only the position is lost. The pressure is looked up separately and is still the 1.0 of its
  // zone.
  EXPECT_EQ(point(*cloud, 1), (std::array<float, 4>{0, 0, 0, 1.0f}));
  EXPECT_EQ(point(*cloud, 2)[3], 0.0f);  // zone 9 does not exist
}

SharedBytes bytes(const schemas::TactileFrame& f) {
  return std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(f));
}

TEST_F(TactileTopics, ResidualTaskWorksOnTheNewestFrameAndClearsItsCacheEntryAtTheEnd) {
  const std::string sn = serial("TAC-LOOP-1");
  // The statistics are the process's: a repeated run counts from its own start.
  const std::uint64_t lagged_before = stream_stats::stream_stats_for(sn, "tactile_residual")->lagged();
  put_angles(sn, 5000);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "tactile-topics", .worker_threads = 2}).value();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  // Sent before the handler exists and fewer than the 16 the channel holds, so the channel itself
  // drops nothing and the skipping below is the handler's own.
  for (std::uint64_t t = 1; t <= 5; ++t) ASSERT_TRUE(in_tx.send(bytes(tactile(1000 * t))).ok());
  auto out = tactile_residual::create(std::move(in_rx), bound(sn), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  auto rx = std::move(out).value();
  std::optional<schemas::TactileResidual> first;
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (got.ok()) first = kivo_core::codec::decode_postcard<schemas::TactileResidual>(*got.value()).value();
    return first.has_value();
  }));
  // The handler goes straight to the newest frame of the backlog and counts the four it passed
  // over as lagged.
  EXPECT_EQ(first->header.timestamp_us, 5000u);
  EXPECT_EQ(stream_stats::stream_stats_for(sn, "tactile_residual")->lagged() - lagged_before, 4u);
  ASSERT_NE(tactile_residual_cache().get(sn), nullptr);
  // A message that does not decode is logged and skipped. The source-closed line checked at the
  // end shows that the loop was still running after it.
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff})).ok());
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return 0 < capture_->count_containing(Level::Warn, tactile_residual::kTarget,
                                          "tactile_residual: failed to deserialize TactileFrame");
  }));
  { auto closed = std::move(in_tx); }
  // The sender died with the braces above, which closes the channel. `rx` is still held, so it is
  // the end of the input, and not a lack of receivers, that stops the task.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return tactile_residual_cache().get(sn) == nullptr; }));
  EXPECT_TRUE(capture_->contains(Level::Debug, tactile_residual::kTarget, "tactile_residual handler: source closed"));
}

// The glove's rows through the hub, with each handler call noted.
TEST_F(TactileTopics, BinaryResolvesItsDependenciesDepthFirstAndReleasesThemAll) {
  kivo_sdk::testing::ScriptedIk ik;
  const std::string sn = serial("TACHUB1");
  auto calls = std::make_shared<std::vector<std::string>>();
  const resource_table::VirtualTable glove = virtual_resource_specs(device_class::kGlove);
  // A copy, because the handlers are replaced below and the regular table has to stay as it is for
  // other tests.
  auto rows = std::make_shared<std::vector<resource_table::VirtualResourceSpec>>(glove.begin(), glove.end());
  for (resource_table::VirtualResourceSpec& row : *rows) {
    if (!row.handler) continue;
    // The captures are evaluated before the assignment, so `inner` is the original handler and the
    // wrapper does not call itself. The path is noted before the call, which records the order of
    // creation, not of output.
    row.handler = [calls, path = row.path, inner = row.handler](auto&&... args) {
      calls->push_back(path);
      return inner(std::forward<decltype(args)>(args)...);
    };
  }
  // Holding `rows` by shared pointer keeps the copied rows alive for as long as the hub keeps this
  // function.
  auto tables = [rows](std::uint8_t cls) -> resource_table::VirtualTable {
    return cls == device_class::kGlove ? resource_table::VirtualTable(*rows) : virtual_resource_specs(cls);
  };
  auto hub = hub::Hub::create(tables);
  auto backend = std::make_shared<kivo_sdk::testing::StreamBackend>();
  using kivo_core::access::kGet;
  using kivo_core::access::kSubscribe;
  backend->set_value("hand_side", kivo_core::codec::encode_postcard(std::string("right")));
  backend->set_value("emf_calib_data", kivo_core::codec::encode_postcard(emf_test::emf_calibration(5)));
  auto client = kivo_sdk::testing::stream_client(
      backend,
      {kivo_sdk::testing::entry("emf_raw_data", kSubscribe), kivo_sdk::testing::entry("tactile", kSubscribe),
       kivo_sdk::testing::entry("emf_calib_data", kGet), kivo_sdk::testing::entry("hand_side", kGet)},
      sn);
  hub->register_device(sn, device_class::kGlove, bound(sn));
  hub->set_device(sn, client);
  hub->set_real_topics(sn, {"emf_raw_data", "tactile"});
  // Topics are the two entries that can be subscribed to; resources add the two that can only be
  // read with a get.
  hub->set_real_resources(sn, {"emf_raw_data", "tactile", "emf_calib_data", "hand_side"});

  auto sub = hub->subscribe_virtual_untyped(sn, "tactile_binary", client);
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  EXPECT_EQ(*calls, (std::vector<std::string>{"emf_poses", "hand_joint_angles", "tactile_residual", "tactile_binary"}));
  for (const char* path : {"emf_poses", "hand_joint_angles", "tactile_residual", "tactile_binary"}) {
    // Each row has one reference, including the three that the test did not ask for: they are held
    // on behalf of the requested topic.
    EXPECT_EQ(hub->virtual_ref_count(sn, path), 1u) << path;
  }
  hub->release(sn, "tactile_binary", sub->kind);
  for (const char* path : {"emf_poses", "hand_joint_angles", "tactile_residual", "tactile_binary"}) {
    // No value, as opposed to a count of 0, means that the hub no longer has an entry for the row.
    // Releasing the one subscription has taken the whole chain with it.
    EXPECT_EQ(hub->virtual_ref_count(sn, path), std::nullopt) << path;
  }
}

}  // namespace tactile_topics_test
}  // namespace kivo_sdk::devices::kivo_glove::handlers
