// A whole calibrate_tactile run against the device emulator's calibration
// glove over loopback: four one-second poses (the emulator switched to each
// pose's joint and tactile files as its recording starts), the real
// collection, check, training (two epochs), verification and installation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/executors/calibrate_tactile/executor.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::executors::calibrate_tactile {
namespace {

namespace fs = std::filesystem;

// Runs the real calibration from start to end against an emulated glove and checks both the
// summary and the model on disk. The progress callback plays the wearer: at the start of each pose
// it swaps the emulator's joint and tactile replays for that pose's files. One serial number ties
// the parts together, since the profile, the connection, the model path and the cleanup in
// TearDown all use it. TearDown runs after the test body's locals are gone, and also when an
// assertion ends the body early.
class CalibrateTactileEmulatorTest : public ::testing::Test {
 protected:
  void TearDown() override { device::stop_device_background_tasks(sn_); }
  kivo_sdk::testing::TempHome home_;
  std::string sn_ = "GLVTACTILE0001";
};

TEST_F(CalibrateTactileEmulatorTest, FourPosesTrainAndInstallAModel) {
  auto user = users::create_user("Emu", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  // The installed model is looked up under this user, so the user has to be current before the run
  // starts.
  ASSERT_TRUE(users::make_user_current(user->user_id));
  auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove_calibration.json"));
  ASSERT_TRUE(profile.ok()) << profile.error();
  // The serial number has to be set before the profile is moved into the emulator.
  profile->serial_number = sn_;
  auto emu = kivo_sdk::testing::connect_emulated(std::move(profile).value(), sn_);
  ASSERT_TRUE(emu);
  auto hub = hub::Hub::create();
  auto glove = device::KivoDevice::create(emu.device, hub);

  // The wearer takes each pose as its recording starts.
  std::vector<std::string> switched;
  auto ctx = device::ExecuteContext::create(glove, "calibrate_tactile")
                 .with_param("seconds_per_pose", 1.0f)
                 .with_param("epochs", std::uint32_t{2})
                 .with_progress([&](const execute::feedback::ExecuteFeedback& r) {
                   // The record that opens a pose has no collect_elapsed, while later progress
                   // records carry it. Returning on those keeps the swap to one per pose.
                   if (r.get_string("state") != "collect" || r.get_f32("collect_elapsed")) return;
                   const std::string pose = *r.get_string("step_name");
                   switched.push_back(pose);
                   const auto dir = kivo_devsim::profile_dir() / "replay";
                   auto joints = kivo_devsim::read_replay_file(dir / ("calib_joints_" + pose + ".bin"));
                   auto tactile = kivo_devsim::read_replay_file(dir / ("calib_tactile_" + pose + ".bin"));
                   // A failed assertion leaves only this callback; the run goes on, and the test
                   // is still marked as failed.
                   ASSERT_TRUE(joints.ok() && tactile.ok());
                   ASSERT_TRUE(emu.sim->set_replay(
                       "hand_joint_angles", std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(*joints))));
                   ASSERT_TRUE(emu.sim->set_replay(
                       "tactile", std::make_shared<const kivo_devsim::ReplayPayloads>(std::move(*tactile))));
                 });
  auto rt = kivo::rt::Runtime::multi_thread({.thread_name = "tactile-emu", .worker_threads = 2}).value();
  auto result = rt.block_on(make_executor()(std::move(ctx)));
  // There are two layers: this one says that the task finished, the next one that the calibration
  // succeeded.
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(*result) << result->error().to_string();
  const auto summary = nlohmann::json::parse(*(*result)->data());
  EXPECT_EQ(summary["poses_collected"], 4);
  EXPECT_EQ(summary["installed"], true);
  EXPECT_EQ(summary["epochs"].get<std::uint32_t>() <= 2, true);
  // Equality with kPoses checks the order and also that no pose sent a second opening record.
  EXPECT_EQ(switched, std::vector<std::string>(kPoses.begin(), kPoses.end()));
  for (const auto& [pose, frames] : summary["frames_per_pose"].items()) EXPECT_GE(frames.get<int>(), 50) << pose;
  const fs::path canonical = home::user_contact_model_files(user->user_id, sn_)->dir;
  EXPECT_EQ(summary["model_dir"], canonical.string());
  auto loaded = kivo_tactile_calibrator::load_contact_model_dir(canonical);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The load can succeed with an empty optional, so the presence of a model is a check of its own.
  EXPECT_TRUE(loaded->has_value());
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_tactile
