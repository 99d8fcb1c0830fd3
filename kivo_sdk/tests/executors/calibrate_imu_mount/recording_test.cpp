// One attempt's recording: the rest detector, the wait for rest, the
// timestamp jump, the EMF lead-in and the completion rules.
#include "kivo_sdk/executors/calibrate_imu_mount/recording.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kivo_rt/log.hpp"
#include "scripted.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

using execute::feedback::ExecuteFeedback;
using kivo::log::Level;
using testing::CountingSummary;
using testing::emf_frame;
using testing::ScriptedIdentification;
using Instant = kivo::rt::Instant;

ImuMountSample sample(double t, double speed = 0.0) {
  ImuMountSample s;
  s.t = t;
  s.gyro = {speed, 0, 0};
  s.accel = {0, 0, 9.81};
  return s;
}

struct Harness {
  // By default the recording never completes.
  explicit Harness(Target target = Target::Thumb, CountingSummary summary = {1u << 30}) {
    ident->summary = summary;
    rec.emplace(
        StepInfo{1, 3, target}, ident, [this](const ExecuteFeedback& f) { reports.push_back(f); }, Instant{});
  }
  // Samples at 200 Hz over [t0, t1), the clock moving with them.
  bool feed(double t0, double t1, double speed = 0.0) {
    bool done = false;
    for (double t = t0; t < t1 - 1e-9; t += 0.005) {
      clock += std::chrono::milliseconds(5);
      done = rec->on_imu(sample(t, speed), clock);
    }
    return done;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(*r.get_string("state"));
    return out;
  }

  std::shared_ptr<ScriptedIdentification> ident = std::make_shared<ScriptedIdentification>();
  std::optional<StepRecording> rec;
  std::vector<ExecuteFeedback> reports;
  Instant clock{};
};

TEST(ImuMountRestDetector, MeanSpeedOverAQuarterSecond) {
  RestDetector d;
  EXPECT_EQ(d.feed(1.0, 0.0), 0.0);  // rest starts
  EXPECT_NEAR(d.feed(1.1, 0.1), 0.1, 1e-12);
  EXPECT_NEAR(d.feed(1.2, 0.3), 0.2, 1e-12);  // mean 0.133
  EXPECT_EQ(d.feed(1.3, 0.5), 0.0);           // mean (0.1 + 0.3 + 0.5) / 3 = 0.3 over (1.05, 1.3]
  EXPECT_EQ(d.feed(1.6, 0.1), 0.0);           // window (1.35, 1.6]: 0.1, a new rest
  EXPECT_NEAR(d.feed(1.7, 0.1), 0.1, 1e-12);
  d.reset();
  EXPECT_EQ(d.feed(2.0, 0.0), 0.0);
}

TEST(ImuMountRecording, WaitsForRestThenRecordsFromTheRestStart) {
  Harness h;
  h.rec->announce();
  EXPECT_FALSE(h.feed(0.005, 1.0, 1.0));  // moving
  EXPECT_FALSE(h.rec->recording());
  EXPECT_FALSE(h.feed(1.0, 4.6));  // 3.6 s still
  ASSERT_TRUE(h.rec->recording());
  // The list starts with the rest that let the recording start.
  const auto& imu = h.rec->imu();
  ASSERT_FALSE(imu.empty());
  EXPECT_NEAR(imu.front().t, 1.15, 0.15);
  EXPECT_LE(imu.front().t, imu.back().t - 3.0 + 1e-9);

  const auto states = h.states();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "waiting_rest");
  EXPECT_EQ(h.reports.front().fields.at("rest_elapsed"), params::ParamValue::from_f64(0.0));
  EXPECT_EQ(h.reports.front().fields.at("rest_target"), params::ParamValue::from_f64(3.0));
  EXPECT_EQ(*h.reports.front().get_u32("step_index"), 1u);
  EXPECT_EQ(*h.reports.front().get_u32("step_total"), 3u);
  EXPECT_EQ(*h.reports.front().get_string("step_name"), "thumb");
  // Waiting reports at most every 0.3 s of the clock: about 4.2 s of waiting.
  const auto waiting = std::count(states.begin(), states.end(), "waiting_rest");
  EXPECT_GE(waiting, 12);
  EXPECT_LE(waiting, 16);
  // The first recording report is the start: nothing analysed yet.
  const auto first = std::find(states.begin(), states.end(), "recording");
  ASSERT_NE(first, states.end());
  const ExecuteFeedback& start = h.reports[static_cast<std::size_t>(first - states.begin())];
  EXPECT_EQ(start.fields.at("elapsed"), params::ParamValue::from_f64(0.0));
  EXPECT_EQ(*start.get_u32("phases"), 0u);
  EXPECT_EQ(start.fields.at("swept_deg"), params::ParamValue::from_f64(0.0));
  EXPECT_GE(start.fields.at("trailing_rest_s").to_f64().value_or(0), 3.0);
  EXPECT_EQ(std::find(first + 1, states.end(), "waiting_rest"), states.end());
}

