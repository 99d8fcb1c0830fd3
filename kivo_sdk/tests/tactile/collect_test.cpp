// One tactile collection step over a scripted glove: pairing within the
// window, the frames dropped and why, the frame checks, the bag written, the
// stream and cancellation endings, and the bag size limit.
#include "kivo_sdk/tactile/collect.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "scripted_collect.hpp"

namespace kivo_sdk::tactile {
namespace {

namespace tc = kivo_tactile_calibrator;
using kivo::log::Level;
using testing::pose_message;
using testing::ScriptedGlove;
using testing::tactile_frame;

// Runs the collection step against a scripted glove and checks its outcome, its log lines and the
// bag it leaves on disk. The fixture creates a user in a temporary home, and each test fills the
// glove's poses and frames, builds a request and passes both to run(). Frame times are offsets in
// microseconds from the single pose time below, so each frame's distance from the pose decides
// whether it pairs. The last two tests check the output path rules and the joint movement test
// without a glove.
constexpr std::uint64_t kPoseUs = 1'000'000;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = users::create_user("Tia", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    user_id_ = user->user_id;
  }

  // Call this after any reset of glove_, because the clock takes the drain that the glove holds at
  // that moment. Only status events are kept, in order; other events are ignored.
  CollectRequest request(float seconds = 0.5f) {
    CollectRequest r;
    r.user_id = user_id_;
    r.step = 2;
    r.pose = "claw_curl";
    r.seconds = seconds;
    r.clock = std::make_shared<testing::DrainClock>(glove_.drain);
    r.on_event = [this](const CollectEvent& e) {
      if (const auto* s = std::get_if<CollectEvent::Status>(&e.event)) statuses_.push_back(s->text);
    };
    return r;
  }
  // n frames 1 ms apart, all within the window of the one pose.
  void paired_frames(std::size_t n, std::uint64_t first_us = kPoseUs - 25'000) {
    // With the default start the frames run from 25 ms before the pose. The 76th lands exactly on
    // the edge 50 ms after it, so a larger n adds frames outside the window.
    for (std::size_t i = 0; i < n; ++i) glove_.frames.emplace_back(tactile_frame(first_us + 1000 * i));
  }
  std::filesystem::path base() const { return *home::user_calibration_data_dir(user_id_, glove_.sn); }
  static std::string text(const kivo::Result<CollectOutcome, SdkError>& r) {
    return r ? std::string("ok") : r.error().to_string();
  }

