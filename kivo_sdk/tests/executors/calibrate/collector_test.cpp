// Collection of one pose over scripted frames at 100 Hz on a stepped clock:
// the hold, the collection, restarts, the movement wait, the deadline,
// cancellation and the end of the stream.
#include "kivo_sdk/executors/calibrate/collector.hpp"

#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"
#include "scripted_emf_source.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using namespace std::chrono_literals;
using execute::feedback::ExecuteFeedback;
using kivo::log::Level;
using testing::moving_frame;
using testing::pose_frame;
using testing::ScriptedEmfSource;

// Plain copy of an error's code and text for comparisons. Code 0 marks an error that is not an
// ExecuteError, with its full to_string() text as the message, so coded and uncoded errors fit in
// one table of cases.
struct ErrorCode {
  std::uint32_t code = 0;
  std::string message;
};
ErrorCode execute_error(const SdkError& e) {
  const auto* x = e.get_if<SdkError::ExecuteError>();
  return x ? ErrorCode{x->code, x->message} : ErrorCode{0, e.to_string()};
}

// Each test scripts frames into source_, calls run(), then checks the result against records_,
// seen_ and the clock. gtest builds a new fixture for each test, but within one test this state
// carries over from one run() to the next.
class CollectorTest : public ::testing::Test {
 protected:
  // Blocks until the pose is collected or has failed. The result of block_on wraps the collector's
  // own: the outer one must be ok, the inner one goes back to the test. EXPECT is used because
  // gtest's ASSERT macros only work in functions returning void.
  kivo::Result<CollectedPose, SdkError> run(const PoseStep& step) {
    // The environment points into the fixture, and its callbacks capture this; both outlive the
    // call because block_on returns only when the work is over.
    CollectionEnv env{clock_.get(), cancel_, &source_, [this](const ExecuteFeedback& r) { records_.push_back(r); },
                      [this](const EmfPoseArray&) { ++seen_; }};
    auto done = rt_.block_on(collect_one_pose(env, step, stability_));
    EXPECT_TRUE(done.ok());
    return std::move(done).value();
  }
  // The name must be in the pose table, because the lookup's pointer is dereferenced. The index
  // counts from zero, so index 0 of 6 is logged as "Pose 1/6".
  PoseStep step(std::uint32_t index, const char* pose) const {
    return {index, 6, pose, find_calibration_pose(pose)->constraints, false};
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      const auto s = *r.get_string("state");
      // Runs of the same state collapse to one entry, so tests compare transitions and not the
      // number of throttled records. A state that is entered again later, as after a restart, is
      // listed again.
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Returns null if no record has the state. The pointer leads into records_, so another run() may
  // invalidate it.
  const ExecuteFeedback* first(const char* state) const {
    for (const auto& r : records_) {
      if (r.get_string("state") == state) return &r;
    }
    return nullptr;
  }

  // Must stay declared before source_, which is built from it: members are initialised in
  // declaration order.
  std::shared_ptr<execute::SteppedExecutorClock> clock_ =
      std::make_shared<execute::SteppedExecutorClock>(execute::ExecutorClock::Instant{} + 1000s);
  ScriptedEmfSource source_{clock_, 10ms};
  kivo::rt::CancellationToken cancel_;
  // Handed to each run() from outside, so a test can put frames in the window before the collector
  // starts.
  StabilityWindow stability_{kStabilityWindowFrames, kStabilityThreshold};
  std::vector<ExecuteFeedback> records_;
  std::size_t seen_ = 0;
  kivo::rt::Runtime rt_ = kivo::rt::Runtime::current_thread("collect-test").value();
};

TEST_F(CollectorTest, AStillHandHoldsThenCollectsForASecond) {
  kivo::log::ScopedCapture capture(Level::Info);
  source_.push_n(pose_frame("pinch_index"), 300);
  const auto got = run(step(0, "pinch_index"));
  ASSERT_TRUE(got) << got.error().to_string();
  // Stable from the 20th frame, held to the 120th, collected to the 220th.
  EXPECT_EQ(got->frames.size(), 101u);
  EXPECT_EQ(got->attempts, 1u);
  EXPECT_EQ(got->discarded, 0u);
  // 300 frames were queued; the last 80 stay unread because collection stops as soon as it is
  // complete.
  EXPECT_EQ(source_.delivered(), 220u);
  // The frame callback sees every delivered frame, those of the hold included, not just the 101
  // that are kept.
  EXPECT_EQ(seen_, 220u);
  EXPECT_EQ(states(), (std::vector<std::string>{"waiting_stable", "collecting", "done"}));

  // The first record is due 0.3 s in, 110 ms into the hold.
  const auto& holding = records_.front();
  EXPECT_EQ(holding.get_string("state"), "waiting_stable");
  EXPECT_EQ(holding.get_u32("step_index"), 0u);
  EXPECT_EQ(holding.get_u32("step_total"), 6u);
  EXPECT_EQ(holding.get_string("step_name"), "pinch_index");
  EXPECT_EQ(holding.get_bool("variance_ok"), true);
  EXPECT_EQ(holding.get_bool("constraints_ok"), true);
  EXPECT_EQ(holding.get_f32("variance"), 0.0f);
  EXPECT_EQ(holding.get_f32("variance_target"), 0.0002f);
  // The hold began at the 20th frame, so 0.11 s is 11 frames of 10 ms later, at the 31st.
  EXPECT_NEAR(*holding.get_f32("hold_elapsed"), 0.11f, 1e-6);
  EXPECT_EQ(holding.get_f32("hold_target"), 1.0f);
  EXPECT_TRUE(holding.get_f32("diag_dist"));
  EXPECT_TRUE(holding.get_string("diag_metrics_json"));
  const auto* collecting = first("collecting");
  // Zero elapsed shows that this record goes out on entering the state, without waiting for the
  // throttle.
  EXPECT_EQ(collecting->get_f32("collect_elapsed"), 0.0f);
  EXPECT_EQ(collecting->get_f32("collect_target"), 1.0f);
  EXPECT_EQ(collecting->get_f32("variance"), 0.0f);
  // Both ends count: the 120th to the 220th frame is 101 frames spanning 100 intervals of 10 ms.
  EXPECT_EQ(records_.back().get_u32("frames_collected"), 101u);
  // Throttled: at least 0.3 s apart, except the first "collecting".
  EXPECT_LE(records_.size(), 10u);

  EXPECT_TRUE(capture->contains(Level::Info, kCollectorLogTarget,
                                "[calibrate] Pose 1/6: 'pinch_index' waiting for stability (hold 1.0s, collect 1.0s)"));
  EXPECT_TRUE(
      capture->contains(Level::Info, kCollectorLogTarget,
                        "[calibrate] Pose 1/6: 'pinch_index' stability confirmed (variance=0.000000), collecting"));
  EXPECT_TRUE(capture->contains(Level::Info, kCollectorLogTarget,
                                "[calibrate] Pose 1/6: 'pinch_index' collection complete (101 frames in 1.0s)"));
}

TEST_F(CollectorTest, MovingWhileCollectingDiscardsAndHoldsAgain) {
  kivo::log::ScopedCapture capture(Level::Warn);
  const auto still = pose_frame("pinch_index");
  source_.push_n(still, 170);  // collecting from the 120th
  // The 171st frame. Frames 120 to 170 had been collected by then, which gives the 51 discarded
  // below.
  source_.push(moving_frame(still, 1, 0.1f));
  source_.push_n(still, 400);
  const auto got = run(step(0, "pinch_index"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->attempts, 2u);
  EXPECT_EQ(got->discarded, 51u);
  EXPECT_EQ(got->frames.size(), 101u);
  // The moved frame leaves the window 20 frames later; then a full hold.
  EXPECT_EQ(source_.delivered(), 391u);
  EXPECT_TRUE(capture->contains(
      Level::Warn, kCollectorLogTarget,
      "[calibrate] Pose 'pinch_index' moved during collection, discarding 51 frames and restarting hold"));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"waiting_stable", "collecting", "waiting_stable", "collecting", "done"}));
}

