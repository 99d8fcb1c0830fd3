// hand_joint_angles, hand_skeleton and tip_poses: the per-frame work and its
// warnings, the snapshot triggers, the task loops, the end-of-task clean-up,
// and the same results as the offline pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/snapshot_topics.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/devices/kivo_glove/offline_pipeline.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {
namespace hand_topics_test {

namespace rt = kivo::rt;
namespace schemas = kivo_core::schemas;
using algorithms::hand_solver::HandSolver;
using hand_joint_angles::JointAnglesTask;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_sdk::testing::ScriptedIk;

// A frame with its time derived from seq: 5 gives 5000 µs. x shifts the whole hand, which lets a
// test send a different pose with each frame.
schemas::EmfPoseArray emf(std::uint32_t seq, float x = 0.1f) {
  schemas::EmfPoseArray a;
  a.header.seq = seq;
  a.header.timestamp_us = 1000u * seq;
  a.header.frame_id = "r_hand_emf_tx";
  for (int f = 0; f < 5; ++f) {
    schemas::EmfPose p;
    p.pose.position = {x + 0.01f * static_cast<float>(f), 0.02f, 0.05f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = 0.9f;
    a.poses.push_back(p);
  }
  return a;
}

// Encodes a frame the way the channels carry it: an immutable buffer held by a shared pointer.
SharedBytes bytes_of(const schemas::EmfPoseArray& a) {
  return std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(a));
}

// Polls the receiver until a message arrives and returns it decoded. Any failing try_recv(), not
// just one on an empty channel, is tried again until the wait ends, and then the result is empty.
template <class T>
std::optional<T> next_message(StreamReceiver& rx) {
  std::optional<T> out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (!got.ok()) return false;
    out = kivo_core::codec::decode_postcard<T>(*got.value()).value();
    return true;
  });
  return out;
}

// The spawned tasks run on the worker threads while the test thread blocks in its polling.
rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "hand-topics", .worker_threads = 2}).value();
}

// Every value tells where it belongs: joint i sits at x = i, tip f at y = f, and the five
// confidences differ. The time is 100 * seq, so seq 10 stands at 1000 µs.
std::shared_ptr<const FkSnapshot> snapshot(std::uint32_t seq, std::array<double, 5> conf = {0.8, 0.9, 1.0, 0.7, 0.6}) {
  auto s = std::make_shared<FkSnapshot>();
  s->seq = seq;
  s->timestamp_us = 100u * seq;
  s->finger_confidences = conf;
  for (std::size_t i = 0; i < s->joints.size(); ++i) {
    s->joints[i].name = algorithms::hand_solver::kSkeletonJointNames[i];
    s->joints[i].pose.position = {static_cast<float>(i), 0, 0};
  }
  for (std::size_t f = 0; f < 5; ++f) s->tips[f].position = {0, static_cast<float>(f), 0};
  return s;
}

// One solved frame leaves three results: the returned angles, the FK snapshot in the glove's slot
// and the angles in the cache. finish() must then clear what is kept under the serial.
TEST(HandJointAnglesTask, SolvesPublishesTheSnapshotAndCachesTheAngles) {
  ScriptedIk ik;
  auto store = params::SdkParamStore::unbound("GLOVE-HJA-1", params::kGloveDeviceClass);
  auto task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(task.ok()) << task.error().to_string();
  const auto angles = task->on_frame(emf(5));
  ASSERT_TRUE(angles);
  EXPECT_EQ(angles->header, emf(5).header);
  ASSERT_EQ(angles->fingers.size(), 5u);
  // Fingers other than the thumb have four angles; the fifth entry stays 0.
  EXPECT_EQ(angles->fingers[1].angles[4], 0.0);
  const auto snap = fk_snapshot_slot("GLOVE-HJA-1")->latest();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->seq, 5u);
  EXPECT_EQ(snap->timestamp_us, 5000u);
  EXPECT_EQ(snap->joints[0].name, "wrist");
  const auto cached = hand_joint_angles_cache().get("GLOVE-HJA-1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *angles);

  // Puts a filter state and a tip message in place, so that finish() has something to remove. The
  // pointer keeps the old state alive, so the state created afterwards cannot have the same
  // address.
  auto kf = model::KfSharedState::get_or_create(*store, Handedness::Right, "index");
  synthesized_outputs().tip_poses.put("GLOVE-HJA-1", std::make_shared<const schemas::FingertipPoses>());
  task->finish();
  EXPECT_EQ(hand_joint_angles_cache().get("GLOVE-HJA-1"), nullptr);
  EXPECT_EQ(synthesized_outputs().tip_poses.get("GLOVE-HJA-1"), nullptr);
  EXPECT_NE(model::KfSharedState::get_or_create(*store, Handedness::Right, "index"), kf);
  // The check above registered a new state under this serial, which would otherwise stay for the
  // rest of the process.
  model::KfSharedState::remove_serial("GLOVE-HJA-1");
}

