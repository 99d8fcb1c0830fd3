// A whole calibrate run against the device emulator's glove profile, with an
// emf_poses stream replaying a six-pose session (2.5 s holds, moves between)
// at 100 Hz over loopback, the system clock and a scripted solver.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using namespace std::chrono_literals;

// Replaces the fit with bookkeeping: it counts the frames handed over, keeps the mirror flag and
// returns a fixed URDF, so the outcome depends on collection and publication alone. The members
// are mutable because calibrate is const, and atomic because the solver may run on a runtime
// worker while the test thread reads them later.
class UrdfSolver final : public HandModelSolver {
 public:
  std::vector<std::string> required_poses() const override { return kivo_caliber::required_poses(); }
  kivo::Result<CalibrationResult, CaliberError> calibrate(CalibrationPoseMap poses, bool mirror_y,
                                                          bool) const override {
    frames = 0;
    for (const auto& [name, list] : poses) frames += list.size();
    mirrored = mirror_y;
    CalibrationResult r;
    r.urdf_wrist_base = "<robot name=\"emulated\"/>";
    return r;
  }
  mutable std::atomic<std::size_t> frames{0};
  mutable std::atomic<bool> mirrored{false};
};

// The session the stream replays: each pose held 2.5 s, the later ones after
// 0.3 s of moving.
std::shared_ptr<const kivo_devsim::ReplayPayloads> session(bool right) {
  auto out = std::make_shared<kivo_devsim::ReplayPayloads>();
  const std::vector<std::string> order{"pinch_index", "pinch_middle",        "pinch_ring",
                                       "pinch_pinky", "four_finger_bend_90", "flat_open"};
  // At 100 Hz, 250 frames make the 2.5 s hold and 30 frames the 0.3 s move. The whole session is 6
  // * 250 + 5 * 30 = 1650 frames, or 16.5 s.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto still = testing::pose_frame(order[i], {.right = right});
    if (i > 0) {
      for (std::size_t k = 0; k < 30; ++k)
        out->push_back(kivo_core::codec::encode_postcard(testing::moving_frame(still, k)));
    }
    for (int k = 0; k < 250; ++k) out->push_back(kivo_core::codec::encode_postcard(still));
  }
  return out;
}

kivo_devsim::Profile glove_profile(const std::string& sn, bool right) {
  auto loaded = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(loaded.ok());
  auto p = std::move(loaded).value();
  p.serial_number = sn;
  // Overwrites the value of a hand_side resource already in the loaded profile; a profile without
  // one would pass through unchanged.
  for (auto& r : p.resources) {
    if (r.path == "hand_side") r.value = kivo_core::codec::encode_postcard(std::string(right ? "right" : "left"));
  }
  kivo_devsim::ResourceSpec emf;
  emf.path = "emf_poses";
  emf.access = 4;
  emf.schema_id = 0x8001;
  // Must agree with the frame counts in session(): another rate would stretch or shrink the holds.
  emf.stream.rate_hz = 100;
  emf.stream.payload_size = 0;
  emf.stream.pattern = kivo_devsim::Pattern::Replay;
  emf.stream.replay_file = "emf_poses.bin";
  emf.stream.replay = session(right);
  p.resources.push_back(std::move(emf));
  return p;
}

class CalibrateEmulatorTest : public ::testing::TestWithParam<bool> {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the background tasks are stopped
  // while the temporary home still exists. The test sets sn_ before it connects anything, so the
  // name is right even after an early failure.
  void TearDown() override { device::stop_device_background_tasks(sn_); }

  kivo_sdk::testing::TempHome home_;
  std::string sn_;
};

TEST_P(CalibrateEmulatorTest, ASixPoseSessionCalibrates) {
  const bool right = GetParam();
  sn_ = right ? "GLVCALIBRIGHT01" : "GLVCALIBLEFT001";
  // The run needs a created user made current beforehand, since calibrate refuses the default user
  // and stores its result per user.
  auto user = users::create_user("Emu", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  ASSERT_TRUE(users::make_user_current(user->user_id));
  auto emu = kivo_sdk::testing::connect_emulated(glove_profile(sn_, right), sn_);
  ASSERT_TRUE(emu);
  auto hub = hub::Hub::create();
  auto glove = device::KivoDevice::create(emu.device, hub);
  // The glove's emf_poses stand on its emf_raw_data stream, whose rate the hub
  // sets for them: held open here as the glove's own emf_poses would hold it.
  auto raw = glove->subscribe_untyped("emf_raw_data");
  ASSERT_TRUE(raw) << raw.error().to_string();

  auto solver = std::make_shared<UrdfSolver>();
  CalibrateServices services;
  services.solver = solver;
  std::vector<std::string> done;
  // The callback holds done by reference, which works because done outlives the run and is read
  // only after block_on has returned.
  auto ctx = device::ExecuteContext::create(glove, "calibrate")
                 .with_progress([&](const execute::feedback::ExecuteFeedback& r) {
                   if (r.get_string("state") == "done") done.push_back(*r.get_string("step_name"));
                 });
  auto rt = kivo::rt::Runtime::multi_thread({.thread_name = "calib-emu", .worker_threads = 2}).value();
  auto result = rt.block_on(make_calibrate_executor(services)(std::move(ctx)));
  // There are two layers: the outer result says whether the task completed, the inner one whether
  // the calibration succeeded.
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(*result) << result->error().to_string();
  const auto summary = nlohmann::json::parse(*(*result)->data());
  EXPECT_EQ(summary["poses_collected"], 6);
  EXPECT_EQ(summary["handedness"], right ? "right" : "left");
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(solver->mirrored.load(), !right);
  // A lower bound of 540 frames, 90 for each pose, because delivery over loopback on the system
  // clock does not give an exact count. The stepped-clock tests of the executor can ask for exact
  // numbers.
  EXPECT_GE(solver->frames.load(), 6u * 90);
  const auto side = right ? home::HandSide::Right : home::HandSide::Left;
  EXPECT_EQ(summary["calibrated_urdf"], home::user_hand_model_file(user->user_id, side)->string());
  EXPECT_TRUE(std::filesystem::exists(*home::user_hand_model_file(user->user_id, side)));
}

// Bool() yields false and true, so the session runs once per hand and the lambda turns the flag
// into the test name suffix.
INSTANTIATE_TEST_SUITE_P(BothHands, CalibrateEmulatorTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Right" : "Left"; });

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
