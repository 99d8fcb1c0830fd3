// The offline glove pipeline: its hand model and sources, the solve cache
// shared by the three hand computations, the fingertip counter, the six IMU
// filters, and creation failures.
#include "kivo_sdk/devices/kivo_glove/offline_pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::devices::kivo_glove {
namespace offline_pipeline_test {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo_sdk::testing::ScriptedIk;
using kivo_sdk::testing::TempHome;
using model::UrdfSource;

// Builds a full frame of five poses. The time follows the sequence number, so input(7, x) is
// stamped 507, and a different x gives a different input to the solver.
schemas::EmfPoseArray input(std::uint32_t seq, float x) {
  schemas::EmfPoseArray a;
  a.header.seq = seq;
  a.header.timestamp_us = 500u + seq;
  a.header.frame_id = "rec";
  for (int f = 0; f < 5; ++f) {
    schemas::EmfPose p;
    p.pose.position = {x, 0.01f * static_cast<float>(f), 0.0f};
    p.confidence = 0.5f;
    a.poses.push_back(p);
  }
  return a;
}

// Only the time varies between samples, so any difference between two filter results comes from
// time and filter history, not from the readings.
schemas::ImuData sample(std::uint64_t t_us) {
  schemas::ImuData s{};
  s.header.timestamp_us = t_us;
  s.angular_velocity = {0.3, 0.1, 0.2};
  s.linear_acceleration = {0.5, 0.2, 9.7};
  return s;
}

// Returns null after a failed creation, since a fatal assertion cannot be used in a function that
// returns a value. Callers must therefore assert the pointer before using it.
std::shared_ptr<OfflinePipeline> make(Handedness side = Handedness::Right) {
  auto p = create_offline_pipeline("GLOVE-OFF-1", side, std::nullopt);
  EXPECT_TRUE(p.ok()) << p.error().to_string();
  return p.ok() ? p.value() : nullptr;
}

// A home of its own and the scripted IK, for every case.
class OfflinePipelineTest : public ::testing::Test {
 protected:
  TempHome home;
  ScriptedIk ik;
};

TEST_F(OfflinePipelineTest, TheThreeHandComputationsShareOneSolve) {
  auto p = make();
  ASSERT_TRUE(p);
  const auto a = input(1, 0.1f);
  const auto angles = p->compute_hand_joint_angles(a);
  const auto skeleton = p->compute_hand_skeleton(a);
  const auto tips = p->compute_tip_poses(a);
  ASSERT_TRUE(angles.ok() && skeleton.ok() && tips.ok());
  // Three different computations on one input cost a single solve: whichever runs first fills the
  // cache for the others.
  EXPECT_EQ(ik.solves(), 1);
  EXPECT_EQ(angles->header, a.header);
  EXPECT_EQ(skeleton->header.seq, 1u);
  EXPECT_EQ(skeleton->header.timestamp_us, 501u);
  EXPECT_EQ(skeleton->header.frame_id, "r_wrist");
  ASSERT_EQ(skeleton->joints.size(), 21u);
  EXPECT_EQ(tips->header.frame_id, "r_wrist");
  ASSERT_EQ(tips->poses.size(), 5u);
  // Tip 2 is the same pose as skeleton joint 12, which ties both results to one solution.
  EXPECT_EQ(tips->poses[2].pose, skeleton->joints[12].pose);
  // Repeated calls return equal results, and the fingertip number stays at 1 because the input has
  // not changed.
  EXPECT_EQ(*p->compute_hand_skeleton(a), *skeleton);
  EXPECT_EQ(p->compute_tip_poses(a)->header.seq, 1u);
  EXPECT_EQ(ik.solves(), 1);
}

TEST_F(OfflinePipelineTest, OnlyTheLastInputIsCachedByteForByte) {
  auto p = make();
  ASSERT_TRUE(p);
  const auto a = input(1, 0.1f), b = input(2, 0.2f);
  // The cache holds one input. Solving b displaces a, so the second a is solved again and the
  // count reaches 3.
  for (const auto* in : {&a, &b, &a}) ASSERT_TRUE(p->compute_hand_joint_angles(*in).ok());
  EXPECT_EQ(ik.solves(), 3);
  auto a_seq = a;
  // The poses are unchanged here, yet the new header number alone makes it another input: the
  // comparison covers the header too, and a fourth solve follows.
  a_seq.header.seq = 9;
  ASSERT_TRUE(p->compute_hand_joint_angles(a_seq).ok());
  EXPECT_EQ(ik.solves(), 4);
}

// The output number is the pipeline's own count, not the input's: inputs numbered 40, 41, 41 and 7
// come out as 1, 2, 2 and 3. The time is still taken from the input, as 507 for the last one
// shows.
TEST_F(OfflinePipelineTest, FingertipCounterNumbersDistinctInputs) {
  auto p = make(Handedness::Left);
  ASSERT_TRUE(p);
  const auto a = input(40, 0.1f), b = input(41, 0.2f), c = input(7, 0.3f);
  EXPECT_EQ(p->compute_tip_poses(a)->header.seq, 1u);
  EXPECT_EQ(p->compute_tip_poses(b)->header.seq, 2u);
  EXPECT_EQ(p->compute_tip_poses(b)->header.seq, 2u);
  const auto third = p->compute_tip_poses(c);
  EXPECT_EQ(third->header.seq, 3u);
  EXPECT_EQ(third->header.timestamp_us, 507u);
  EXPECT_EQ(third->header.frame_id, "l_wrist");
}

TEST_F(OfflinePipelineTest, AFailedSolveKeepsTheCachedResult) {
  auto p = make();
  ASSERT_TRUE(p);
  const auto a = input(1, 0.1f);
  const auto first = p->compute_tip_poses(a);
  ASSERT_TRUE(first.ok());
  auto four = input(2, 0.2f);
  // Four poses instead of five are refused before the scripted IK runs, so the solve count below
  // stays at 1. That count also proves that the repeated call for the first input was answered
  // from the cache.
  four.poses.pop_back();
  auto failed = p->compute_tip_poses(four);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
  EXPECT_EQ(*p->compute_tip_poses(a), *first);
  EXPECT_EQ(ik.solves(), 1);
}

TEST_F(OfflinePipelineTest, ConcurrentCallsSolveAnInputOnce) {
  auto p = make();
  ASSERT_TRUE(p);
  const auto a = input(3, 0.4f);
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each can write its own element without a lock and no
  // reallocation moves the storage under them.
  std::vector<std::uint32_t> seqs(4);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] { seqs[i] = p->compute_tip_poses(a).value().header.seq; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ik.solves(), 1);
  for (const auto s : seqs) EXPECT_EQ(s, 1u);
}

