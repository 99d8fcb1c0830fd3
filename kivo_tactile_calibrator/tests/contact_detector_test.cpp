/*
 * Feeds score frames to the contact detector and checks the per-taxel output. A taxel is reported
 * as 1 when its score exceeds its threshold, enough of its neighbourhood does too, and this has
 * lasted two consecutive frames. The detector keeps the streaks between step() calls, so the order
 * and number of calls matter, and the tests usually step twice before expecting contact.
 */
#include "kivo_tactile_calibrator/contact_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo_tactile_calibrator {
namespace {

constexpr std::size_t kGridCols = 31;

// Replaces the thresholds alone. The remaining parameters keep their fail-closed values, with
// which the detector still reports contact.
ContactNpzParams thresholds(float z) {
  ContactNpzParams p = ContactNpzParams::fail_closed();
  p.z_threshold.assign(kModelTaxels, z);
  return p;
}

std::vector<float> frame_with(std::initializer_list<std::pair<std::size_t, std::size_t>> cells, float score) {
  std::vector<float> s(kModelTaxels, 0.0f);
  // Row-major index into the frame. There is no range check, so cells must lie within the grid: 31
  // columns and, for 744 taxels, 24 rows.
  for (auto [r, c] : cells) s[r * kGridCols + c] = score;
  return s;
}

std::size_t at(std::size_t r, std::size_t c) { return r * kGridCols + c; }

TEST(ContactDetector, FailClosedParametersGiveNoContact) {
  TactileContactDetector d(ContactNpzParams::fail_closed());
  std::vector<float> s(kModelTaxels, 1e30f);
  // A score of -1 comes out as -1 and not as 0, so that taxel remains distinguishable from one
  // without contact.
  s[3] = -1.0f;
  for (int i = 0; i < 3; ++i) {
    const auto out = d.step(s);
    for (std::size_t k = 0; k < kModelTaxels; ++k) EXPECT_EQ(out[k], k == 3 ? -1.0f : 0.0f);
  }
}

TEST(ContactDetector, BlockFromItsSecondFrame) {
  TactileContactDetector d(thresholds(1.0f));
  // The window is clipped at the border, and the share of active taxels decides, not their number:
  // 2 of 4 passes but 2 of 6 does not. A corner of the inner block has 4 of 9 and passes.
  const auto s = frame_with({{10, 10}, {10, 11}, {11, 10}, {11, 11}, {0, 0}, {0, 1}, {5, 20}}, 2.0f);
  const auto first = d.step(s);
  EXPECT_EQ(first[at(10, 10)], 0.0f);
  const auto second = d.step(s);
  for (auto [r, c] : {std::pair{10, 10}, {10, 11}, {11, 10}, {11, 11}}) EXPECT_EQ(second[at(r, c)], 1.0f);
  // The corner pair: 2 of 4 in the corner's window, 2 of 6 for its neighbour.
  EXPECT_EQ(second[at(0, 0)], 1.0f);
  EXPECT_EQ(second[at(0, 1)], 0.0f);
  // An isolated taxel, never.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.step(s)[at(5, 20)], 0.0f);
}

TEST(ContactDetector, StreakBrokenByOneFrame) {
  TactileContactDetector d(thresholds(1.0f));
  const auto on = frame_with({{3, 3}, {3, 4}, {4, 3}, {4, 4}}, 5.0f);
  const auto off = frame_with({}, 0.0f);
  std::vector<float> seen;
  for (const auto* s : {&on, &on, &off, &on, &on}) seen.push_back(d.step(*s)[at(3, 3)]);
  // The streak at this taxel runs 1, 2, 0, 1, 2, and contact is reported where it reaches 2.
  EXPECT_EQ(seen, (std::vector<float>{0, 1, 0, 0, 1}));
}

TEST(ContactDetector, SensitivityScalesThresholds) {
  struct Case {
    float sensitivity;
    float effective;
  };
  // Sensitivity is held to the range 0.5 to 3.0, and a non-finite value becomes 1.0.
  const Case cases[] = {
      {2.0f, 2.0f}, {10.0f, 3.0f}, {0.1f, 0.5f}, {std::nanf(""), 1.0f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensitivity);
    TactileContactDetector d(thresholds(1.2f));
    d.set_sensitivity(c.sensitivity);
    EXPECT_EQ(d.sensitivity(), c.effective);
    // Just above and just below the scaled threshold 1.2 / sensitivity.
    const float k = 1.2f / c.effective;
    const auto above = frame_with({{7, 7}, {7, 8}, {8, 7}, {8, 8}}, k * 1.01f);
    const auto below = frame_with({{7, 7}, {7, 8}, {8, 7}, {8, 8}}, k * 0.99f);
    d.step(above);
    EXPECT_EQ(d.step(above)[at(7, 7)], 1.0f);
    d.step(below);
    EXPECT_EQ(d.step(below)[at(7, 7)], 0.0f);
  }
}

TEST(ContactDetector, StrictComparisonAndReload) {
  TactileContactDetector d(thresholds(0.0f));
  // Score and threshold are both 0. If equality counted, the whole grid would be in contact.
  const auto zero = frame_with({}, 0.0f);
  d.step(zero);
  for (float v : d.step(zero)) EXPECT_EQ(v, 0.0f);
  const auto block = frame_with({{1, 1}, {1, 2}, {2, 1}, {2, 2}}, 0.5f);
  d.step(block);
  EXPECT_EQ(d.step(block)[at(1, 1)], 1.0f);
  // A reload clears the streaks: two frames again.
  d.update_params(thresholds(0.1f));
  // 0.5 still exceeds the new threshold of 0.1, so the 0 here comes from the cleared streak.
  EXPECT_EQ(d.step(block)[at(1, 1)], 0.0f);
  EXPECT_EQ(d.step(block)[at(1, 1)], 1.0f);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
