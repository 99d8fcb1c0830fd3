// The glove calibrations as the emulator tests call them: the hand-model
// calibration with the default options on a left glove, the blocking tactile
// calibration with two epochs and the model installed, its progress callback
// moving the emulated hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/emulator.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::testing {

// kivo_glove_calibrate to success, with what every successful run of the
// left glove reports: six poses, the user's left hand model. The caller
// frees the result.
inline void calibrate_left_hand_model(KivoDevice* dev, const std::string& user_id, KivoGloveCalibrationResult* out) {
  KivoGloveCalibrationOptions options;
  ASSERT_EQ(kivo_glove_calibration_options_default(&options), KIVO_OK);
  ASSERT_EQ(kivo_glove_calibrate(dev, &options, nullptr, nullptr, out), KIVO_OK) << last_error_text();
  EXPECT_EQ(out->poses_collected, 6u);
  EXPECT_EQ(out->handedness, 0u);
  EXPECT_EQ(out->frames_per_pose_len, 6u);
  ASSERT_NE(out->calibrated_urdf, nullptr);
  EXPECT_EQ(std::string(out->calibrated_urdf),
            kivo_sdk::home::user_hand_model_file(user_id, kivo_sdk::home::HandSide::Left)->string());
}

inline int32_t calibrate_tactile(KivoDevice* dev, float seconds_per_pose, double timeout_s,
                                 int32_t (*progress)(const KivoTactileCalibrationProgress*, void*), void* user,
                                 KivoTactileCalibrationSummary* out) {
  KivoTactileCalibrationOptions options{};
  options.seconds_per_pose = seconds_per_pose;
  options.epochs = 2;
  options.install = true;
  options.timeout_s = timeout_s;
  KivoTactileCalibrationCallbacks callbacks{};
  callbacks.progress = progress;
  callbacks.progress_user_data = user;
  return kivo_glove_calibrate_tactile_blocking(dev, &options, &callbacks, out);
}

}  // namespace kivo_sdk_c::testing