TEST(HandJointAnglesTask, SolverErrorsAreWarnedAtMostOncePerTenSeconds) {
  ScriptedIk ik;
  // Takes the double's normal result and makes a single angle infinite, so the solver fails on
  // that value alone.
  ik.set_script([](std::span<const algorithms::hand_solver::IkEmfPose, 5> p) {
    auto r = ScriptedIk::pose_function(p);
    r.joint_angles[0] = std::numeric_limits<double>::infinity();
    return r;
  });
  // The task reads the time through a lambda that refers to this variable, so adding to it moves
  // the task's clock without waiting. It is declared before the task and outlives it.
  HandSolver::Clock::time_point now{};
  auto task = JointAnglesTask::build(params::SdkParamStore::unbound("GLOVE-HJA-2", params::kGloveDeviceClass),
                                     Handedness::Left, [&] { return now; });
  ASSERT_TRUE(task.ok());
  // Captures from here on, so only the warnings of the frames below are counted.
  kivo::log::ScopedCapture capture;
  const auto warned = [&] {
    return capture->count_containing(
        Level::Warn, hand_joint_angles::kTarget,
        "hand_joint_angles: Internal error: hand_solver(Left): caliber returned non-finite");
  };
  // Three failures at one instant give one warning. After 9 s a fourth failure is still silent;
  // after 10 s exactly the next one is warned again, so the limit itself is enough.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(task->on_frame(emf(1)));
  EXPECT_EQ(warned(), 1u);
  now += std::chrono::seconds(9);
  EXPECT_FALSE(task->on_frame(emf(2)));
  EXPECT_EQ(warned(), 1u);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(task->on_frame(emf(3)));
  EXPECT_EQ(warned(), 2u);
  // A failed solve publishes nothing, so the snapshot topics never see its frame.
  EXPECT_EQ(fk_snapshot_slot("GLOVE-HJA-2")->latest(), nullptr);
}

TEST(HandJointAnglesTask, AnInvalidNewModelWarnsOnceAndTheOldSolverGoesOn) {
  ScriptedIk ik;
  auto store = params::SdkParamStore::unbound("GLOVE-HJA-3", params::kGloveDeviceClass);
  auto task = JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(task.ok());
  kivo::log::ScopedCapture capture;
  // The next frame finds a changed model whose cached text cannot be parsed, so the reload fails
  // inside the task and not here.
  store->mark_hand_model_changed();
  store->cache_hand_model(1, std::make_shared<const std::string>("not xml"));
  // Read after the change was marked: this is the generation the warning has to name.
  const std::uint64_t bad = store->generation();
  // All three frames are still solved, by the previous solver. The failed generation is remembered
  // and not tried again with each frame, hence one warning and one extra build below.
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(task->on_frame(emf(i)));
  EXPECT_EQ(capture->count_containing(
                Level::Warn, hand_joint_angles::kTarget,
                fmt::format("hand_joint_angles: failed to reload hand model for sn=GLOVE-HJA-3 generation={}, keeping "
                            "previous model: Internal error: hand_solver: failed to parse URDF",
                            bad)),
            1u);
  EXPECT_EQ(ik.builds(), 2);  // the first solver and the one failed reload

  // A second change makes the task try again. The bad text cached for the earlier one no longer
  // counts, so this reload succeeds and the task takes over the new generation.
  store->mark_hand_model_changed();
  const std::uint64_t good = store->generation();
  EXPECT_TRUE(task->on_frame(emf(4)));
  EXPECT_TRUE(
      capture->contains(Level::Info, hand_joint_angles::kTarget,
                        fmt::format("hand_joint_angles: reloaded hand model for sn=GLOVE-HJA-3 generation={}", good)));
  EXPECT_EQ(task->generation(), good);
  task->finish();
}

TEST(HandJointAnglesTask, FusionRunsWhileASynthesizedTopicRunsAndIsResetAfter) {
  ScriptedIk ik;
  struct Counts {
    int runs = 0;
    int resets = 0;
  };
  // The stage is owned by the task, so the counters are shared with it and stay readable from the
  // test.
  auto counts = std::make_shared<Counts>();
  struct Stage final : hand_joint_angles::FusionStage {
    std::shared_ptr<Counts> c;
    void run(const hand_joint_angles::FusionFrame& f) override {
      ++c->runs;
      // The stage must be handed the angles and the EMF poses of the same frame.
      EXPECT_EQ(f.angles.header.seq, f.emf.header.seq);
    }
    void reset() override { ++c->resets; }
  };
  // The factory is global and is used when a task is built, so it has to be set before build().
  hand_joint_angles::set_fusion_factory([counts](const params::SdkParamStore::Ptr&, Handedness) {
    auto s = std::make_unique<Stage>();
    s->c = counts;
    return std::unique_ptr<hand_joint_angles::FusionStage>(std::move(s));
  });
  auto task = JointAnglesTask::build(params::SdkParamStore::unbound("GLOVE-HJA-4", params::kGloveDeviceClass),
                                     Handedness::Right);
  ASSERT_TRUE(task.ok());
  // Without a consumer the frame is solved but the stage is not run; frames 2 and 3, with one,
  // bring the count to 2.
  ASSERT_TRUE(task->on_frame(emf(1)));
  EXPECT_EQ(counts->runs, 0);
  synthesized_consumers().add("GLOVE-HJA-4");
  ASSERT_TRUE(task->on_frame(emf(2)));
  ASSERT_TRUE(task->on_frame(emf(3)));
  EXPECT_EQ(counts->runs, 2);
  // The counting stage publishes nothing, so a message is put here by hand to show that the task
  // removes it.
  synthesized_outputs().hand_skeleton.put("GLOVE-HJA-4", std::make_shared<const schemas::HandSkeleton>());
  synthesized_consumers().remove("GLOVE-HJA-4");
  // The first frame without a consumer resets the stage once and does not run it, so the runs stay
  // at 2.
  ASSERT_TRUE(task->on_frame(emf(4)));
  EXPECT_EQ(counts->runs, 2);
  EXPECT_EQ(counts->resets, 1);
  EXPECT_EQ(synthesized_outputs().hand_skeleton.get("GLOVE-HJA-4"), nullptr);
  // Takes the counting factory out again, since it would otherwise serve the tasks of later tests
  // too.
  hand_joint_angles::set_fusion_factory({});
  task->finish();
}