// Replays the pipeline's calls on two standalone filters: one sees both palm samples, the other
// only the thumb's. Each fuse call advances its filter, so the replay must keep the pipeline's
// order, and the 0.98 must equal the pipeline's own coefficient for the exact comparisons to hold.
TEST_F(OfflinePipelineTest, EachSegmentHasItsOwnFilter) {
  auto p = make();
  ASSERT_TRUE(p);
  algorithms::ImuComplementaryFilter reference(0.98);
  algorithms::ImuComplementaryFilter fresh(0.98);
  const auto s = sample(1000);
  auto step = [](algorithms::ImuComplementaryFilter& f, const schemas::ImuData& in) {
    return handlers::imu_fusion::fuse(f, in);
  };
  const auto palm1 = p->compute_imu_data(ImuSegment::Palm, s);
  const auto palm2 = p->compute_imu_data(ImuSegment::Palm, sample(3000));
  const auto thumb = p->compute_imu_data(ImuSegment::Thumb, sample(3000));
  ASSERT_TRUE(palm1.ok() && palm2.ok() && thumb.ok());
  EXPECT_EQ(*palm1, step(reference, s));
  EXPECT_EQ(*palm2, step(reference, sample(3000)));
  EXPECT_EQ(*thumb, step(fresh, sample(3000)));
  // Both segments were given the same sample at 3000 us. The palm had an earlier one at 1000 us
  // and the thumb had none, so a shared or reset filter would show up here.
  EXPECT_NE(palm2->orientation, thumb->orientation);
}

