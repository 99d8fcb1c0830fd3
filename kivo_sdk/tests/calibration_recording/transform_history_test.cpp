// The transform history of a run's step files: the /tf window with both
// ends included, /tf consumed step by step, /tf_static folded into a
// snapshot that every later baseline carries.
#include "kivo_sdk/calibration_recording/transform_history.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::calibration_recording {
namespace {

// Feeds a TransformHistory with small hand-built messages and checks what take_step returns for a
// start and an end time. Moving transforms come back in tf and leave the history, so a later
// overlapping step gets only what is newer. Static transforms come back in baseline: those from
// before the window are merged into one snapshot record, and those inside it follow as records of
// their own. The order of take_step calls matters, since a call changes what the next one sees.
FrameTransform edge(std::string parent, std::string child, float x = 0.f) {
  FrameTransform t;
  t.parent_frame_id = std::move(parent);
  t.child_frame_id = std::move(child);
  t.translation = {x, 0.f, 0.f};
  t.rotation.w = 1.f;
  return t;
}

TransformRecord record(std::vector<FrameTransform> edges, std::uint64_t t) {
  FrameTransforms m;
  m.transforms = std::move(edges);
  return to_json_record(m, t);
}

std::vector<std::uint64_t> times(const std::vector<TransformRecord>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.log_time);
  return out;
}

TEST(TransformHistory, RecordIsTheMessagesCompactJson) {
  const auto r = record({edge("world", "palm", 0.5f)}, 42);
  EXPECT_EQ(r.json, R"({"transforms":[{"timestamp_us":0,"parent_frame_id":"world","child_frame_id":"palm",)"
                    R"("translation":[0.5,0.0,0.0],"rotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0}}]})");
  EXPECT_EQ(r.log_time, 42u);
  ASSERT_EQ(r.edges.size(), 1u);
}

TEST(TransformHistory, WindowEndsIncludedAndConsumedTfGoneFromTheNextStep) {
  TransformHistory h;
  for (std::uint64_t t : {5, 10, 15, 20, 25, 30}) h.append(TransformTopic::Tf, record({edge("palm", "f")}, t));
  const auto first = h.take_step(10, 20);
  EXPECT_EQ(times(first.tf), (std::vector<std::uint64_t>{10, 15, 20}));
  // Overlapping the first window: what the first consumed up to 20 is gone.
  const auto second = h.take_step(15, 30);
  EXPECT_EQ(times(second.tf), (std::vector<std::uint64_t>{25, 30}));
  // The window 0 to 100 covers all six records, yet nothing is left. Even the record at 5, which
  // no step returned, is gone, so a step also discards what lies before its start.
  EXPECT_TRUE(h.take_step(0, 100).tf.empty());
}

TEST(TransformHistory, FoldedStaticEdgeInEveryLaterBaseline) {
  TransformHistory h;
  h.append(TransformTopic::TfStatic, record({edge("world", "palm", 1.f), edge("a", "b")}, 3));
  h.append(TransformTopic::TfStatic, record({edge("world", "palm", 2.f)}, 12));  // inside the first window
  h.append(TransformTopic::TfStatic, record({edge("z", "y")}, 50));              // after it

  const auto first = h.take_step(10, 20);
  ASSERT_EQ(first.baseline.size(), 2u) << "the snapshot, then the record inside the window";
  EXPECT_EQ(first.baseline[0].log_time, 3u);
  ASSERT_EQ(first.baseline[0].edges.size(), 2u);
  // Edges sort by frame names, not by arrival: a->b comes before world->palm although it was
  // listed second in its record.
  EXPECT_EQ(first.baseline[0].edges[0].parent_frame_id, "a") << "edges in key order";
  EXPECT_EQ(first.baseline[1].log_time, 12u);

  const auto second = h.take_step(30, 40);
  ASSERT_EQ(second.baseline.size(), 1u);
  EXPECT_EQ(second.baseline[0].log_time, 12u) << "the latest log time of the snapshot";
  // Still two edges: a->b is kept from the record at 3, and world->palm at 12 replaces its older
  // value instead of adding a third.
  ASSERT_EQ(second.baseline[0].edges.size(), 2u);
  EXPECT_EQ(second.baseline[0].edges[1].translation[0], 2.f) << "the later transform of world->palm";

  const auto third = h.take_step(60, 70);
  ASSERT_EQ(third.baseline.size(), 1u);
  // The record at 50 was held back while windows ended at 20 and 40. With a start of 60 it joins
  // the snapshot, giving a->b, world->palm and z->y.
  EXPECT_EQ(third.baseline[0].edges.size(), 3u);
  EXPECT_EQ(third.baseline[0].log_time, 50u);
}

TEST(TransformHistory, NothingCapturedGivesEmptyLists) {
  TransformHistory h;
  const auto s = h.take_step(1, 2);
  EXPECT_TRUE(s.tf.empty());
  EXPECT_TRUE(s.baseline.empty());
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording
