/*
 * Checks the template that turns recorded frames into numbered fingertip poses, using a small
 * frame type and a solver double in place of the real ones. The template is given a side, a
 * function that turns a frame into key bytes and a function that solves it. A frame whose key
 * equals that of the last solution is answered from the cache; another is solved and gets the next
 * number. Errors from either function reach the caller unchanged.
 */
#include "kivo_sdk/devices/kivo_glove/offline_tip_poses.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kivo_sdk::devices::kivo_glove {
namespace {

namespace schemas = kivo_core::schemas;

// A recorded frame as the double sees it: a time and a value the poses
// follow; "bad" frames fail to serialise or to solve.
struct Frame {
  std::uint64_t t_us = 0;
  float x = 0.0f;
  bool unkeyable = false;
  bool unsolvable = false;
};

// A solver double that counts its solves.
struct CountingSolver {
  // Atomic because the concurrent test calls the pipeline from several threads.
  std::atomic<int> solves{0};

  OfflineTipPoses<Frame> pipeline(Handedness side) {
    return OfflineTipPoses<Frame>(
        side,
        [](const Frame& f) -> kivo::Result<std::vector<std::uint8_t>, SdkError> {
          if (f.unkeyable) return kivo::err(SdkError::Internal{"offline_pipeline: serialize input failed: bad"});
          const auto* p = reinterpret_cast<const std::uint8_t*>(&f.x);
          // The key is the four bytes of x followed by the eight bytes of the time, lowest first:
          // 1000 gives E8 03 and six zeros. The flags are left out, so a failing frame needs a
          // time or value of its own to miss the cache.
          std::vector<std::uint8_t> key(p, p + sizeof f.x);
          for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(f.t_us >> (8 * i)));
          return key;
        },
        [this](const Frame& f) -> kivo::Result<OfflineHandSolution, SdkError> {
          // Counted before the failure check, so a failed solve counts as well.
          ++solves;
          if (f.unsolvable) return kivo::err(SdkError::Internal{"solver failed"});
          OfflineHandSolution s;
          s.timestamp_us = f.t_us;
          for (int tip = 0; tip < 5; ++tip) {
            schemas::FingertipPose pose{};
            // The tip's index is its second coordinate, which lets a test see that the order is
            // kept: pose 3 has 3.0 there.
            pose.pose.position = {f.x, static_cast<float>(tip), 0.0f};
            pose.confidence = 0.5f;
            s.fingertips.push_back(pose);
          }
          return s;
        });
  }
};

TEST(OfflineTipPosesTest, OneSolvePerInputAndANewSeqPerSolution) {
  CountingSolver solver;
  auto pipeline = solver.pipeline(Handedness::Right);
  const Frame a{1000, 0.25f};
  const auto first = pipeline.compute_tip_poses(a);
  ASSERT_TRUE(first.ok());
  const auto again = pipeline.compute_tip_poses(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(solver.solves.load(), 1);
  EXPECT_EQ(first->header.seq, 1u);
  EXPECT_EQ(first->header.timestamp_us, 1000u);
  EXPECT_EQ(first->header.frame_id, "r_wrist");
  ASSERT_EQ(first->poses.size(), 5u);
  EXPECT_EQ(first->poses[3].pose.position[1], 3.0f);

  const auto next = pipeline.compute_tip_poses(Frame{2000, 0.5f});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->header.seq, 2u);
  EXPECT_EQ(next->header.timestamp_us, 2000u);
  EXPECT_EQ(next->poses[0].pose.position[0], 0.5f);
  EXPECT_EQ(solver.solves.load(), 2);
}

TEST(OfflineTipPosesTest, LeftPipelineAndErrors) {
  CountingSolver solver;
  auto pipeline = solver.pipeline(Handedness::Left);
  const auto tips = pipeline.compute_tip_poses(Frame{5, 1.0f});
  ASSERT_TRUE(tips.ok());
  EXPECT_EQ(tips->header.frame_id, "l_wrist");

  auto unkeyable = pipeline.compute_tip_poses(Frame{6, 2.0f, /*unkeyable=*/true});
  ASSERT_FALSE(unkeyable.ok());
  EXPECT_EQ(unkeyable.error().to_string(), "Internal error: offline_pipeline: serialize input failed: bad");
  // A frame without a key never reaches the solver, so the count is still that of the first frame.
  EXPECT_EQ(solver.solves.load(), 1);

  auto unsolvable = pipeline.compute_tip_poses(Frame{7, 3.0f, false, /*unsolvable=*/true});
  ASSERT_FALSE(unsolvable.ok());
  EXPECT_EQ(unsolvable.error().to_string(), "Internal error: solver failed");
  // A failed solve keeps the last solution: its frame needs no new solve.
  const auto back = pipeline.compute_tip_poses(Frame{5, 1.0f});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *tips);
  // One solve for the first frame and one for the failed frame; the return to the first frame
  // added none.
  EXPECT_EQ(solver.solves.load(), 2);
}

TEST(OfflineTipPosesTest, ConcurrentCallsSolveAFrameOnce) {
  CountingSolver solver;
  auto pipeline = solver.pipeline(Handedness::Right);
  const Frame f{42, 7.0f};
  std::vector<std::thread> threads;
  // One element per thread, sized beforehand, and read only after the joins.
  std::vector<std::uint32_t> seqs(4);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    threads.emplace_back([&, i] { seqs[i] = pipeline.compute_tip_poses(f).value().header.seq; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(solver.solves.load(), 1);
  for (const auto s : seqs) EXPECT_EQ(s, 1u);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove
