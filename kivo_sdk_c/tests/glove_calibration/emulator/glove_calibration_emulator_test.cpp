// The glove calibrations through the C interface against the emulator's
// calibration glove. The hand-model calibration: its emf_poses stream
// replaying a six-pose session, the calibrate executor with a scripted
// solver. The blocking tactile calibration: four one-second poses (the
// emulator switched to each pose's joint and tactile files as its collection
// starts), two epochs of training, the model installed for the current user.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/calibration_calls.hpp"
#include "device/emulator.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/executors/calibrate_tactile/executor.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/instrumented.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk_c::glove_calibration_emulator_test {
namespace {

using testing::connect_by_address;
using testing::last_error_text;

// The wearer: takes each pose as its collection starts.
struct Wearer {
  kivo_devsim::Device* sim = nullptr;
  std::mutex m;
  std::vector<std::string> poses;
  bool replay_failed = false;

  static int32_t on_progress(const KivoTactileCalibrationProgress* p, void* user) {
    auto* w = static_cast<Wearer*>(user);
    if (p->state != KIVO_TACTILE_STATE_COLLECT || p->collect_elapsed != 0.0f || p->step_name == nullptr) return 0;
    const std::string pose = p->step_name;
    const auto dir = kivo_devsim::profile_dir() / "replay";
    auto joints = kivo_devsim::read_replay_file(dir / ("calib_joints_" + pose + ".bin"));
    auto tactile = kivo_devsim::read_replay_file(dir / ("calib_tactile_" + pose + ".bin"));
    std::lock_guard l(w->m);
    w->poses.push_back(pose);
    if (!joints.ok() || !tactile.ok() ||
        !w->sim->set_replay("hand_joint_angles",
                            std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(joints).value())) ||
        !w->sim->set_replay("tactile",
                            std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(tactile).value()))) {
      w->replay_failed = true;
    }
    return 0;
  }
};

namespace calibrate = kivo_sdk::executors::calibrate;

// A solver that stores a fixed model and counts what it was given.
class ScriptedSolver final : public calibrate::HandModelSolver {
 public:
  std::vector<std::string> required_poses() const override { return kivo_caliber::required_poses(); }
  kivo::Result<calibrate::CalibrationResult, calibrate::CaliberError> calibrate(calibrate::CalibrationPoseMap poses,
                                                                                bool, bool) const override {
    for (const auto& [name, list] : poses) frames += list.size();
    calibrate::CalibrationResult r;
    r.urdf_wrist_base = "<robot name=\"emulated\"/>";
    return r;
  }
  mutable std::atomic<std::size_t> frames{0};
};

// The left hand holding each of the six poses for 2.5 s, 0.3 s of moving
// before each but the first, at the stream's 100 Hz.
kivo_devsim::ReplayPayloads six_pose_session() {
  namespace t = calibrate::testing;
  kivo_devsim::ReplayPayloads out;
  const std::vector<std::string> order{"pinch_index", "pinch_middle",        "pinch_ring",
                                       "pinch_pinky", "four_finger_bend_90", "flat_open"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto still = t::pose_frame(order[i], {.right = false});
    if (i > 0) {
      for (std::size_t k = 0; k < 30; ++k) out.push_back(kivo_core::codec::encode_postcard(t::moving_frame(still, k)));
    }
    for (int k = 0; k < 250; ++k) out.push_back(kivo_core::codec::encode_postcard(still));
  }
  return out;
}

using kivo_testing::kInstrumented;

// true: the scripted solver; false: the SDK's own, the calibration fit.
class GloveCalibrationOnEmulator : public ::testing::TestWithParam<bool> {};