TEST(HandJointAnglesTask, QueuedFramesAreSolvedOnceAndCountedAsLagged) {
  ScriptedIk ik;
  kivo::log::ScopedCapture capture;
  auto runtime = make_runtime();
  // The glove's lag count lives as long as the process: counted from here.
  const auto stats = stream_stats::stream_stats_for("GLOVE-HJA-5", "hand_joint_angles");
  // The stats may not exist before the first run for this serial; that counts as 0.
  const std::uint64_t lagged_before = stats ? stats->lagged() : 0;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  // All five frames are queued before the task starts. The channel holds 16, so none is lost
  // there: what counts as lagged is what the task itself skips.
  for (std::uint32_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(in_tx.send(bytes_of(emf(seq))).ok());
  auto task = JointAnglesTask::build(params::SdkParamStore::unbound("GLOVE-HJA-5", params::kGloveDeviceClass),
                                     Handedness::Right);
  ASSERT_TRUE(task.ok());
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(hand_joint_angles::kOutputCapacity);
  runtime.handle().spawn(hand_joint_angles::run(std::move(in_rx), std::move(out_tx), std::move(task).value()));
  const auto first = next_message<schemas::HandJointAngles>(out_rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 5u);
  // The task goes straight to the newest frame, seq 5, and solves only that one. The other 5 - 1 =
  // 4 are added to the lag count, without a warning.
  EXPECT_EQ(ik.solves(), 1);
  EXPECT_EQ(stream_stats::stream_stats_for("GLOVE-HJA-5", "hand_joint_angles")->lagged() - lagged_before, 4u);
  EXPECT_EQ(capture->count_containing(Level::Warn, hand_joint_angles::kTarget, "lagged"), 0u);

  // The input closing ends the task, which clears the glove's cache.
  ASSERT_NE(hand_joint_angles_cache().get("GLOVE-HJA-5"), nullptr);
  { auto closed = std::move(in_tx); }
  // The task ends on a worker thread, so its clean-up is awaited and not checked at once.
  EXPECT_TRUE(kivo_testing::wait_until([] { return hand_joint_angles_cache().get("GLOVE-HJA-5") == nullptr; }));
}

// A glove's FK slot, tip sequence and stream counts live as long as the
// process: a serial of its own for every run of a test, so that a repeated
// run starts from an empty slot.
std::string serial_of_this_run(std::string_view base) {
  // The counter makes the serials differ: a base used twice gives, for example, base-0 and then
  // base-1.
  static std::atomic<unsigned> runs{0};
  return fmt::format("{}-{}", base, runs++);
}

// Calls the publishers directly, without channels or tasks. Both read the slot of one glove, but
// each remembers for itself what it sent last.
TEST(SnapshotTopics, TriggersWithoutSnapshotDuplicatesAndJumps) {
  kivo::log::ScopedCapture capture;
  const std::string sn = serial_of_this_run("GLOVE-SNAP-1");
  SnapshotPublisher skeleton(SnapshotTopic::HandSkeleton, sn, Handedness::Left);
  SnapshotPublisher tips(SnapshotTopic::TipPoses, sn, Handedness::Left);
  // An empty slot is not an error: the trigger yields no message and leaves a debug line.
  EXPECT_FALSE(skeleton.on_trigger());
  EXPECT_TRUE(capture->contains(Level::Debug, hand_skeleton::kTarget,
                                "hand_skeleton: FK snapshot not yet available, skipping frame"));
  EXPECT_FALSE(tips.on_trigger());
  EXPECT_TRUE(
      capture->contains(Level::Debug, tip_poses::kTarget, "tip_poses: FK snapshot not yet available, skipping frame"));

  // A single published snapshot serves both publishers.
  fk_snapshot_slot(sn)->publish(snapshot(10));
  auto s10 = skeleton.on_trigger();
  ASSERT_TRUE(s10);
  const auto m10 = kivo_core::codec::decode_postcard<schemas::HandSkeleton>(*s10).value();
  EXPECT_EQ(m10.header.seq, 10u);
  EXPECT_EQ(m10.header.timestamp_us, 1000u);
  EXPECT_EQ(m10.header.frame_id, "l_wrist");
  ASSERT_EQ(m10.joints.size(), 21u);
  EXPECT_EQ(m10.joints[0].name, "wrist");
  EXPECT_FLOAT_EQ(m10.joints[0].confidence, 0.8f);
  EXPECT_FLOAT_EQ(m10.joints[1].confidence, 0.8f);
  // Joint i takes the confidence of finger (i - 1) / 4: joint 5 that of finger 1, 0.9, and joint
  // 20 that of finger 4, 0.6.
  EXPECT_FLOAT_EQ(m10.joints[5].confidence, 0.9f);
  EXPECT_FLOAT_EQ(m10.joints[20].confidence, 0.6f);
  auto t10 = tips.on_trigger();
  ASSERT_TRUE(t10);
  const auto p10 = kivo_core::codec::decode_postcard<schemas::FingertipPoses>(*t10).value();
  // The tips number their own messages: this first one is 1 although the snapshot is 10, and the
  // next is 2 for snapshot 13. The skeleton passes the snapshot's number on.
  EXPECT_EQ(p10.header.seq, 1u);
  ASSERT_EQ(p10.poses.size(), 5u);
  EXPECT_FLOAT_EQ(p10.poses[3].confidence, 0.7f);
  EXPECT_EQ(p10.poses[3].pose.position[1], 3.0f);

  // Read after the first message was sent, and compared as a difference. Triggering again on the
  // same snapshot sends nothing and adds one to the lag count.
  const auto lagged_before = stream_stats::stream_stats_for(sn, "hand_skeleton")->lagged();
  EXPECT_FALSE(skeleton.on_trigger());
  EXPECT_EQ(stream_stats::stream_stats_for(sn, "hand_skeleton")->lagged(), lagged_before + 1);
  EXPECT_TRUE(capture->contains(Level::Debug, hand_skeleton::kTarget,
                                "hand_skeleton: duplicate trigger for share seq=10, skipping"));

  // Snapshots 11 and 12 are left out, so the publisher sees a jump of 13 - 10 = 3. It reports the
  // jump but still sends the newest snapshot.
  fk_snapshot_slot(sn)->publish(snapshot(13));
  auto s13 = skeleton.on_trigger();
  ASSERT_TRUE(s13);
  EXPECT_EQ(kivo_core::codec::decode_postcard<schemas::HandSkeleton>(*s13).value().header.seq, 13u);
  EXPECT_TRUE(capture->contains(Level::Debug, hand_skeleton::kTarget,
                                "hand_skeleton: share advanced 3 frames since last emit (seq 10 → 13), consumer lag"));
  auto t13 = tips.on_trigger();
  ASSERT_TRUE(t13);
  EXPECT_EQ(kivo_core::codec::decode_postcard<schemas::FingertipPoses>(*t13).value().header.seq, 2u);
}

TEST(SnapshotTopics, SkeletonAloneBeforeAnySolveThroughItsTask) {
  kivo::log::ScopedCapture capture;
  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  // The side reaches the topic as an encoded dependency value; "right" is what makes the frame
  // r_wrist at the end.
  resource_table::DependencyValues values{{"hand_side", kivo_core::codec::encode_postcard(std::string("right"))}};
  const std::string sn = serial_of_this_run("GLOVE-SNAP-2");
  auto out = hand_skeleton::create(std::move(in_rx), params::SdkParamStore::unbound(sn, params::kGloveDeviceClass),
                                   values, runtime.handle());
  ASSERT_TRUE(out.ok());
  auto rx = std::move(out).value();
  // An empty buffer will do as a trigger: the topic takes its data from the snapshot slot and not
  // from the message.
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>()).ok());
  // Waits until the first trigger has been handled. If the snapshot were published earlier, that
  // trigger could already find it, and the line awaited here would never come.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Debug, hand_skeleton::kTarget,
                             "hand_skeleton: FK snapshot not yet available, skipping frame");
  }));
  fk_snapshot_slot(sn)->publish(snapshot(1));
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>()).ok());
  const auto m = next_message<schemas::HandSkeleton>(rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.frame_id, "r_wrist");
}

