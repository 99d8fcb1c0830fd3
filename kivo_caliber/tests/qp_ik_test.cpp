/*
 * Checks the inverse kinematics solver in layers: configuration, rest angles, single runs, retries
 * and finally whole hands. SlideKinematics replaces the hand with one joint that moves the coil
 * along x, so errors and step sizes follow from plain arithmetic, and its call counter shows how
 * many trials were made. QpIkCore::run takes one speed limit, while solve repeats runs at higher
 * limits when the error stays above a tolerance. The last tests take target poses from a hand
 * model's forward kinematics and ask QpIkSolver and ModelQpIkSolver to reach them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/qp_ik.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"

namespace kivo_caliber {
namespace {

TEST(QpIkConfig, ChecksInOrder) {
  struct Case {
    const char* what;
    void (*edit)(QpIkConfig&);
    const char* message;  // nullptr: accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Static, because a lambda that converts to a plain function pointer can capture nothing but may
  // use a static variable.
  static double nan_value;
  nan_value = nan;
  // Rows that break two settings fix the order of the checks, since only the first failure is
  // reported: dt and v_max come before lm_damping, and temporal_smooth_weight before
  // config_limit_gain. NaN must be refused too, though a test for a value below 0 would let it
  // pass. Small values are printed in plain decimals, not with an exponent.
  const Case cases[] = {
      {"defaults", [](QpIkConfig&) {}, nullptr},
      {"gain 0", [](QpIkConfig& c) { c.gain = 0; }, "QpIkConfig: gain must be in (0, 1] (got 0)"},
      {"gain 1.5", [](QpIkConfig& c) { c.gain = 1.5; }, "QpIkConfig: gain must be in (0, 1] (got 1.5)"},
      {"gain 1", [](QpIkConfig& c) { c.gain = 1; }, nullptr},
      {"dt 0", [](QpIkConfig& c) { c.dt = 0; }, "QpIkConfig: dt must be > 0 (got 0)"},
      {"limit gain 0", [](QpIkConfig& c) { c.config_limit_gain = 0; }, nullptr},
      {"limit gain 1", [](QpIkConfig& c) { c.config_limit_gain = 1; }, nullptr},
      {"smoothing before limit gain",
       [](QpIkConfig& c) {
         c.temporal_smooth_weight = -1;
         c.config_limit_gain = 2;
       },
       "QpIkConfig: temporal_smooth_weight must be >= 0 (got -1)"},
      {"limit gain 2", [](QpIkConfig& c) { c.config_limit_gain = 2; },
       "QpIkConfig: config_limit_gain must be in [0, 1] (got 2)"},
      {"dt before damping",
       [](QpIkConfig& c) {
         c.lm_damping = -1;
         c.dt = -0.5;
       },
       "QpIkConfig: dt must be > 0 (got -0.5)"},
      {"v_max before lm_damping",
       [](QpIkConfig& c) {
         c.lm_damping = -1;
         c.v_max = -2;
       },
       "QpIkConfig: v_max must be >= 0 (got -2)"},
      {"NaN", [](QpIkConfig& c) { c.position_cost = nan_value; }, "QpIkConfig: position_cost must be >= 0 (got NaN)"},
      {"small value", [](QpIkConfig& c) { c.rest_pose_weight_thumb_scale = -1e-7; },
       "QpIkConfig: rest_pose_weight_thumb_scale must be >= 0 (got -0.0000001)"},
  };
  for (const Case& c : cases) {
    QpIkConfig config;
    c.edit(config);
    auto r = config.validate();
    if (c.message) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    }
  }
}

TEST(QpIkRestAngles, DefaultsMirroredAndClamped) {
  // A copy, because the ranges are edited below.
  JointLimits limits = builtin_joint_limits();
  const FingerAngles thumb = rest_angles(0, limits, 5);
  const FingerAngles index = rest_angles(1, limits, 4);
  EXPECT_EQ(std::vector<double>(thumb.begin(), thumb.end()), (std::vector<double>{0, 0.26, 0, 0.35, 0.17}));
  // FingerAngles has room for the thumb's five joints, so only the first four are compared here.
  EXPECT_EQ(std::vector<double>(index.begin(), index.begin() + 4), (std::vector<double>{0.26, 0, 0.35, 0.17}));

  // A left hand's mcp_flex range (-89.5 .. 10 degrees) takes the mirrored rest.
  const double deg = std::numbers::pi / 180;
  // The middle of this range is -39.75 degrees, so the default 0.26 changes sign; -0.26 rad is
  // about -14.9 degrees and lies inside.
  limits.ranges[theta_offset(2)] = {-89.5 * deg, 10 * deg};
  EXPECT_DOUBLE_EQ(rest_angles(2, limits, 4)[0], -0.26);
  // A range below 0 that does not hold the negated value clamps the default.
  limits.ranges[theta_offset(3)] = {-0.5, -0.1};
  // The middle is -0.05, but -0.35 lies below -0.2, so the sign stays and 0.35 is cut to the upper
  // end, 0.1.
  limits.ranges[theta_offset(3) + 2] = {-0.2, 0.1};
  const FingerAngles ring = rest_angles(3, limits, 4);
  EXPECT_DOUBLE_EQ(ring[0], -0.26);  // mirrored, inside
  EXPECT_DOUBLE_EQ(ring[2], 0.1);    // midpoint below 0 but -0.35 outside: clamped
  // Joints beyond the defaults rest at 0; only n are filled.
  EXPECT_EQ(rest_angles(1, limits, 2)[2], 0.0);
}

// A finger whose coil slides along x with its first joint (metres), identity
// orientation; every set_angles call is counted.
struct SlideKinematics {
  std::size_t sets = 0;
  std::array<Eigen::Vector3d, 5> pos{};
  Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
  std::size_t dof(std::size_t f) const { return f == 0 ? 5 : 4; }
  void set_angles(std::size_t f, std::span<const double> q) {
    ++sets;
    // Only the first joint moves the coil; the others have no effect on the pose.
    pos[f] = Eigen::Vector3d(q[0], 0, 0);
  }
  const Eigen::Matrix3d& coil_rotation(std::size_t) const { return rot; }
  const Eigen::Vector3d& coil_position(std::size_t f) const { return pos[f]; }
  CoilJacobianMatrix coil_jacobian(std::size_t) const {
    CoilJacobianMatrix j = CoilJacobianMatrix::Zero();
    // One metre along x per radian of the first joint. The rotation rows stay zero because the
    // orientation is constant.
    j(0, 0) = 1;
    return j;
  }
  // Positions are already in metres, so no scaling applies.
  double length_to_m() const { return 1.0; }
};

JointLimits wide_limits(double half_width) {
  JointLimits l;
  for (JointRange& r : l.ranges) r = {-half_width, half_width};
  return l;
}

TEST(QpIkRun, TargetAtTheCoilMakesNoTrial) {
  QpIkCore<SlideKinematics> core(SlideKinematics{}, wide_limits(3), QpIkConfig{});
  // Finger 1 rests with its first joint at 0.26, which puts the coil at x = 0.26, exactly on the
  // target. The single set_angles call is the one that places the start pose.
  const FingerSolveResult r = core.run(1, Eigen::Vector3d(0.26, 0, 0), Eigen::Matrix3d::Identity(), 40, 1.0);
  EXPECT_EQ(core.kinematics().sets, 1u);
  EXPECT_EQ(std::vector<double>(r.finger_angles().begin(), r.finger_angles().end()),
            (std::vector<double>{0.26, 0, 0.35, 0.17}));
  EXPECT_EQ(r.position_error, 0.0);
  EXPECT_EQ(r.orientation_error, 0.0);
}

// Without the rest-pose pull and the smoothing a reachable target is met: the
// gain of 0.5 halves the error of the slide each step, and the run stops at the
// first step below 1e-8 m (so above half of it), long before its budget.
TEST(QpIkRun, StopsOnceThePoseIsMetToItsTolerance) {
  QpIkConfig config;
  config.rest_pose_weight = 0;
  config.temporal_smooth_weight = 0;
  // The first offset needs 17 halvings: 1e-3 / 2^16 is about 1.5e-8, still too large, and 1e-3 /
  // 2^17 about 7.6e-9. The third needs 7. The lower bound is 0.45e-8 and not 0.5e-8, to allow for
  // steps that are not exact halves.
  for (const double offset : {1e-3, -2e-3, 1e-6}) {
    SCOPED_TRACE(offset);
    QpIkCore<SlideKinematics> core(SlideKinematics{}, wide_limits(3), config);
    const FingerSolveResult r = core.run(1, Eigen::Vector3d(0.26 + offset, 0, 0), Eigen::Matrix3d::Identity(), 40, 1.0);
    EXPECT_LT(r.position_error, 1e-8);
    EXPECT_GT(r.position_error, 0.45e-8);
    EXPECT_LT(r.trials, 40u);
    EXPECT_EQ(r.orientation_error, 0.0);
  }
}

TEST(QpIkRun, ZeroLimitGainSpendsEveryTrialWithoutMoving) {
  QpIkConfig config;
  // With gain 0 no part of the distance to a joint limit may be used, so each step is zero. The
  // error never shrinks, and the calls add up to 1 for the start pose plus 40 trials.
  config.config_limit_gain = 0;
  QpIkCore<SlideKinematics> core(SlideKinematics{}, wide_limits(3), config);
  const FingerSolveResult r = core.run(1, Eigen::Vector3d(0.9, 0, 0), Eigen::Matrix3d::Identity(), 40, 1.0);
  EXPECT_EQ(core.kinematics().sets, 41u);
  EXPECT_EQ(r.angles[0], 0.26);
  EXPECT_DOUBLE_EQ(r.position_error, 0.9 - 0.26);
}

TEST(QpIkRun, StepsStayWithinTheSpeedLimit) {
  QpIkCore<SlideKinematics> core(SlideKinematics{}, wide_limits(3), QpIkConfig{});
  // The largest step of one trial at pi rad/s, about 0.026 rad: the default time step is 1/120 s.
  const double m = std::numbers::pi / 120;
  for (const double scale : {1.0, 2.0, 4.0}) {
    // Returns the finger to its start, so that each scale covers the same path.
    core.reset_finger(1);
    double before = core.last(1)[0];
    double largest = 0;
    for (int frame = 0; frame < 20; ++frame) {
      const FingerSolveResult r =
          core.run(1, Eigen::Vector3d(2.5, 0, 0), Eigen::Matrix3d::Identity(), 1, scale * std::numbers::pi);
      largest = std::max(largest, std::abs(r.angles[0] - before));
      before = r.angles[0];
    }
    EXPECT_LE(largest, scale * m * (1 + 1e-12)) << scale;
    // The limit must actually be reached; otherwise a solver that merely moves slowly would pass.
    EXPECT_GT(largest, scale * m * 0.99) << scale;
  }
}

TEST(QpIkSolve, RetriesOnlyAboveTheToleranceAndKeepsTheSmallestError) {
  struct Case {
    double target;  // m along the slide, from 0.26
    std::size_t sets;
    std::size_t trials;  // of all runs
  };
  // 40 trials at pi/120 reach about 1.05 m of slide, 36 at twice or four
  // times that 1.88 m and 3.77 m.
  const Case cases[] = {{0.26 + 0.004, 41, 40}, {1.5, 41 + 37, 40 + 36}, {3.5, 41 + 37 + 37, 40 + 36 + 36}};
  // A run costs one set_angles call for its start and one per trial, hence 41 and 37. The first
  // target starts 0.004 away, within the tolerance of 0.005, so no retry follows. The second is
  // 1.24 away, too far for the first run but not for the second; the third is 3.24 away and needs
  // the third run.
  for (const Case& c : cases) {
    QpIkCore<SlideKinematics> core(SlideKinematics{}, wide_limits(5), QpIkConfig{});
    const Eigen::Vector3d target(c.target, 0, 0);
    // With the whole budget per run, so that the trials show the runs made.
    const FingerSolveResult r = core.solve(1, target, Eigen::Matrix3d::Identity(), 40, 0.005, IkStopRule::FullBudget);
    EXPECT_EQ(core.kinematics().sets, c.sets) << c.target;
    EXPECT_EQ(r.trials, c.trials) << c.target;

    // The same runs one by one from the same start.
    double smallest = std::numeric_limits<double>::infinity();
    const double scales[] = {1, 2, 4};
    for (std::size_t i = 0; i < 3; ++i) {
      // A fresh core each time, because a run changes the remembered angles and would give the
      // next one another start.
      QpIkCore<SlideKinematics> twin(SlideKinematics{}, wide_limits(5), QpIkConfig{});
      smallest = std::min(
          smallest, twin.run(1, target, Eigen::Matrix3d::Identity(), i == 0 ? 40 : 36, scales[i] * std::numbers::pi)
                        .position_error);
      if (smallest <= 0.005) break;
    }
    // Exact equality holds because solve must do the same arithmetic as the separate runs.
    EXPECT_EQ(r.position_error, smallest) << c.target;
    // Both remembered states end on the returned angles, so the next frame starts from the chosen
    // result.
    EXPECT_EQ(std::vector<double>(core.last(1).begin(), core.last(1).end()),
              std::vector<double>(r.finger_angles().begin(), r.finger_angles().end()));
    EXPECT_EQ(std::vector<double>(core.previous(1).begin(), core.previous(1).end()),
              std::vector<double>(r.finger_angles().begin(), r.finger_angles().end()));
  }
}

TEST(QpIkSolver, ReachesTheCoilPosesOfTheWrittenHand) {
  const HandModel model = testing::document_model(true);
  const JointLimits& limits = builtin_joint_limits();
  auto made = QpIkSolver::from_urdf_text(testing::tx_base_urdf(model), "test", limits, QpIkConfig{});
  ASSERT_TRUE(made) << made.error();
  QpIkSolver solver = std::move(*made);
  std::mt19937_64 rng(3);
  // Each target held for 30 frames from the rest angles. The rest-pose pull
  // leaves a small offset that grows with the distance from rest (about 1 mm
  // for a pinky near the edges of its ranges), so the targets keep to the
  // middle 30% of every range.
  for (int set = 0; set < 20; ++set) {
    // A margin of 0.35 at each end leaves the middle 1 - 2 * 0.35 = 30%.
    const std::vector<double> theta = testing::in_limit_angles(rng, limits, 0.35);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const FingerFk fk = finger_fk(model, f, finger_theta(f, theta));
      solver.reset_finger(f);
      FingerSolveResult r;
      // The model works in millimetres and the solver in metres, hence the division. Only the last
      // frame's result is checked, as the speed limit spreads the motion over several frames.
      for (int frame = 0; frame < 30; ++frame) r = solver.solve(f, fk.coil().p / 1000, fk.coil().r, 40, 0.005);
      EXPECT_LT(r.position_error, 1e-3) << "set " << set << " finger " << f;
      EXPECT_LT(r.orientation_error, 0.05) << "set " << set << " finger " << f;
    }
  }
}

TEST(ModelQpIkSolver, SeedsTowardTheModelsOwnCoil) {
  const HandModel model = testing::document_model(false);
  const JointLimits& limits = builtin_joint_limits();
  QpIkConfig config;
  // At 1 s per step a given speed limit allows 120 times the default motion per trial, so a few
  // passes are enough.
  config.dt = 1.0;
  auto made = ModelQpIkSolver::create(model, limits, config);
  ASSERT_TRUE(made) << made.error();
  std::mt19937_64 rng(9);
  const std::vector<double> theta = testing::in_limit_angles(rng, limits, 0.3);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerFk fk = finger_fk(model, f, finger_theta(f, theta));
    FingerSolveResult r;
    // Here the target is passed in the model's own millimetres, while the error comes back in
    // metres. There is no reset between passes.
    for (int pass = 0; pass < 5; ++pass) r = made->solve_finger(f, fk.coil().p, fk.coil().r, 40);
    EXPECT_LT(r.position_error, 1e-3) << "finger " << f;  // metres
    EXPECT_EQ(r.dof, finger_dof(f));
  }
  QpIkConfig bad;
  bad.gain = 1.5;
  auto refused = ModelQpIkSolver::create(model, limits, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "QpIkConfig: gain must be in (0, 1] (got 1.5)");
  ModelFingerKinematics fresh(model);
  // Reading the coil before any set_angles call throws instead of returning a pose that was never
  // computed.
  EXPECT_THROW((void)fresh.coil_position(0), std::logic_error);
  EXPECT_THROW((void)fresh.coil_jacobian(0), std::logic_error);
}

TEST(QpIkSolver, FromUrdfChecksTheConfigurationFirst) {
  QpIkConfig bad;
  bad.dt = 0;
  // Both the path and dt are bad; the message about dt shows that the configuration is checked
  // before the file is opened.
  auto r = QpIkSolver::from_urdf("/nonexistent.urdf", builtin_joint_limits(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "QpIkConfig: dt must be > 0 (got 0)");
  auto missing = QpIkSolver::from_urdf("/nonexistent.urdf", builtin_joint_limits(), QpIkConfig{});
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest of the message is the cause of the failed load.
  EXPECT_EQ(missing.error().rfind("Failed to load URDF /nonexistent.urdf: ", 0), 0u);
}

}  // namespace
}  // namespace kivo_caliber