  // Declared first, so it exists before SetUp creates the user and is destroyed after the other
  // members.
  kivo_sdk::testing::TempHome home_;
  std::string user_id_;
  ScriptedGlove glove_;
  std::vector<std::string> statuses_;
};

// Both edges of the window are inclusive: the two frames at exactly 50,000 µs pair, and those 1 µs
// further out are stale. That gives 48 + 2 = 50 paired out of 52 received.
TEST_F(CollectTest, PairsWithinFiftyMillisecondsAndWritesTheBag) {
  glove_.poses.emplace_back(pose_message(kPoseUs));
  glove_.frames.emplace_back(tactile_frame(kPoseUs - 50'001));  // stale
  glove_.frames.emplace_back(tactile_frame(kPoseUs - 50'000));  // paired: the window's edge
  paired_frames(48);
  glove_.frames.emplace_back(tactile_frame(kPoseUs + 50'000));  // paired: the other edge
  glove_.frames.emplace_back(tactile_frame(kPoseUs + 50'001));  // stale
  auto out = run(glove_, request());
  ASSERT_TRUE(out) << text(out);
  EXPECT_EQ(out->paired_frames, 50u);
  EXPECT_EQ(out->drop_stale, 2u);
  EXPECT_EQ(out->drop_no_pose, 0u);
  EXPECT_EQ(out->tactile_rx, 52u);
  EXPECT_EQ(out->pose_rx, 1u);
  EXPECT_FLOAT_EQ(out->drop_fraction, 2.0f / 52.0f);
  EXPECT_FALSE(out->tactile_flat);
  EXPECT_FLOAT_EQ(out->tactile_dynamic_range, 12.0f);
  EXPECT_FALSE(out->joints_moved);  // one pose held
  EXPECT_EQ(out->bag_path, base() / "step2_claw_curl.bag");
  EXPECT_EQ(statuses_, (std::vector<std::string>{"ready", "saving"}));

  // The bag is read back through the calibrator's own reader, so the test covers what a consumer
  // of the file gets and not only the returned outcome.
  auto bag = tc::inspect_calibration_bag(out->bag_path);
  ASSERT_TRUE(bag) << bag.error().to_string();
  EXPECT_EQ(bag->pose, "claw_curl");
  EXPECT_EQ(bag->hand_side, "left");
  EXPECT_EQ(bag->frames, 50u);
  EXPECT_EQ(bag->recorded_at.size(), 20u);
  ASSERT_EQ(bag->t.size(), 50u);
  EXPECT_EQ(bag->t.front(), 0.0);  // the first paired frame is t = 0
  // The first paired frame is at 950,000 µs and the last at 1,050,000 µs, which is 0.1 s apart.
  EXPECT_NEAR(bag->t.back(), 0.1, 1e-12);
  for (std::size_t i = 1; i < bag->t.size(); ++i) EXPECT_GT(bag->t[i], bag->t[i - 1]);
  // Finger f's joints j < 4, in finger order.
  EXPECT_DOUBLE_EQ(bag->qpos[4 * 1 + 2], 0.1 + 0.01 * 7);
  // Each frame holds 20 joint values, four for each finger, and 744 pressures, both stored frame
  // after frame.
  EXPECT_EQ(bag->qpos.size(), 50u * 20);
  EXPECT_EQ(bag->pressure.size(), 50u * 744);
}

TEST_F(CollectTest, FramesThatCannotBePairedAreCountedAndTooFewFail) {
  struct Case {
    const char* name;
    bool pose;
    std::size_t taxels;
    std::size_t frames;
    std::uint64_t drop_no_pose, drop_stale, drop_dim;
    const char* message;
  };
  // 49 frames is one short of the 50 that succeed in the other tests. The remaining cases have 60,
  // so they fail because of what was dropped and not because too few were sent.
  const Case cases[] = {
      {"49 paired", true, 744, 49, 0, 0, 0, "only 49 aligned frames captured"},
      {"no pose", false, 744, 60, 60, 0, 0, "only 0 aligned frames captured"},
      {"legacy 768", true, 768, 60, 0, 0, 60, "drop_dim=60 — drop_dim>0 means non-744 tactile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glove_ = ScriptedGlove{};
    if (c.pose) glove_.poses.emplace_back(pose_message(kPoseUs));
    // At 100 µs apart, even the 60th frame is only 5.9 ms from the pose, so none can be dropped as
    // stale.
    for (std::size_t i = 0; i < c.frames; ++i) glove_.frames.emplace_back(tactile_frame(kPoseUs + 100 * i, c.taxels));
    // Created anew for each case, so the counts below do not carry over from the case before.
    kivo::log::ScopedCapture capture(Level::Info);
    auto out = run(glove_, request());
    ASSERT_FALSE(out);
    const std::string t = out.error().to_string();
    EXPECT_EQ(t.rfind("Internal error: tactile collect: only ", 0), 0u) << t;
    EXPECT_NE(t.find(c.message), std::string::npos) << t;
    EXPECT_NE(
        t.find(fmt::format("(drop_no_pose={}, drop_stale={}, drop_dim={}", c.drop_no_pose, c.drop_stale, c.drop_dim)),
        std::string::npos)
        << t;
    // Sixty frames of the wrong length give one log line, not sixty.
    EXPECT_EQ(
        capture->count_containing(Level::Error, kCollectLogTarget, "collect: tactile frame len 768 != expected 744"),
        c.taxels == 768 ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(base() / "step2_claw_curl.bag"));
  }
}

// The 50 good frames end at 24 ms after the pose, so one extra frame repeats that time and the
// other goes back to 10 ms. Both count as received but under no drop reason, and the two share one
// warning.
TEST_F(CollectTest, RepeatedTimestampsAreDroppedUncountedWithOneWarning) {
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(50);
  glove_.frames.emplace_back(tactile_frame(kPoseUs + 24'000));  // the last one again
  glove_.frames.emplace_back(tactile_frame(kPoseUs + 10'000));  // reversed
  kivo::log::ScopedCapture capture(Level::Info);
  auto out = run(glove_, request());
  ASSERT_TRUE(out) << text(out);
  EXPECT_EQ(out->paired_frames, 50u);
  EXPECT_EQ(out->tactile_rx, 52u);
  EXPECT_EQ(out->drop_no_pose + out->drop_stale + out->drop_dim, 0u);
  EXPECT_EQ(
      capture->count_containing(Level::Warn, kCollectLogTarget, "collect: dropping non-monotonic tactile timestamp"),
      1u);
}

TEST_F(CollectTest, NegativeTaxelsBecomeNanAndInfiniteOnesFail) {
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(50);
  // Frame 3 is also row 3 of the bag because every frame pairs, so its taxel 5 is found at 3 * 744
  // + 5.
  std::get<TactileFrame>(glove_.frames[3]).data[5] = -2.0f;
  auto out = run(glove_, request());
  ASSERT_TRUE(out) << text(out);
  auto bag = tc::inspect_calibration_bag(out->bag_path);
  ASSERT_TRUE(bag);
  EXPECT_TRUE(std::isnan(bag->pressure[3 * 744 + 5]));

  glove_ = ScriptedGlove{};
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(50);
  // The reported index runs over the whole bag: frame 2, taxel 7 is 2 * 744 + 7 = 1495.
  std::get<TactileFrame>(glove_.frames[2]).data[7] = std::numeric_limits<float>::infinity();
  auto bad = run(glove_, request());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Internal error: tactile collect: bag frame validation: infinite pressure at taxel index 1495");
}

TEST_F(CollectTest, StreamEndsAndSubscriptionsFailWithTheirContext) {
  struct Case {
    const char* name;
    std::function<void(ScriptedGlove&)> script;
    const char* text;
  };
  const Case cases[] = {
      {"tactile ends",
       [](ScriptedGlove& g) {
         g.poses.emplace_back(pose_message(kPoseUs));
         g.frames.emplace_back(tactile_frame(kPoseUs));
         // An error in the script in place of a frame is how the stream ends.
         g.frames.emplace_back(SdkError::StreamClosed{});
       },
       "Internal error: tactile collect: tactile stream ended after 1 frame(s): "},
      {"pose ends",
       [](ScriptedGlove& g) {
         g.poses.emplace_back(pose_message(kPoseUs));
         // No tactile frame is scripted here, yet the message says one frame: the count is of the
         // stream that ended.
         g.poses.emplace_back(SdkError::StreamClosed{});
       },
       "Internal error: tactile collect: pose stream ended after 1 frame(s): "},
      {"pose subscription",
       [](ScriptedGlove& g) { g.pose_subscribe_error = SdkError::PathNotFound{"hand_joint_angles"}; },
       "Internal error: tactile collect: subscribe hand_joint_angles: "},
      {"tactile subscription", [](ScriptedGlove& g) { g.tactile_subscribe_error = SdkError::PathNotFound{"tactile"}; },
       "Internal error: tactile collect: subscribe tactile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glove_ = ScriptedGlove{};
    c.script(glove_);
    // An hour-long step keeps the duration from being what ends the run; the scripted failure has
    // to.
    auto out = run(glove_, request(3600.0f));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string().rfind(c.text, 0), 0u) << out.error().to_string();
  }
}

TEST_F(CollectTest, AnUnreadableHandSideIsUnknown) {
  // Failing to read the side does not fail the step: the bag is still written, with "unknown" in
  // its place.
  glove_.side = kivo::err(SdkError::OperationTimeout{});
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(50);
  auto out = run(glove_, request());
  ASSERT_TRUE(out) << text(out);
  EXPECT_EQ(tc::inspect_calibration_bag(out->bag_path)->hand_side, "unknown");
}

// Sixty frames would be enough for a bag, so its absence comes from the cancellation and not from
// a shortage of frames.
TEST_F(CollectTest, CancellingEndsTheStepPromptlyWithoutABag) {
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(60);
  CollectRequest r = request(10.0f);
  // Cancellation is timed in real time here, so the system clock replaces the scripted one.
  r.clock = execute::system_executor_clock();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::time_point::max()};
  r.cancelled = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - start < std::chrono::seconds(1)) return false;
    auto expected = std::chrono::steady_clock::time_point::max();
    // The exchange succeeds only while the initial maximum is stored, so the time of the first
    // true answer is kept however often the callback is asked. The delay measured below therefore
    // starts when the step could first know of the cancellation.
    cancelled_at.compare_exchange_strong(expected, now);
    return true;
  };
  auto out = run(glove_, r);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Internal error: tactile collect: collection cancelled before duration elapsed");
  EXPECT_LT(back - cancelled_at.load(), std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(base() / "step2_claw_curl.bag"));
}

// A long step at the full rate would outgrow what a bag reader accepts: the
// recording ends with the frames that fit, and they are written.
TEST_F(CollectTest, AFrameThatWouldOutgrowTheBagEndsTheRecordingEarly) {
  glove_.poses.emplace_back(pose_message(kPoseUs));
  paired_frames(80);
  CollectRequest r = request(3600.0f);
  // The limit is the exact size of a 60-frame bag: the 60th frame still fits and the 61st ends the
  // recording. The file size must then equal the limit.
  r.max_bag_bytes = bag_bytes_for("claw_curl", "left", 60);
  kivo::log::ScopedCapture capture(Level::Info);
  auto out = run(glove_, r);
  ASSERT_TRUE(out) << text(out);
  EXPECT_EQ(out->paired_frames, 60u);
  const auto size = std::filesystem::file_size(out->bag_path);
  EXPECT_EQ(size, r.max_bag_bytes);
  EXPECT_EQ(capture->count_containing(Level::Warn, kCollectLogTarget, "ending the recording early"), 1u);
}

// An output ending in .bag names the file itself; anything else is a directory that gets the
// default file name. Relative outputs go under the base, absolute ones replace it. The extension
// must match exactly, so d.bagx is a directory.
TEST(CollectBagPath, OutputPathRules) {
  const std::filesystem::path base = "/home/u/.kivo/sdk/cal";
  struct Case {
    std::optional<std::string> output;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {std::nullopt, base / "step3_abduction.bag"},
      {"runs/x", base / "runs/x/step3_abduction.bag"},
      {"/tmp/a/b.bag", "/tmp/a/b.bag"},
      {"c.bag", base / "c.bag"},
      {"/tmp/d.bagx", "/tmp/d.bagx/step3_abduction.bag"},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_bag_path(base, 3, "abduction", c.output), c.expected);
}

TEST(JointsVary, AnyColumnBeyondTheTolerance) {
  std::vector<double> q(3 * 20, 0.5);
  EXPECT_FALSE(joints_vary(q, 3));
  // Index 59 is the last joint of the last of three frames, so a scan that stops a row or column
  // early would miss the change.
  q[2 * 20 + 19] = 0.5 + 1e-4;  // exactly the tolerance: still
  EXPECT_FALSE(joints_vary(q, 3));
  q[2 * 20 + 19] = 0.5 + 2e-4;
  EXPECT_TRUE(joints_vary(q, 3));
  // No frames means no movement, and the empty vector must not be read.
  EXPECT_FALSE(joints_vary({}, 0));
}

}  // namespace
}  // namespace kivo_sdk::tactile
