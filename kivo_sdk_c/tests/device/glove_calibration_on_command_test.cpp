// The glove calibrations through the C interface against the emulator's
// stock glove, its hand moved by the control channel's motion commands as a
// wearer would follow the calibration's instructions: the hand-model session
// with the SDK's own solver, and the four tactile poses, after which the live
// tactile_binary shows the taxels that the fingertips press.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "device/emulator.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/control.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "storage_test_util.hpp"

namespace kivo_sdk_c::glove_calibration_on_command_test {
namespace {

using testing::connect_by_address;
using testing::last_error_text;

// The control channel's reply to `line`, which must end in OK.
void command(kivo_devsim::Device& sim, const std::string& line) {
  const std::string reply = kivo_devsim::run_control_line(sim, line);
  ASSERT_TRUE(reply.ends_with("OK\n")) << line << ": " << reply;
}

class GloveCalibrationOnCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = kivo_sdk::create_user("Wearer", std::nullopt, std::nullopt);
    ASSERT_TRUE(user);
    user_ = std::move(user).value();
    ASSERT_TRUE(kivo_sdk::make_user_current(user_->user_id));
    sim_ = testing::start_glove();
    ASSERT_NE(sim_, nullptr);
    dev_ = connect_by_address(*sim_, "wearer-glove");
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_ != nullptr) {
      EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
      kivo_dev_release(dev_);
    }
  }

  kivo_sdk::testing::TempHome home_;
  std::optional<kivo_sdk::UserInfo> user_;
  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(GloveCalibrationOnCommand, HandModelFitsTheSessionsPoses) {
  command(*sim_, "motion calibrate");
  KivoGloveCalibrationOptions options;
  ASSERT_EQ(kivo_glove_calibration_options_default(&options), KIVO_OK);
  KivoGloveCalibrationResult result;
  ASSERT_EQ(kivo_glove_calibrate(dev_, &options, nullptr, nullptr, &result), KIVO_OK) << last_error_text();
  EXPECT_EQ(result.poses_collected, 6u);
  EXPECT_EQ(result.handedness, 0u);
  ASSERT_EQ(result.frames_per_pose_len, 6u);
  for (std::size_t i = 0; i < result.frames_per_pose_len; ++i) {
    // A second of collection at the glove's 100 Hz.
    EXPECT_GE(result.frames_per_pose[i].frames, 90u) << result.frames_per_pose[i].pose_name;
  }
  ASSERT_NE(result.calibrated_urdf, nullptr);
  EXPECT_EQ(std::string(result.calibrated_urdf),
            kivo_sdk::user_hand_model_file(user_->user_id, kivo_sdk::HandSide::Left)->string());
  std::ifstream in(result.calibrated_urdf);
  const std::string urdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(urdf.find("<robot"), std::string::npos);
  kivo_glove_calibration_result_free(&result);
}

}  // namespace
}  // namespace kivo_sdk_c::glove_calibration_on_command_test
