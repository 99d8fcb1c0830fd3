// The glove calibrations through the C interface against the emulator's
// stock glove, its hand moved by the control channel's motion commands as a
// wearer would follow the calibration's instructions: the hand-model session
// with the SDK's own solver, and the four tactile poses, after which the live
// tactile_binary shows the taxels that the fingertips press.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/calibration_calls.hpp"
#include "device/emulator.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/control.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/storage_test_util.hpp"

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
    auto user = kivo_sdk::users::create_user("Wearer", std::nullopt, std::nullopt);
    ASSERT_TRUE(user);
    user_ = std::move(user).value();
    ASSERT_TRUE(kivo_sdk::users::make_user_current(user_->user_id));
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
  std::optional<kivo_sdk::users::UserInfo> user_;
  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(GloveCalibrationOnCommand, HandModelFitsTheSessionsPoses) {
  command(*sim_, "motion calibrate");
  KivoGloveCalibrationResult result;
  ASSERT_NO_FATAL_FAILURE(testing::calibrate_left_hand_model(dev_, user_->user_id, &result));
  for (std::size_t i = 0; i < result.frames_per_pose_len; ++i) {
    // A second of collection at the glove's 100 Hz.
    EXPECT_GE(result.frames_per_pose[i].frames, 90u) << result.frames_per_pose[i].pose_name;
  }
  std::ifstream in(result.calibrated_urdf);
  const std::string urdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(urdf.find("<robot"), std::string::npos);
  kivo_glove_calibration_result_free(&result);
}

// The wearer: takes each tactile pose as its collection starts.
struct TactileWearer {
  kivo_devsim::Device* sim = nullptr;
  std::mutex m;
  std::vector<std::string> poses;
  std::vector<std::string> refused;

  static int32_t on_progress(const KivoTactileCalibrationProgress* p, void* user) {
    auto* w = static_cast<TactileWearer*>(user);
    if (p->state != KIVO_TACTILE_STATE_COLLECT || p->collect_elapsed != 0.0f || p->step_name == nullptr) return 0;
    const std::string line = std::string("motion tactile ") + p->step_name;
    const std::string reply = kivo_devsim::run_control_line(*w->sim, line);
    std::lock_guard l(w->m);
    w->poses.push_back(p->step_name);
    if (!reply.ends_with("OK\n")) w->refused.push_back(line + ": " + reply);
    return 0;
  }
};

// The contact that the live tactile_binary reports: frames, and for each
// the taxels in contact.
struct Contacts {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::vector<std::size_t>> frames;
  std::size_t undecoded = 0;

  static void on_message(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t, std::uint64_t,
                         void* user) {
    if (status != 0) return;
    auto* c = static_cast<Contacts*>(user);
    auto frame = kivo_core::codec::decode_postcard<kivo_core::schemas::TactileBinary>(std::span(data, len));
    std::lock_guard l(c->m);
    if (!frame) {
      ++c->undecoded;
      return;
    }
    std::vector<std::size_t> on;
    for (std::size_t k = 0; k < frame->data.size(); ++k) {
      if (frame->data[k] == 1.0f) on.push_back(k);
    }
    c->frames.push_back(std::move(on));
    c->changed.notify_all();
  }
};

// Taxel k lies in a fingertip's patch of the emulated glove: four rows of
// five taxels at the far edge, one patch per finger.
bool in_fingertip_patch(std::size_t k) {
  const std::size_t row = k / 31, col = k % 31;
  return row < 4 && col >= 1 && col < 30 && (col - 1) % 6 < 5;
}

TEST_F(GloveCalibrationOnCommand, TactileModelFindsThePressedTaxels) {
  TactileWearer wearer;
  wearer.sim = sim_.get();
  KivoTactileCalibrationSummary summary;
  ASSERT_EQ(testing::calibrate_tactile(dev_, 1.5f, 300.0, &TactileWearer::on_progress, &wearer, &summary), KIVO_OK)
      << last_error_text();
  EXPECT_EQ(summary.poses_collected, 4u);
  EXPECT_TRUE(summary.installed);
  kivo_tactile_calibration_summary_free(&summary);
  {
    std::lock_guard l(wearer.m);
    EXPECT_EQ(wearer.poses.size(), 4u);
    EXPECT_TRUE(wearer.refused.empty()) << wearer.refused.front();
  }

  // The hand moves again: the fist and the pinches press fingertips.
  command(*sim_, "motion hand");
  Contacts contacts;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile_binary", &Contacts::on_message, &contacts, &sub), KIVO_OK)
      << last_error_text();
  {
    std::unique_lock l(contacts.m);
    // A loop of the motion is under five seconds: the fist comes within it.
    const bool pressed = contacts.changed.wait_for(l, std::chrono::seconds(30), [&] {
      return std::any_of(contacts.frames.begin(), contacts.frames.end(), [](const auto& f) { return !f.empty(); });
    });
    EXPECT_TRUE(pressed) << contacts.frames.size() << " frames without contact";
  }
  kivo_sub_close(sub);
  std::lock_guard l(contacts.m);
  EXPECT_EQ(contacts.undecoded, 0u);
  std::size_t pressed_frames = 0;
  for (const auto& frame : contacts.frames) {
    pressed_frames += !frame.empty();
    for (std::size_t k : frame) EXPECT_TRUE(in_fingertip_patch(k)) << "taxel " << k << " in contact";
  }
  // Between the presses the hand rests: frames without contact come too.
  EXPECT_LT(pressed_frames, contacts.frames.size());
}

}  // namespace
}  // namespace kivo_sdk_c::glove_calibration_on_command_test