TEST(ImuMountRecording, CompletesWhenTheSummarySaysSoAtAnAnalysis) {
  Harness h(Target::Thumb, CountingSummary{800});
  EXPECT_FALSE(h.feed(0.005, 3.2));
  ASSERT_TRUE(h.rec->recording());
  EXPECT_TRUE(h.feed(3.2, 8.0, 1.0));
  const std::size_t n = h.rec->imu().size();
  EXPECT_GE(n, 800u);
  EXPECT_LT(n, 800u + 101u);  // the next analysis after the 800th sample, 0.5 s later at most
  EXPECT_EQ(h.states().back(), "recording");
  EXPECT_EQ(*h.reports.back().get_u32("phases"), 2u);
  EXPECT_EQ(h.reports.back().fields.at("swept_deg"), params::ParamValue::from_f64(120.0));
  EXPECT_EQ(h.reports.back().fields.at("trailing_rest_s"), params::ParamValue::from_f64(2.5));
  EXPECT_TRUE(h.rec->on_imu(sample(9.0), h.clock));  // stays complete
}

TEST(ImuMountRecording, CompletionRules) {
  using Summary = kf_calib::ImuRecordingSummary;
  struct Case {
    const char* what;
    Target target;
    Summary summary;
    bool complete;
  };
  const Case cases[] = {
      {"finger", Target::Index, {{{0, 1, 60}, {1, 2, 50}}, 0, 2.0, 0}, true},
      {"second sweep 49°", Target::Index, {{{0, 1, 90}, {1, 2, 49}}, 0, 3.0, 0}, false},
      {"one phase", Target::Index, {{{0, 1, 200}}, 0, 3.0, 0}, false},
      {"trailing rest short", Target::Index, {{{0, 1, 60}, {1, 2, 60}}, 0, 1.99, 0}, false},
      {"palm", Target::Palm, {{}, 400, 2.0, 0}, true},
      {"palm 399°", Target::Palm, {{{0, 1, 300}, {1, 2, 300}}, 399, 5.0, 0}, false},
      {"palm short rest", Target::Palm, {{}, 900, 1.5, 0}, false},
  };
  for (const auto& c : cases) {
    Harness h(c.target);
    h.ident->summary = [&c](std::span<const ImuMountSample>) { return c.summary; };
    h.feed(0.005, 3.2);
    ASSERT_TRUE(h.rec->recording()) << c.what;
    EXPECT_EQ(h.feed(3.2, 6.0), c.complete) << c.what;
  }
}