TEST_F(CollectorTest, LeavingThePoseCountsLikeMoving) {
  source_.push_n(pose_frame("pinch_index"), 150);
  // The 151st frame leaves the pose, so frames 120 to 150 are dropped, 31 in all. The result
  // counts them as discarded and starts a second attempt, just as for movement.
  source_.push(pose_frame("pinch_index", {.inside = false}));
  source_.push_n(pose_frame("pinch_index"), 400);
  const auto got = run(step(0, "pinch_index"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->attempts, 2u);
  EXPECT_EQ(got->discarded, 31u);
}

TEST_F(CollectorTest, ALaterPoseWaitsForMovementFirst) {
  kivo::log::ScopedCapture capture(Level::Info);
  const auto still = pose_frame("pinch_middle");
  // Leaves a frame in the window as an earlier pose would, so the collector does not start from an
  // empty one.
  stability_.push(emf_positions(still));
  source_.push_n(still, 50);  // still the previous pose's hand: ignored
  source_.push(moving_frame(still, 1));
  source_.push_n(still, 300);
  // Step index 1 brings in the wait for movement; the tests with index 0 go straight to
  // "waiting_stable".
  const auto got = run(step(1, "pinch_middle"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(records_.front().get_string("state"), "waiting_movement");
  // A movement record is short: the "waiting_stable" record read in the first test has at least
  // twelve fields.
  EXPECT_EQ(records_.front().fields.size(), 4u);
  EXPECT_EQ(states(), (std::vector<std::string>{"waiting_movement", "waiting_stable", "collecting", "done"}));
  // One moved frame in ten: variance 0.02² · 0.1 · 0.9.
  EXPECT_TRUE(capture->contains(Level::Info, kCollectorLogTarget,
                                "[calibrate] Pose 2/6: 'pinch_middle' movement detected (variance=0.000036)"));
  EXPECT_TRUE(
      capture->contains(Level::Info, kCollectorLogTarget, "[calibrate] Pose 2/6: 'pinch_middle' waiting for movement"));
  // 51 frames to the move, 20 to fill the emptied window, 100 held, 100 collected.
  EXPECT_EQ(source_.delivered(), 51u + 20 + 100 + 100);
}

TEST_F(CollectorTest, TheDeadlineCoversThePoseAndWaitsForAnEmptyQueue) {
  kivo::log::ScopedCapture capture(Level::Warn);
  const auto start = clock_->now();
  // 121 s of a moving hand: frames that are ready keep the pose going.
  const auto base = pose_frame("pinch_index");
  // 12100 frames of 10 ms make 121 s, one second beyond the 120 s limit. Changing frames keep the
  // hold from ever completing.
  for (std::size_t k = 0; k < 12100; ++k) source_.push(moving_frame(base, k));
  const auto got = run(step(0, "pinch_index"));
  ASSERT_FALSE(got);
  const auto e = execute_error(got.error());
  EXPECT_EQ(e.code, 0x4101u);
  EXPECT_EQ(e.message, "Pose 'pinch_index' timed out after 120s");
  EXPECT_EQ(got.error().to_string(), "Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 120s");
  // The 100 frames past the limit are still read; the timeout is returned only once no frame is
  // ready.
  EXPECT_EQ(source_.delivered(), 12100u);
  EXPECT_EQ(clock_->now() - start, 121s);
  EXPECT_TRUE(
      capture->contains(Level::Warn, kCollectorLogTarget, "[calibrate] Pose 'pinch_index' timed out after 120s"));
}

TEST_F(CollectorTest, CancellationWinsOverAReadyFrame) {
  kivo::log::ScopedCapture capture(Level::Warn);
  source_.push(pose_frame("pinch_index"));
  // Cancelled before run(), so the token and a queued frame are both ready at the collector's
  // first wait. The frame must stay in the queue.
  cancel_.cancel();
  const auto got = run(step(0, "pinch_index"));
  ASSERT_FALSE(got);
  EXPECT_EQ(execute_error(got.error()).code, 0x4103u);
  EXPECT_EQ(execute_error(got.error()).message, "Calibration cancelled by user");
  EXPECT_EQ(source_.remaining(), 1u);
  EXPECT_TRUE(
      capture->contains(Level::Warn, kCollectorLogTarget, "[calibrate] Cancelled by user during pose 'pinch_index'"));
}

TEST_F(CollectorTest, TheEndOfTheStream) {
  struct Case {
    SdkError error;
    std::uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {SdkError::StreamClosed{}, 0x4102, "EMF data stream closed during pose 'pinch_ring'"},
      {SdkError::Disconnected{}, 0x4102, "EMF data stream closed during pose 'pinch_ring'"},
      {SdkError::Internal{"boom"}, 0, "Internal error: boom"},
  };
  // The cases share one fixture. Each error ends its run with the script used up, and 3 x 5 frames
  // stay below the 20 needed for stability, so no case can start collecting.
  for (const auto& c : cases) {
    kivo::log::ScopedCapture capture(Level::Warn);
    source_.push_n(pose_frame("pinch_ring"), 5);
    source_.push_error(c.error);
    const auto got = run(step(0, "pinch_ring"));
    ASSERT_FALSE(got);
    const auto e = execute_error(got.error());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);
    // The capture is new for each case, so each kind of error, the uncoded one included, must log
    // exactly one line at this level.
    EXPECT_EQ(capture->lines().size(), 1u);
  }
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
