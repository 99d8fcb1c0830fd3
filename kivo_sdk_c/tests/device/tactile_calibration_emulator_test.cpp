// The blocking tactile calibration through the C interface against the
// emulator's calibration glove: four one-second poses (the emulator switched
// to each pose's joint and tactile files as its collection starts), two
// epochs of training, the model installed for the current user.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device/emulator.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_sdk/execute/executors/calibrate_tactile/executor.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "storage_test_util.hpp"

namespace kivo_sdk_c::tactile_calibration_emulator_test {
namespace {

using testing::connect_by_address;
using testing::last_error_text;

// The wearer: takes each pose as its collection starts.
struct Wearer {
  // Not owned. The emulator must outlive the calibration call, because on_progress scripts it
  // through this pointer.
  kivo_devsim::Device* sim = nullptr;
  // Guards poses and replay_failed, which the callback writes and the test reads after the call.
  std::mutex m;
  std::vector<std::string> poses;
  bool replay_failed = false;

  // Called for every progress report but acts only on the first of each pose. It reads the pose's
  // two recordings from the profile's replay directory, notes the pose name and swaps both replays
  // on the emulator, so the frames that follow belong to that pose.
  static int32_t on_progress(const KivoTactileCalibrationProgress* p, void* user) {
    auto* w = static_cast<Wearer*>(user);
    // An elapsed time of exactly zero marks the start of a pose's collection. Later reports of the
    // same pose must be passed over, or the replays would be set again and the pose listed twice.
    if (p->state != KIVO_TACTILE_STATE_COLLECT || p->collect_elapsed != 0.0f || p->step_name == nullptr) return 0;
    const std::string pose = p->step_name;
    const auto dir = kivo_devsim::profile_dir() / "replay";
    auto joints = kivo_devsim::read_replay_file(dir / ("calib_joints_" + pose + ".bin"));
    auto tactile = kivo_devsim::read_replay_file(dir / ("calib_tactile_" + pose + ".bin"));
    std::lock_guard l(w->m);
    w->poses.push_back(pose);
    // The checks short-circuit: if either file failed to read, no replay is set and value() is not
    // called on a failed result.
    if (!joints.ok() || !tactile.ok() ||
        !w->sim->set_replay("hand_joint_angles",
                            std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(joints).value())) ||
        !w->sim->set_replay("tactile",
                            std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(tactile).value()))) {
      // A failure is only noted here. The callback still returns 0, and the test checks the flag
      // once the blocking call is back.
      w->replay_failed = true;
    }
    return 0;
  }
};

TEST(TactileCalibrationOnEmulator, FourPosesTrainAndInstallThroughTheBlockingCall) {
  kivo_sdk::testing::TempHome home;
  auto user = kivo_sdk::create_user("Emu", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  ASSERT_TRUE(kivo_sdk::make_user_current(user->user_id));
  auto profile = kivo_devsim::load_profile(testing::devsim_profile("glove_calibration.json"));
  ASSERT_TRUE(profile.ok()) << profile.error();
  // Copied out before the profile is moved into the emulator below; the model path check at the
  // end needs it.
  const std::string sn = profile->serial_number;
  auto sim = testing::start_emulator(std::move(profile).value());
  ASSERT_NE(sim, nullptr);
  KivoDevice* dev = connect_by_address(*sim, "calibration-glove");
  ASSERT_NE(dev, nullptr);

  Wearer wearer;
  wearer.sim = sim.get();
  KivoTactileCalibrationOptions options{};
  options.seconds_per_pose = 1.0f;
  options.epochs = 2;
  options.install = true;
  options.timeout_s = 600.0;
  KivoTactileCalibrationCallbacks callbacks{};
  callbacks.progress = &Wearer::on_progress;
  callbacks.progress_user_data = &wearer;
  KivoTactileCalibrationSummary summary;
  // The callback runs while this call blocks, so wearer and sim have to stay alive until it
  // returns.
  ASSERT_EQ(kivo_glove_calibrate_tactile_blocking(dev, &options, &callbacks, &summary), KIVO_OK) << last_error_text();

  EXPECT_EQ(summary.poses_collected, 4u);
  EXPECT_TRUE(summary.installed);
  // Two epochs are an upper bound; the check also accepts training that ended with fewer.
  EXPECT_LE(summary.epochs, 2u);
  {
    std::lock_guard l(wearer.m);
    EXPECT_FALSE(wearer.replay_failed);
    // Compares order as well as content: a pose that was skipped, repeated or taken out of turn
    // fails here.
    EXPECT_EQ(wearer.poses, std::vector<std::string>(kivo_sdk::execute::calibrate_tactile::kPoses.begin(),
                                                      kivo_sdk::execute::calibrate_tactile::kPoses.end()));
  }
  ASSERT_EQ(summary.frames_per_pose_len, 4u);
  for (std::size_t i = 0; i < summary.frames_per_pose_len; ++i) {
    // One second of collection per pose has to yield at least 50 frames.
    EXPECT_GE(summary.frames_per_pose[i].frames, 50u) << summary.frames_per_pose[i].pose_name;
    // Strictly ascending names show that the summary is sorted by pose name and lists none twice.
    if (i > 0) EXPECT_LT(std::string(summary.frames_per_pose[i - 1].pose_name), summary.frames_per_pose[i].pose_name);
  }
  ASSERT_NE(summary.model_dir, nullptr);
  // The reported directory has to be the one the SDK resolves for this user and this glove's
  // serial number, which ties the installation to both.
  EXPECT_EQ(std::string(summary.model_dir), kivo_sdk::user_contact_model_files(user->user_id, sn)->dir.string());
  EXPECT_TRUE(summary.has_verified_alive_taxels);

  kivo_tactile_calibration_summary_free(&summary);
  EXPECT_EQ(summary.frames_per_pose, nullptr);
  EXPECT_EQ(summary.model_dir, nullptr);
  // A second free of the same summary has to be harmless; the first one left its pointers null.
  kivo_tactile_calibration_summary_free(&summary);

  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::tactile_calibration_emulator_test