TEST(ImuMountRecording, TimestampJumpOver5sResetsTheAttempt) {
  // Jumps of either sign count by their size; the stream starts at 10 s so
  // that a jump back still lands on a positive time.
  struct Case {
    double gap;
    const char* line;  // the warn line of a reset, "" for none
  };
  for (const Case& c :
       {Case{6.0, "calibrate_imu_mount: IMU timestamp jumped 6.0s, step 'thumb' buffer reset"}, Case{5.0, ""},
        Case{-6.0, "calibrate_imu_mount: IMU timestamp jumped -6.0s, step 'thumb' buffer reset"}, Case{-5.0, ""}}) {
    SCOPED_TRACE(c.gap);
    Harness h;
    kivo::log::ScopedCapture capture(Level::Trace);
    h.feed(10.005, 13.2);
    ASSERT_TRUE(h.rec->recording());
    h.rec->on_emf(emf_frame(13.2));
    h.clock += std::chrono::milliseconds(5);
    const double last = h.rec->imu().back().t;
    h.rec->on_imu(sample(last + c.gap), h.clock);
    const bool reset = *c.line != '\0';
    EXPECT_EQ(h.rec->recording(), !reset);
    EXPECT_EQ(h.rec->emf()[0].empty(), reset);
    EXPECT_EQ(capture->count_containing(Level::Warn, kLogTarget, "IMU timestamp jumped"), reset ? 1u : 0u);
    if (reset) {
      EXPECT_TRUE(capture->contains(Level::Warn, kLogTarget, c.line));
      // Waiting again: a new rest of 3 s starts the recording again.
      h.feed(last + c.gap + 0.005, last + c.gap + 3.3);
      EXPECT_TRUE(h.rec->recording());
    }
  }
}

TEST(ImuMountRecording, IgnoresNonPositiveTimes) {
  Harness h;
  h.feed(0.005, 3.2);
  ASSERT_TRUE(h.rec->recording());
  const std::size_t n = h.rec->imu().size();
  h.rec->on_imu(sample(0.0), h.clock);
  h.rec->on_imu(sample(-1.0), h.clock);
  EXPECT_EQ(h.rec->imu().size(), n);
  EXPECT_TRUE(h.rec->recording());  // no jump either
}

TEST(ImuMountRecording, LeadInKeeps600FramesAndTheRecordingSpan) {
  Harness h;
  // 700 frames while waiting, 100 Hz from t = 0.01; the oldest 100 go.
  for (int k = 1; k <= 700; ++k) h.rec->on_emf(emf_frame(k * 0.01));
  h.rec->on_emf(emf_frame(0.0));  // timestamp 0: dropped
  EXPECT_EQ(h.rec->lead_in_frames(), 600u);
  // Moving until 4.0 s, then still: the rest (and the recording) start near 4.0 s.
  h.feed(0.005, 4.0, 1.0);
  h.feed(4.0, 7.8);
  ASSERT_TRUE(h.rec->recording());
  EXPECT_EQ(h.rec->lead_in_frames(), 0u);
  const double start = h.rec->imu().front().t;
  const auto& emf = h.rec->emf();
  ASSERT_EQ(emf.size(), 5u);
  ASSERT_FALSE(emf[0].empty());
  EXPECT_GE(emf[0].front().t, start);
  EXPECT_LT(emf[0].front().t, start + 0.0101);
  EXPECT_NEAR(emf[0].back().t, 7.0, 1e-9);
  for (const auto& list : emf) EXPECT_EQ(list.size(), emf[0].size());
  // While recording, frames go straight to the lists.
  h.rec->on_emf(emf_frame(7.9));
  EXPECT_NEAR(h.rec->emf()[4].back().t, 7.9, 1e-9);
}

TEST(ImuMountRecording, EmfFramePosesBeyondFiveAndNonFiniteAreSkipped) {
  std::vector<std::vector<EmfOrientationSample>> lists;
  auto frame = emf_frame(2.5, 7);
  frame.poses[2].pose.orientation.x = NAN;
  frame.poses[3].confidence = INFINITY;
  frame.poses[1].pose.orientation = {0.5f, -0.5f, 0.5f, 0.5f};
  frame.poses[1].confidence = 0.25f;
  push_emf_frame(lists, frame);
  ASSERT_EQ(lists.size(), 5u);
  const std::vector<std::size_t> sizes{lists[0].size(), lists[1].size(), lists[2].size(), lists[3].size(),
                                       lists[4].size()};
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 0, 0, 1}));
  EXPECT_EQ(lists[1][0].orientation, Eigen::Vector4d(0.5, -0.5, 0.5, 0.5));
  EXPECT_EQ(lists[1][0].t, 2.5);
  EXPECT_EQ(lists[1][0].confidence, 0.25);
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_imu_mount
