// Pose names, step file names, run-id times and channel topics.
#include "kivo_sdk/calibration_recording/names.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::calibration_recording {
namespace {

TEST(PoseNames, SanitizedForFileNames) {
  // Bytes outside the allowed set become underscores. Those at the ends are dropped, so the degree
  // sign in "bend 90" leaves no trace, while inner ones stay. A name with nothing left becomes
  // "pose"; a lone dot between underscores is kept.
  const struct {
    const char* name;
    const char* sanitized;
  } cases[] = {
      {"pinch_index", "pinch_index"},
      {"thumb to index/DIP", "thumb_to_index_DIP"},
      {"na\xc3\xafve", "na__ve"},  // one '_' per byte of the two-byte letter
      {"bend 90\xc2\xb0", "bend_90"},
      {"...", "pose"},
      {"_.._", "pose"},
      {"\xc3\xa9", "pose"},
      {"_._", "."},
      {"", "pose"},
      {"..a..", "a"},
      {"-x-", "-x-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_pose_name(c.name), c.sanitized) << c.name;
}

// Three digits are a minimum width, not a limit: 12 becomes 012, and 1234 keeps its four digits.
// The pose is sanitized on the way.
TEST(PoseNames, StepFilesCarryTheIndexWithThreeOrMoreDigits) {
  EXPECT_EQ(step_file_name(0, "pinch_index"), "steps/000-pinch_index.mcap");
  EXPECT_EQ(step_file_name(12, "pinch_index"), "steps/012-pinch_index.mcap");
  EXPECT_EQ(step_file_name(1234, "bend 90\xc2\xb0"), "steps/1234-bend_90.mcap");
}

TEST(RecordingTimes, MillisecondsInUtc) {
  // 2026-05-14T09:30:12.345678901Z
  constexpr std::uint64_t ns = 1778751012ULL * 1'000'000'000ULL + 345'678'901ULL;
  // Digits below a millisecond are cut, not rounded: 345.678901 ms gives .345, where rounding
  // would give .346.
  EXPECT_EQ(rfc3339_millis_from_ns(ns), "2026-05-14T09:30:12.345Z");
  EXPECT_EQ(run_id_time_text(ns), "20260514T093012.345Z");
  EXPECT_EQ(rfc3339_millis_from_ns(0), "1970-01-01T00:00:00.000Z");
}

TEST(RecordingTopics, LeadingSlashOnce) {
  EXPECT_EQ(with_leading_slash("tf"), "/tf");
  EXPECT_EQ(with_leading_slash("/tf"), "/tf");
  // A trailing slash on the device is dropped too, so no double slash appears before emf_poses.
  EXPECT_EQ(emf_topic("/glove_L/"), "/glove_L/emf_poses");
  EXPECT_EQ(emf_topic("glove_L"), "/glove_L/emf_poses");
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording
