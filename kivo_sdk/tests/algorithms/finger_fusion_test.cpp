// The per-finger fusion: the confidence gate, the ramp timer, the filter
// signs per side, and a finger through trusted EMF, an EMF loss with the
// finger IMU moving (synthetic IMU samples) and EMF's return.
#include "kivo_sdk/algorithms/finger_fusion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "kivo_testing/sdk/synthetic_finger_imu.hpp"

namespace kivo_sdk::algorithms::finger_fusion {
namespace {

using kivo_sdk::testing::JointAngles;
using kivo_sdk::testing::SyntheticFingerImu;

constexpr double kDt = 1.0 / 120.0;

TEST(WrapAngle, HalfTurnWrapsToMinusPi) {
  EXPECT_EQ(wrap_angle(std::numbers::pi), -std::numbers::pi);
  EXPECT_EQ(wrap_angle(-std::numbers::pi), -std::numbers::pi);
  EXPECT_NEAR(wrap_angle(3 * std::numbers::pi), -std::numbers::pi, 1e-12);
  EXPECT_NEAR(wrap_angle(0.5 + 4 * std::numbers::pi), 0.5, 1e-12);
}

struct GateCase {
  const char* name;
  std::function<double(int)> confidence;  // per frame
  int frames;
  std::function<void(int frame, bool trusted)> check;
};

TEST(ConfidenceGate, HoldDropAndFallRate) {
  const GateCase cases[] = {
      {"0.9 steady from untrusted: trusted after 0.4 s of frames", [](int) { return 0.9; }, 60,
       [](int i, bool trusted) {
         // Frame i ends (i + 1) / 120 s of holding.
         if (i + 1 <= 47) {
           EXPECT_FALSE(trusted) << i;
         }
         if (i + 1 >= 49) {
           EXPECT_TRUE(trusted) << i;
         }
       }},
      {"a drop to 0.8 untrusts on that frame", [](int i) { return i < 60 ? 0.9 : 0.8; }, 61,
       [](int i, bool trusted) {
         if (i == 59) {
           EXPECT_TRUE(trusted);
         }
         if (i == 60) {
           EXPECT_FALSE(trusted);
         }
       }},
      {"falling by 2/s untrusts while still above 0.85",
       [](int i) { return i < 60 ? 1.0 : 1.0 - 2.0 * (i - 59) / 120; }, 70,
       [](int i, bool trusted) {
         if (i == 60) {
           EXPECT_TRUE(trusted);
         }
         if (i == 67) {
           EXPECT_FALSE(trusted);
           EXPECT_GT(1.0 - 2.0 * (i - 59) / 120, 0.86);
         }
       }},
      {"below 0.85 never builds up trust", [](int) { return 0.84; }, 120,
       [](int, bool trusted) { EXPECT_FALSE(trusted); }},
      {"a confidence rising fast holds the hold back until its rate settles",
       [](int i) { return std::min(0.9, 0.3 + 0.02 * i); }, 180,
       [](int i, bool trusted) {
         // 2.4/s for 30 frames leaves a smoothed rate of about 0.62/s, which
         // takes about 72 frames to fall below 0.3/s; then 0.4 s of hold.
         if (i <= 140) {
           EXPECT_FALSE(trusted) << i;
         }
         if (i >= 160) {
           EXPECT_TRUE(trusted) << i;
         }
       }},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfidenceGate g;
    for (int i = 0; i < c.frames; ++i) c.check(i, g.update(c.confidence(i), kDt));
  }
}

TEST(ConfigureFilter, SignsAndMirrorPerSide) {
  OnlineJointKf f;
  configure_filter(f, true);
  EXPECT_TRUE(f.mirror);
  EXPECT_EQ((std::array<double, 4>{f.signs[0], f.signs[1], f.signs[2], f.signs[3]}),
            (std::array<double, 4>{1, -1, 1, 1}));
  configure_filter(f, false);
  EXPECT_FALSE(f.mirror);
  EXPECT_EQ((std::array<double, 4>{f.signs[0], f.signs[1], f.signs[2], f.signs[3]}),
            (std::array<double, 4>{-1, -1, -1, -1}));
}

TEST(RampTimer, AdvancesTheRampOnlyWhileTheImuIsSilentAndEmfTrusted) {
  OnlineJointKf f;
  f.seed_ramp(kRampThreshold, kRampTarget);
  RampTimer t;
  t.update(f, true, kDt);  // first frame: remembers the step count
  for (int i = 0; i < 23; ++i) t.update(f, true, kDt);
  EXPECT_EQ(f.ramp_progress, 0);  // 23 frames < 0.2 s
  t.update(f, true, kDt);
  t.update(f, true, kDt);
  EXPECT_GT(f.ramp_progress, 0);
  const double p = f.ramp_progress;
  t.update(f, false, kDt);
  EXPECT_EQ(f.ramp_progress, p);  // untrusted: no advance
  f.imu_steps += 1;               // the IMU stepped: the silence starts over
  t.update(f, true, kDt);
  EXPECT_EQ(t.accumulated(), 0);
  t.update(f, true, kDt);
  EXPECT_EQ(f.ramp_progress, p);
}

// A finger of the right hand fed frame by frame: trusted or lost EMF, with
// the finger IMU stepping between frames (4 steps per 8 ms frame) or silent.
struct FingerRig {
  OnlineJointKf filter;
  FingerFusion fusion{false, true};
  SyntheticFingerImu gen;
  std::vector<testing::ImuPair> samples;
  std::size_t next = 0;
  double frame_dt = 0.008;

  FingerRig() {
    configure_filter(filter, true);
    gen.joints = [](double t) {
      return JointAngles{0.05, 0.2 + 0.3 * std::min(t, 2.0), 0.3 + 0.45 * std::min(t, 2.0)};
    };
    samples = gen.generate(0.002, 20000);
  }
  void imu(int steps) {
    for (int i = 0; i < steps; ++i, ++next) {
      filter.feed_palm(samples[next].palm_accel, samples[next].palm_gyro);
      filter.step_imu(samples[next].finger_accel, samples[next].finger_gyro);
    }
  }
  FingerResult frame(double confidence, const Angles& solver, bool imu_moving = true) {
    if (imu_moving) imu(4);
    FingerFrame in;
    in.confidence = confidence;
    in.joints = {Vec3(0, 0, 0), Vec3(0, 0, -0.045), Vec3(0, 0, -0.07), Vec3(0, 0, -0.09)};
    in.solver = solver;
    return fusion.step(filter, in, frame_dt, kRightThumbBase);
  }
};

TEST(FingerFusion, NeverEmfUpdatedGivesTheSolverAnglesWithState2) {
  FingerRig rig;
  const Angles a{0.3, 0.1, 0.4, 0.2, 0};
  for (int i = 0; i < 100; ++i) {
    const FingerResult r = rig.frame(0.5, a);
    EXPECT_EQ(r.angles, a);
    EXPECT_EQ(r.state, FusedState::FilterUncorrected);
    ASSERT_TRUE(r.fk);
  }
  EXPECT_FALSE(rig.filter.emf_updated);
  EXPECT_FALSE(rig.filter.emf_trusted);
}

TEST(FingerFusion, LostEmfFollowsTheFilterFromTheLastOutputAndBlendsBackOverTheRamp) {
  FingerRig rig;
  const Angles a{0.3, 0.1, 0.4, 0.2, 0};
  // Untrusted while the gate holds, then trusted: the output is the solver's.
  FingerResult r;
  for (int i = 0; i < 125; ++i) r = rig.frame(0.95, a);
  ASSERT_EQ(r.state, FusedState::EmfTrusted);
  EXPECT_EQ(r.angles, a);
  EXPECT_TRUE(rig.filter.emf_updated);
  EXPECT_TRUE(rig.filter.emf_trusted);

  // EMF lost for 1 s while the finger keeps flexing.
  const Angles lost{0.9, 0.9, 0.9, 0.9, 0};  // what the solver makes of bad poses
  const Angles anchor = r.angles;
  r = rig.frame(0.2, lost);
  EXPECT_TRUE(rig.fusion.in_filter_mode());
  EXPECT_EQ(r.angles, anchor);  // continues from the last output
  EXPECT_EQ(r.state, FusedState::FilterCorrected);
  const Angles f_anchor = rig.filter.joint_angles();
  for (int i = 1; i < 125; ++i) {
    r = rig.frame(0.2, lost);
    const Angles f = rig.filter.joint_angles();
    EXPECT_EQ(r.state, FusedState::FilterCorrected);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(r.angles[j], anchor[j] + wrap_angle(f[j] - f_anchor[j]), 1e-12);
  }
  EXPECT_FALSE(rig.filter.emf_trusted);
  const Angles before_return = r.angles;
  EXPECT_GT(std::abs(before_return[0] - anchor[0]), 0.05);  // the filter saw the flexion

  // EMF returns with the IMU silent: the gate holds 0.4 s (still following
  // the filter), then the output starts at the last one and blends to the
  // solver's angles as the ramp progresses.
  const Angles back{0.6, 0.05, 0.8, 0.4, 0};
  // The jump in confidence holds trust back until its smoothed rate settles.
  for (int i = 0; i < 400 && r.state != FusedState::EmfTrusted; ++i) r = rig.frame(0.95, back, false);
  ASSERT_EQ(r.state, FusedState::EmfTrusted);
  EXPECT_TRUE(rig.filter.ramp_active);
  EXPECT_TRUE(rig.fusion.offsets_active());
  // No jump at the hand-over: one frame of the ramp (8 ms of 1 s) is blended in.
  EXPECT_NEAR(r.angles[0], before_return[0], 0.01 * std::abs(before_return[0] - back[0]) + 1e-12);
  double gap = std::abs(r.angles[0] - back[0]);
  int frames = 0;
  while (rig.fusion.offsets_active() && frames < 400) {
    r = rig.frame(0.95, back, false);
    const double g = std::abs(r.angles[0] - back[0]);
    EXPECT_LE(g, gap + 1e-12);
    gap = g;
    ++frames;
  }
  EXPECT_FALSE(rig.fusion.offsets_active());
  EXPECT_EQ(r.angles, back);
  // The IMU has been silent for longer than 0.2 s: a 1 s ramp of 8 ms frames.
  EXPECT_GE(frames, 115);
  EXPECT_LE(frames, 130);
}

TEST(FingerFusion, ThumbInFilterModeAimsAtTheAnchorTipMovedByTheFilterTip) {
  OnlineJointKf filter;
  configure_filter(filter, true);
  FingerFusion thumb(true, true);
  FingerFrame in;
  in.joints = {Vec3(0.02, -0.01, 0.0), Vec3(0.02, -0.01, -0.045), Vec3(0.02, -0.01, -0.077), Vec3(0.02, -0.01, -0.104)};
  in.solver = {0.1, 0.2, 0.1, 0.3, 0.2};
  in.confidence = 0.95;
  FingerResult r;
  for (int i = 0; i < 60; ++i) r = thumb.step(filter, in, kDt, kRightThumbBase);
  ASSERT_EQ(r.state, FusedState::EmfTrusted);
  ASSERT_TRUE(filter.emf_updated);
  ASSERT_TRUE(filter.fingertip_position());

  in.confidence = 0.1;
  r = thumb.step(filter, in, kDt, kRightThumbBase);  // enters filter mode at this filter state
  const Vec3 anchor_tip = finger_fk(true, FingerGeometry{in.joints[0], {0.045, 0.032, 0.027}}, in.solver).positions[3];
  const Vec3 tip0 = *filter.fingertip_position();
  // The filter moves: abduction and flexion change.
  filter.x_mut()[0] += 0.1;
  filter.x_mut()[1] += 0.2;
  filter.x_mut()[2] += 0.15;
  r = thumb.step(filter, in, kDt, kRightThumbBase);
  EXPECT_EQ(r.state, FusedState::FilterCorrected);
  ASSERT_TRUE(r.fk);
  const Vec3 target = anchor_tip + (*filter.fingertip_position() - tip0);
  // Angles 3 and 4 follow the filter, so the base-to-tip distance is fixed and
  // the first three angles turn the tip towards the target: the output tip is
  // the point at that distance nearest the target.
  const Vec3 base = in.joints[0];
  const Vec3 tip = r.fk->positions[3];
  const double reach = (tip - base).norm();
  EXPECT_NEAR((tip - target).norm(), std::abs((target - base).norm() - reach), 1e-4);
  EXPECT_GT((tip - base).normalized().dot((target - base).normalized()), std::cos(1e-3));
  EXPECT_GT((tip - anchor_tip).norm(), 1e-3);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::finger_fusion