// The live tasks and the offline pipeline on one EMF sequence, with the
// calibration solver's IK: identical joint angles and skeletons.
TEST(HandTopicsLiveAndOffline, SameSequenceSameResults) {
  kivo_sdk::testing::TempHome home;
  auto offline = create_offline_pipeline("GLOVE-LIVE-1", Handedness::Right, std::nullopt);
  ASSERT_TRUE(offline.ok()) << offline.error().to_string();

  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto task = JointAnglesTask::build(params::SdkParamStore::unbound("GLOVE-LIVE-1", params::kGloveDeviceClass),
                                     Handedness::Right);
  ASSERT_TRUE(task.ok()) << task.error().to_string();
  auto [angles_tx, angles_rx] = rt::broadcast::channel<SharedBytes>(16);
  // Has to be taken before angles_tx is moved into the joint angles task below. This second
  // receiver lets each angles message trigger the skeleton topic, while angles_rx stays with the
  // test.
  auto trigger_rx = angles_tx.subscribe();
  auto [skel_tx, skel_rx] = rt::broadcast::channel<SharedBytes>(16);
  runtime.handle().spawn(
      run_snapshot_topic(std::move(trigger_rx), std::move(skel_tx),
                         SnapshotPublisher(SnapshotTopic::HandSkeleton, "GLOVE-LIVE-1", Handedness::Right)));
  // The task stores the snapshot of a frame for the skeleton topic to read, so the angles sent
  // here must not overtake it.
  runtime.handle().spawn(hand_joint_angles::run(std::move(in_rx), std::move(angles_tx), std::move(task).value()));

  // Goes frame by frame: both live results are awaited before the next frame is sent. Sent in one
  // go, frames could queue up and be skipped, and the live results would no longer match the
  // offline ones by seq.
  for (std::uint32_t seq = 1; seq <= 6; ++seq) {
    const schemas::EmfPoseArray frame = emf(seq, 0.02f * static_cast<float>(seq));
    ASSERT_TRUE(in_tx.send(bytes_of(frame)).ok());
    const auto live_angles = next_message<schemas::HandJointAngles>(angles_rx);
    const auto live_skeleton = next_message<schemas::HandSkeleton>(skel_rx);
    ASSERT_TRUE(live_angles && live_skeleton) << seq;
    // The offline pipeline gets the same frames in the same order as the live tasks.
    auto offline_angles = offline.value()->compute_hand_joint_angles(frame);
    auto offline_skeleton = offline.value()->compute_hand_skeleton(frame);
    ASSERT_TRUE(offline_angles.ok() && offline_skeleton.ok()) << seq;
    // Whole messages are compared, header included and with no tolerance: both ways must compute
    // the same numbers, not just close ones.
    EXPECT_EQ(*live_angles, *offline_angles) << seq;
    EXPECT_EQ(*live_skeleton, *offline_skeleton) << seq;
  }
}

}  // namespace hand_topics_test
}  // namespace kivo_sdk::devices::kivo_glove::handlers
