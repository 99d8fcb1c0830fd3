// The calibration of hands whose proportions are not the template's: every
// finger (the thumb too) scaled on its own, up to 12% off. The recovered
// bones are compared with the recorded hand's and reported beside the grade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_core/number_text.hpp"
#include "kivo_testing/caliber/caliber_test_frames.hpp"
#include "kivo_testing/caliber/fit_fixtures.hpp"

namespace kivo_caliber {
namespace {

// A hand off the template's proportions, long fingers (up to 12%) with a
// short thumb (12%), through the whole calibration: a second or two
// optimised, about ten under AddressSanitizer.
TEST(OffTemplateFit, RecoversTheBonesBesideItsGrade) {
  const testing::SyntheticSet set = testing::synthetic_set(testing::off_template_truth(testing::kOffTemplateHand));
  testing::FrameOptions options;
  options.frames = 3;
  ::testing::internal::CaptureStderr();
  const auto result = calibrate_hand_model(testing::synthetic_frames(set, options), false, false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().debug_string() << log;
  const std::vector<double> fitted = testing::urdf_bones(result->urdf_tx_base);
  const std::vector<double> truth = testing::urdf_bones(*generate_calibrated_urdf(set.truth));
  ASSERT_EQ(fitted.size(), truth.size());
  double worst_mm = 0, worst_thumb_mm = 0;
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const double err = 1000 * std::abs(fitted[i] - truth[i]);
    worst_mm = std::max(worst_mm, err);
    if (i < 3) worst_thumb_mm = std::max(worst_thumb_mm, err);
  }
  std::printf("grade %s (score %.3f, coil rms %.3f mm), bones off by up to %.2f mm (thumb %.2f mm)\n",
              result->quality.quality_grade.c_str(), result->quality.quality_score, result->quality.position_rms_mm,
              worst_mm, worst_thumb_mm);
  RecordProperty("worst_bone_error_mm", kivo_core::sci_number(worst_mm, 2));
  RecordProperty("worst_thumb_bone_error_mm", kivo_core::sci_number(worst_thumb_mm, 2));
  RecordProperty("grade", result->quality.quality_grade);
  // The fit ends at its cost's minimum; what is left comes from the
  // skeleton prior, which holds the proportions towards the template.
  EXPECT_EQ(result->quality.quality_grade, "A");
  EXPECT_LT(worst_mm, 1.5);
  EXPECT_LT(worst_thumb_mm, 1.0);
}

}  // namespace
}  // namespace kivo_caliber