TEST_P(GloveCalibrationOnEmulator, SixPosesCalibrateThroughTheBlockingCall) {
  const bool scripted = GetParam();
  // Instrumented, the fit over the streamed poses takes minutes; the solver's own tests run it there.
  if (!scripted && kInstrumented) GTEST_SKIP() << "the calibration fit runs in the optimised build";
  kivo_sdk::testing::TempHome home;
  auto user = kivo_sdk::users::create_user("Emu", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  ASSERT_TRUE(kivo_sdk::users::make_user_current(user->user_id));
  auto solver = std::make_shared<ScriptedSolver>();
  calibrate::CalibrateServices services;
  services.solver = solver;
  auto profile = kivo_devsim::load_profile(testing::devsim_profile("glove_calibration.json"));
  ASSERT_TRUE(profile.ok()) << profile.error();
  for (auto& r : profile->resources) {
    if (r.path == "emf_poses")
      r.stream.replay = std::make_shared<const kivo_devsim::ReplayPayloads>(six_pose_session());
  }
  auto sim = testing::start_emulator(std::move(profile).value());
  ASSERT_NE(sim, nullptr);
  KivoDevice* dev = connect_by_address(*sim, "calibration-glove");
  ASSERT_NE(dev, nullptr);
  // After the connection: the SDK registers its own executors as it starts.
  std::optional<kivo_sdk::device::OperationExecutor> previous;
  if (scripted) {
    auto replaced =
        kivo_sdk::device::register_operation_executor("calibrate", calibrate::make_calibrate_executor(services));
    ASSERT_TRUE(replaced.ok());
    previous = std::move(replaced).value();
  }

  // The glove's emf_poses rate is the rate of its emf_raw_data stream, which
  // the calibration forces to full rate: nothing here holds that stream open.
  KivoGloveCalibrationResult result;
  ASSERT_NO_FATAL_FAILURE(testing::calibrate_left_hand_model(dev, user->user_id, &result));
  if (scripted) {
    EXPECT_GE(solver->frames.load(), 6u * 90);
  }
  if (!scripted) {
    std::ifstream in(result.calibrated_urdf);
    const std::string urdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(urdf.find("<robot"), std::string::npos);
    EXPECT_NE(urdf.find("left"), std::string::npos);
  }
  ASSERT_NE(result.sdk_user.user_id, nullptr);
  EXPECT_EQ(std::string(result.sdk_user.user_id), user->user_id);
  kivo_glove_calibration_result_free(&result);
  kivo_glove_calibration_result_free(&result);

  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
  if (previous) (void)kivo_sdk::device::register_operation_executor("calibrate", std::move(*previous));
}

INSTANTIATE_TEST_SUITE_P(Solvers, GloveCalibrationOnEmulator, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Scripted" : "Fit"; });

TEST(TactileCalibrationOnEmulator, FourPosesTrainAndInstallThroughTheBlockingCall) {
  kivo_sdk::testing::TempHome home;
  auto user = kivo_sdk::users::create_user("Emu", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  ASSERT_TRUE(kivo_sdk::users::make_user_current(user->user_id));
  auto profile = kivo_devsim::load_profile(testing::devsim_profile("glove_calibration.json"));
  ASSERT_TRUE(profile.ok()) << profile.error();
  const std::string sn = profile->serial_number;
  auto sim = testing::start_emulator(std::move(profile).value());
  ASSERT_NE(sim, nullptr);
  KivoDevice* dev = connect_by_address(*sim, "calibration-glove");
  ASSERT_NE(dev, nullptr);

  Wearer wearer;
  wearer.sim = sim.get();
  KivoTactileCalibrationSummary summary;
  ASSERT_EQ(testing::calibrate_tactile(dev, 1.0f, 600.0, &Wearer::on_progress, &wearer, &summary), KIVO_OK)
      << last_error_text();

  EXPECT_EQ(summary.poses_collected, 4u);
  EXPECT_TRUE(summary.installed);
  EXPECT_LE(summary.epochs, 2u);
  {
    std::lock_guard l(wearer.m);
    EXPECT_FALSE(wearer.replay_failed);
    EXPECT_EQ(wearer.poses, std::vector<std::string>(kivo_sdk::executors::calibrate_tactile::kPoses.begin(),
                                                     kivo_sdk::executors::calibrate_tactile::kPoses.end()));
  }
  ASSERT_EQ(summary.frames_per_pose_len, 4u);
  for (std::size_t i = 0; i < summary.frames_per_pose_len; ++i) {
    EXPECT_GE(summary.frames_per_pose[i].frames, 50u) << summary.frames_per_pose[i].pose_name;
    if (i > 0) {
      EXPECT_LT(std::string(summary.frames_per_pose[i - 1].pose_name), summary.frames_per_pose[i].pose_name);
    }
  }
  ASSERT_NE(summary.model_dir, nullptr);
  EXPECT_EQ(std::string(summary.model_dir), kivo_sdk::home::user_contact_model_files(user->user_id, sn)->dir.string());
  EXPECT_TRUE(summary.has_verified_alive_taxels);

  kivo_tactile_calibration_summary_free(&summary);
  EXPECT_EQ(summary.frames_per_pose, nullptr);
  EXPECT_EQ(summary.model_dir, nullptr);
  kivo_tactile_calibration_summary_free(&summary);

  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::glove_calibration_emulator_test