TEST_F(OfflinePipelineTest, HandModelSources) {
  kivo::log::ScopedCapture capture;
  auto builtin = make(Handedness::Right);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->urdf_source(), model::UrdfSource::BuiltIn);
  EXPECT_FALSE(builtin->urdf_source_path());
  EXPECT_EQ(builtin->serial_number(), "GLOVE-OFF-1");
  EXPECT_EQ(builtin->hand_side(), Handedness::Right);
  EXPECT_TRUE(capture->contains(Level::Warn, model::kSharedTarget,
                                "offline hand_model: SN=GLOVE-OFF-1 using built-in default URDF for Right"));
  EXPECT_NE(std::string(model::builtin_hand_urdf(Handedness::Right)).find("robot name=\"right_hand\""),
            std::string::npos);

  // The detour through "sub/.." checks that the path is reported back as it was given, not
  // normalised.
  const std::filesystem::path file = home.path() / "sub" / ".." / "given.urdf";
  kivo_sdk::testing::write_text(home.path() / "given.urdf", std::string(model::builtin_hand_urdf(Handedness::Left)));
  // The directory must exist, or the system cannot resolve the ".." behind it and the read fails.
  std::filesystem::create_directories(home.path() / "sub");
  auto given = create_offline_pipeline("GLOVE-OFF-1", Handedness::Left, file.string());
  ASSERT_TRUE(given.ok()) << given.error().to_string();
  EXPECT_EQ(given.value()->urdf_source(), model::UrdfSource::Explicit);
  EXPECT_EQ(given.value()->urdf_source_path(), file.string());

  // Two pipelines of one serial share nothing.
  ASSERT_TRUE(given.value()->compute_tip_poses(input(1, 0.1f)).ok());
  // The other pipeline has already solved an equal input and numbered it 1. This one still starts
  // at 1 and needs its own solve, which makes two in all.
  EXPECT_EQ(builtin->compute_tip_poses(input(1, 0.1f))->header.seq, 1u);
  EXPECT_EQ(ik.solves(), 2);
}

TEST_F(OfflinePipelineTest, CreationFailures) {
  const std::string missing = (home.path() / "none.urdf").string();
  auto unreadable = create_offline_pipeline("GLOVE-OFF-2", Handedness::Right, missing);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string(),
            "Internal error: failed to read explicit urdf_path (" + missing + "): No such file or directory");
  // An unreadable file ends creation before any IK is built.
  EXPECT_EQ(ik.builds(), 0);

  // Well-formed URDF, but without the joints of a hand: the read succeeds and the failure comes
  // from the solver's check for its expected joints.
  kivo_sdk::testing::write_text(home.path() / "box.urdf", R"(<robot name="box"><link name="b"/></robot>)");
  auto not_hand = create_offline_pipeline("GLOVE-OFF-2", Handedness::Right, (home.path() / "box.urdf").string());
  ASSERT_FALSE(not_hand.ok());
  EXPECT_EQ(not_hand.error().to_string(),
            "Internal error: hand_solver: URDF missing expected joint 'thumb_rx_coil_fixed'");

  auto bad_sn = create_offline_pipeline("../x", Handedness::Right, std::nullopt);
  ASSERT_FALSE(bad_sn.ok());
  EXPECT_NE(bad_sn.error().get_if<SdkError::Internal>(), nullptr) << bad_sn.error().to_string();
  // The refused serial number must not leave a storage directory behind in the home.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".kivo"));
}

}  // namespace offline_pipeline_test
}  // namespace kivo_sdk::devices::kivo_glove
