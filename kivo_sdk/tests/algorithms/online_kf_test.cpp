/*
 * Checks the finger joint filter from its parts upward: rotation and Jacobian helpers, the
 * attitude filter that finds gravity, then the Kalman filter itself with its limits, coupling,
 * gate and EMF corrections. In the filter's state, entries 0 to 2 are abduction, MCP flexion and
 * PIP flexion in radians, and entries 4 and 5 are the MCP and PIP rates. Several tests write the
 * state through x_mut() and run one step on it, while others feed synthetic IMU samples, with the
 * palm sample given before the finger sample of the same instant. The last two tests write files
 * for the Python reference and are skipped unless their environment variable is set.
 */
#include "kivo_sdk/algorithms/online_kf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <fmt/format.h>

#include "kivo_testing/sdk/synthetic_finger_imu.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kf::Mat3;
using kf::Vec3;
using kivo_sdk::testing::JointAngles;
using kivo_sdk::testing::SyntheticFingerImu;

// Radians per degree: multiply to set a state from degrees, divide to read one back in degrees.
constexpr double kDeg = std::numbers::pi / 180.0;

// The first angle shows in the third column as sin 0.3 = 0.29552 and -cos 0.3 = -0.955336, the
// second in the third row as sin 0.7 and cos 0.7. That is why the two atan2 calls at the end get
// both angles back from the matrix alone.
TEST(OnlineKfGeometry, DistalRotationEntriesAndMeasuredAngles) {
  const Mat3 r = distal_rotation(0.3, 0.7);
  EXPECT_NEAR(r(0, 2), 0.29552, 1e-5);
  EXPECT_NEAR(r(1, 2), -0.955336, 1e-6);
  EXPECT_NEAR(r(2, 0), 0.644218, 1e-6);
  EXPECT_NEAR(r(2, 1), 0.764842, 1e-6);
  EXPECT_NEAR((r * r.transpose() - Mat3::Identity()).norm(), 0, 1e-15);
  EXPECT_NEAR(std::atan2(r(0, 2), -r(1, 2)), 0.3, 1e-15);
  EXPECT_NEAR(std::atan2(r(2, 0), r(2, 1)), 0.7, 1e-15);
}

TEST(OnlineKfGeometry, FingertipJacobianMatchesCentralDifferences) {
  // Forward kinematics written out independently of the code under test. Flexions add up along the
  // three links, giving a reach h and a height v, and q[0] then turns the reach about z.
  auto tip = [](const Eigen::Vector4d& q) {
    const double h = 0.049 * std::cos(q[1]) + 0.025 * std::cos(q[1] + q[2]) + 0.019 * std::cos(q[1] + q[2] + q[3]);
    const double v = 0.049 * std::sin(q[1]) + 0.025 * std::sin(q[1] + q[2]) + 0.019 * std::sin(q[1] + q[2] + q[3]);
    return Vec3(h * std::cos(q[0]), h * std::sin(q[0]), v);
  };
  for (const Eigen::Vector4d& q :
       {Eigen::Vector4d(0.1, 0.4, 0.6, 0.3), Eigen::Vector4d(-0.3, -0.2, 1.4, 0.7), Eigen::Vector4d(0, 0, 0, 0)}) {
    const kf::Mat34 j = fingertip_jacobian(q[0], q[1], q[2], q[3]);
    for (int k = 0; k < 4; ++k) {
      // With this step the truncation error is around 1e-12 and rounding around 1e-11, both well
      // inside the 1e-9 allowed below.
      const double h = 1e-6;
      const Vec3 d = (tip(q + h * Eigen::Vector4d::Unit(k)) - tip(q - h * Eigen::Vector4d::Unit(k))) / (2 * h);
      EXPECT_NEAR((j.col(k) - d).norm(), 0, 1e-9) << "column " << k;
    }
  }
}

// Near zero angle the axis is undefined, so the result is empty and callers must test it before
// use. A turn of 1e-8 rad already counts as none.
TEST(OnlineKfGeometry, AxisAngleOfSmallOrIdentityIsNone) {
  EXPECT_FALSE(rotation_to_axis_angle(Mat3::Identity()));
  EXPECT_FALSE(rotation_to_axis_angle(rotation_exp(Vec3(0, 0, 1e-8))));
  const auto aa = rotation_to_axis_angle(rotation_exp(Vec3(0, 0.5, 0)));
  ASSERT_TRUE(aa);
  EXPECT_NEAR(aa->second, 0.5, 1e-12);
  EXPECT_NEAR((aa->first - Vec3(0, 1, 0)).norm(), 0, 1e-12);
}

TEST(OnlineKfGeometry, NearestRotationOrthonormalises) {
  Mat3 m = rotation_exp(Vec3(0.3, -1.1, 0.4));
  // Two entries are nudged so that m is no longer orthonormal but still close to a rotation.
  m(0, 1) += 1e-4;
  m(2, 2) -= 3e-5;
  const Mat3 r = nearest_rotation(m);
  EXPECT_NEAR(r.determinant(), 1, 1e-12);
  EXPECT_NEAR((r * r.transpose() - Mat3::Identity()).norm(), 0, 1e-12);
  const Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // U times V transposed is the orthogonal matrix nearest to m in the Frobenius norm, so this
  // checks that the result is the closest rotation and not merely some rotation.
  EXPECT_NEAR((r - svd.matrixU() * svd.matrixV().transpose()).norm(), 0, 1e-12);
}

TEST(AttitudeFilter, InitFromGravityTurnsMeasuredDirectionOntoZ) {
  // Includes gravity exactly opposite to z, and almost opposite, where a cross product with z
  // vanishes or nearly does and gives no usable rotation axis.
  for (const Vec3& a : {Vec3(0, 0, 9.8), Vec3(0, 0, -9.8), Vec3(3, -4, 5), Vec3(9.8, 0, 0), Vec3(0, 1e-7, -9)}) {
    AttitudeFilter f;
    f.init_from_gravity(a);
    EXPECT_NEAR((f.rotation() * a.normalized() - Vec3(0, 0, 1)).norm(), 0, 1e-7) << a.transpose();
  }
  AttitudeFilter f;
  f.init_from_gravity(Vec3(0, 1e-7, 0));  // too small: stays at identity
  EXPECT_EQ(f.q(), kf::Vec4(1, 0, 0, 0));
}

TEST(AttitudeFilter, TiltedStartConvergesAndBiasIsLearned) {
  AttitudeFilter f;
  const Mat3 truth = rotation_exp(Vec3(0.4, 0.2, 0));
  // What a motionless sensor in this attitude reads. The gyro input below is the bias alone, so
  // whatever rotation the filter sees is error to be learned.
  const Vec3 a = truth.transpose() * Vec3(0, 0, kKfGravity);
  const Vec3 bias(0.01, -0.02, 0);
  // 200000 steps of 0.002 s make 400 s.
  for (int i = 0; i < 200000; ++i) f.update(bias, a, 0.002);
  EXPECT_NEAR((f.rotation().transpose() * Vec3(0, 0, 1) - a.normalized()).norm(), 0, 1e-6);
  // The bias about gravity is not observable; the rest is learned.
  const Vec3 err = f.bias() - bias, u = a.normalized();
  EXPECT_NEAR((err - err.dot(u) * u).norm(), 0, 1e-6);
}

// Angles in degrees: the MCP and PIP flexion put into the state, and what they must be after the
// limits.
struct LimitCase {
  double mcp_deg, pip_deg, want_mcp, want_pip;
};

// Total flexion is MCP + 1.5 PIP. For 120 and 0 the total is 120; MCP stops at 100 and the
// remaining 20 go to PIP as 20 / 1.5 = 13.33. With 300 and 10 the total of 315 exceeds the
// possible 272.5, so both end at their maxima. With -100 and -20 both end at their minima.
TEST(OnlineJointKf, JointLimitsKeepTotalFlexionOrSaturate) {
  const LimitCase cases[] = {{120, 0, 100, 13.333333333},
                             {300, 10, 100, 115},  // total above 100 + 1.5 x 115: both at their maxima
                             {-100, -20, -70, -10},
                             {50, 50, 50, 50}};
  for (const LimitCase& c : cases) {
    OnlineJointKf f;
    f.x_mut()[1] = c.mcp_deg * kDeg;
    f.x_mut()[2] = c.pip_deg * kDeg;
    f.apply_limits();
    EXPECT_NEAR(f.x()[1] / kDeg, c.want_mcp, 1e-6) << c.mcp_deg << ", " << c.pip_deg;
    EXPECT_NEAR(f.x()[2] / kDeg, c.want_pip, 1e-6) << c.mcp_deg << ", " << c.pip_deg;
  }
  OnlineJointKf f;
  // 2 rad is about 114.6°, past the abduction limit of 95°.
  f.x_mut()[0] = 2.0;
  f.apply_limits();
  EXPECT_NEAR(f.x()[0], 95 * kDeg, 1e-15);
}

TEST(OnlineJointKf, LimitProjectionStopsRatesPushingPastTheBound) {
  OnlineJointKf f;
  f.x_mut()[1] = 120 * kDeg;  // PIP ends at its lower bound 13.3°
  f.x_mut()[4] = 0.3;         // MCP rate and PIP rate pushing PIP down
  f.x_mut()[5] = -0.4;
  f.apply_limits();
  // The total flexion rate, -0.3 here. Moving along (1.5, -1) trades MCP against PIP without
  // changing that total. Before the limits this balance is 1.5 x 0.3 + 0.4 = 0.85, which would
  // drive PIP further below its bound, so it must come out at zero or less.
  const double t = 0.3 - 1.5 * 0.4;
  EXPECT_NEAR(f.x()[4] + 1.5 * f.x()[5], t, 1e-15);  // total flexion rate kept
  EXPECT_LE(1.5 * f.x()[4] - f.x()[5], 1e-15);       // no balance toward the bound
}

// The total 0.9 + 1.5 x 0.1 = 1.05 is kept and divided anew: MCP = 1.05 / 3.25 = 0.323 and PIP =
// 0.485.
TEST(OnlineJointKf, CouplingAtTheConfiguredSplitGivesPipOneAndAHalfMcp) {
  OnlineJointKf f;
  f.x_mut()[1] = 0.9;
  f.x_mut()[2] = 0.1;
  f.apply_coupling();
  EXPECT_NEAR(f.x()[2], 1.5 * f.x()[1], 1e-15);
  EXPECT_NEAR(f.x()[1] + 1.5 * f.x()[2], 0.9 + 0.15, 1e-15);
}

TEST(OnlineJointKf, NonFiniteSamplesAreIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  OnlineJointKf f;
  // One good step first, so the comparison below is against a state that has seen data. The copies
  // must match exactly, and the step counter must stay at 1.
  f.step_imu(Vec3(0, 9.8, 0), Vec3::Zero());
  const kf::Vec9 x = f.x();
  const kf::Mat9 p = f.p();
  f.step_imu(Vec3(0, nan, 0), Vec3::Zero());
  f.step_imu(Vec3(0, 9.8, 0), Vec3(inf, 0, 0));
  f.feed_palm(Vec3(nan, 0, 9.8), Vec3::Zero());
  EXPECT_EQ(f.imu_steps, 1u);
  EXPECT_EQ(f.x(), x);
  EXPECT_EQ(f.p(), p);
  EXPECT_FALSE(f.palm_initialised());
}

// With no palm sample fed there is nothing to subtract, so entries 2 to 4 of the measurement are
// the finger gyro as given and the relative speed is its norm.
TEST(OnlineJointKf, FingerDataOnlyMeasuresTheRawGyro) {
  OnlineJointKf f;
  const Vec3 w(0.2, -0.1, 0.3);
  f.step_imu(Vec3(1, 9.7, 0.3), w);
  EXPECT_EQ(f.last_measurement().segment<3>(2), w);
  EXPECT_DOUBLE_EQ(f.relative_speed, w.norm());
  EXPECT_TRUE(f.last_corrected());
}

// While EMF is trusted, an IMU step moves the state forward without a measurement update, so the
// variance grows.
TEST(OnlineJointKf, EmfTrustedStepsOnlyPredict) {
  OnlineJointKf f;
  f.emf_trusted = true;
  const double p_before = f.p()(1, 1);
  for (int i = 0; i < 10; ++i) f.step_imu(Vec3(0, 9.8, 0), Vec3::Zero());
  EXPECT_FALSE(f.last_corrected());
  EXPECT_GT(f.p()(1, 1), p_before);
  EXPECT_NEAR(f.x()[2], 1.5 * f.x()[1], 1e-15);  // limits and coupling still run
}

TEST(OnlineJointKf, StaticFingerConverges) {
  SyntheticFingerImu gen;
  // PIP is 1.5 times MCP, which agrees with the coupling. The total to be found is 0.4 + 1.5 x 0.6
  // = 1.3.
  gen.joints = [](double) { return JointAngles{0.1, 0.4, 0.6}; };
  OnlineJointKf f;
  for (const auto& s : gen.generate(0.002, 1000)) f.step_imu(s.finger_accel, s.finger_gyro);
  const kf::Vec8& z = f.last_measurement();
  EXPECT_NEAR(f.x()[1] + 1.5 * f.x()[2], 1.3, 1e-4);  // total flexion
  EXPECT_NEAR(f.x()[0], z[0], 1e-4);
  EXPECT_NEAR(f.x()[2], 1.5 * f.x()[1], 1e-12);
  EXPECT_LT(f.x().segment<3>(3).norm(), 1e-2);
  // Only total flexion is observed; its variance and the abduction's shrink.
  kf::Vec9 t = kf::Vec9::Zero();
  t[1] = 1;
  t[2] = 1.5;
  // With t holding the weights 1 and 1.5, t'Pt is the variance of the total flexion.
  EXPECT_LT(t.dot(f.p() * t), 1e-6);
  EXPECT_LT(f.p()(0, 0), 1e-6);
}

// Without a mount the IMU axes are taken to be the distal frame's: the
// filter is step for step the one given an identity R_dh, and it follows a
// finger whose IMU really sits that way. A finger mounted askew is misread.
TEST(OnlineJointKf, NoMountMeansAxesAlignedWithTheDistalFrame) {
  SyntheticFingerImu gen;
  gen.joints = [](double) { return JointAngles{0.1, 0.3, 0.45}; };
  gen.gyro_noise = 0.01;
  // Generated before r_dh is changed, so this set has the IMU in line with the distal frame and
  // the next one has the same motion with a tilted mount.
  const auto aligned = gen.generate(0.002, 1000);
  gen.r_dh = rotation_exp(Vec3(0.4, -0.3, 0.2));
  const auto askew = gen.generate(0.002, 1000);

  KfExtrinsics identity;
  identity.r_dh = Mat3::Identity();
  OnlineJointKf none, explicit_identity({}, OnlineJointKf::kDefaultDt, identity), none_askew;
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    none.step_imu(aligned[i].finger_accel, aligned[i].finger_gyro);
    explicit_identity.step_imu(aligned[i].finger_accel, aligned[i].finger_gyro);
    none_askew.step_imu(askew[i].finger_accel, askew[i].finger_gyro);
  }
  // Exact equality, as both filters must go through the same arithmetic at each step.
  EXPECT_EQ(none.x(), explicit_identity.x());
  EXPECT_EQ(none.p(), explicit_identity.p());
  const double total = 0.3 + 1.5 * 0.45;
  // Gravity alone observes the total flexion.
  EXPECT_NEAR(none.x()[1] + 1.5 * none.x()[2], total, 1e-2);
  EXPECT_GT(std::abs(none_askew.x()[1] + 1.5 * none_askew.x()[2] - total), 0.05);
}

TEST(OnlineJointKf, AccelerationSpikeTripsTheGate) {
  OnlineJointKfConfig cfg;
  cfg.sigma_accel = 0.05;  // the gate only bites when the acceleration noise is small
  OnlineJointKf f(cfg);
  // Settles the filter on a still finger, so the rejection below can only come from the spike.
  for (int i = 0; i < 50; ++i) f.step_imu(Vec3(0, 9.8, 0), Vec3::Zero());
  EXPECT_FALSE(f.gate_rejected);
  const kf::Vec9 before = f.x();
  f.step_imu(Vec3(100, 9.8, 100), Vec3::Zero());
  EXPECT_TRUE(f.gate_rejected);
  EXPECT_GT(f.gate_distance, OnlineJointKf::kGateThreshold);
  f.step_imu(Vec3(0, 9.8, 0), Vec3::Zero());
  EXPECT_FALSE(f.gate_rejected);
  // The rejected sample must leave the three angles almost where they were, and the next ordinary
  // sample must be accepted again.
  EXPECT_LT((f.x() - before).head<3>().norm(), 0.05);
}

// With the built-in constants no motion a glove IMU can report trips the
// gate: the acceleration block of S holds at least sigma_accel^2 = 1e6, so
// the distance is at most |innovation| / 1000 and passes 1000 only for an
// innovation above 1e6 m/s^2, where a full-scale reading of 16 g on every
// axis is 272 m/s^2. A full-scale spike stays far below the threshold; only
// a reading of some 10^5 g trips it.
TEST(OnlineJointKf, WithTheBuiltInNoiseOnlyAnUnphysicalSpikeTripsTheGate) {
  constexpr double kFullScale = 16 * 9.80665;
  struct Case {
    Vec3 spike;
    bool rejected;
  };
  // The signs alternate so that full scale is tried in both directions on each axis. The last
  // spike gives a distance of about 2e6 / 1000 = 2000, above the threshold of 1000.
  for (const Case& c : {Case{Vec3(kFullScale, -kFullScale, kFullScale), false},
                        Case{Vec3(-kFullScale, kFullScale, -kFullScale), false}, Case{Vec3(2e6, 9.8, 0), true}}) {
    SCOPED_TRACE(c.spike.transpose());
    OnlineJointKf f;
    for (int i = 0; i < 50; ++i) f.step_imu(Vec3(0, 9.8, 0), Vec3::Zero());
    f.step_imu(c.spike, Vec3(3, -3, 3));
    EXPECT_EQ(f.gate_rejected, c.rejected) << f.gate_distance;
    if (c.rejected) {
      EXPECT_GT(f.gate_distance, OnlineJointKf::kGateThreshold);
    } else {
      EXPECT_LT(f.gate_distance, 1.0);
    }
  }
}

// Runs with the palm extrinsic present and both IMUs moving. r_align is checked at multiples of
// 256 seam steps, where it must be a rotation to within rounding and not have drifted away from
// one.
TEST(OnlineJointKf, SeamAlignmentStaysARotation) {
  KfExtrinsics ext;
  ext.has_b_palm_emf = true;
  ext.b_palm_emf = rotation_exp(Vec3(0.1, 0.2, -0.3));
  OnlineJointKf f({}, OnlineJointKf::kDefaultDt, ext);
  SyntheticFingerImu gen;
  gen.joints = [](double t) { return JointAngles{0.1 * std::sin(3 * t), 0.5 + 0.4 * std::sin(5 * t), 0.6}; };
  gen.gyro_noise = 0.01;
  const auto samples = gen.generate(0.002, 256 * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The palm sample goes in first, so the finger step works with the palm motion of the same
    // instant.
    f.feed_palm(samples[i].palm_accel, samples[i].palm_gyro);
    f.step_imu(samples[i].finger_accel, samples[i].finger_gyro);
    if (f.seam_steps % 256 == 0) {
      EXPECT_NEAR(f.r_align.determinant(), 1, 1e-12);
      EXPECT_NEAR((f.r_align * f.r_align.transpose() - Mat3::Identity()).norm(), 0, 1e-12);
    }
  }
  EXPECT_TRUE(f.seam_init);
  EXPECT_EQ(f.relative_rotation(), f.r_align);
}

// Callers use the opposite sign from the state, in the order MCP, abduction, PIP, DIP. An MCP of
// -0.3 therefore pulls x[1] to +0.3, and joint_angles() negates on the way out. DIP is no state of
// its own: it is reported as half of PIP, which is why the input is -0.225 beside -0.45.
TEST(OnlineJointKfEmf, AnglesInCallerSignsPullTheEstimate) {
  OnlineJointKf f;
  for (int i = 0; i < 200; ++i) f.update_emf_angles(-0.3, 0.1, -0.45, -0.225);
  EXPECT_NEAR(f.x()[0], -0.1, 1e-3);
  EXPECT_NEAR(f.x()[1], 0.3, 1e-3);
  EXPECT_NEAR(f.x()[2], 0.45, 1e-3);
  EXPECT_TRUE(f.emf_updated);
  const auto j = f.joint_angles();
  EXPECT_DOUBLE_EQ(j[0], -f.x()[1]);
  EXPECT_DOUBLE_EQ(j[1], -f.x()[0]);
  EXPECT_DOUBLE_EQ(j[2], -f.x()[2]);
  EXPECT_DOUBLE_EQ(j[3], -0.5 * f.x()[2]);
  EXPECT_EQ(j[4], 0.0);
  const kf::Vec9 x = f.x();
  // A single NaN argument makes the whole correction a no-op; the three valid angles aren't
  // applied either.
  f.update_emf_angles(std::numeric_limits<double>::quiet_NaN(), 0, 0, 0);
  EXPECT_EQ(f.x(), x);
}

TEST(OnlineJointKfEmf, RampBlendsCorrectionsInWithProgress) {
  // Applies one correction to a fresh filter at the given ramp progress and returns the total
  // flexion it reached, starting from zero.
  auto moved = [](double progress) {
    OnlineJointKf f;
    f.seed_ramp(0.5 * kDeg, 30 * kDeg);
    f.advance_ramp(progress, 1.0);
    f.update_emf_angles(-0.3, 0.1, -0.45, -0.225);
    return f.x()[1] + 1.5 * f.x()[2];
  };
  const double full = 0.3 + 1.5 * 0.45;
  // The full total is 0.3 + 1.5 x 0.45 = 0.975, so at zero progress the estimate may move by less
  // than 0.00975.
  EXPECT_LT(std::abs(moved(0.0)), 0.01 * full);
  EXPECT_NEAR(moved(0.999), full, 0.01 * full);
}

// A straight finger reaches 0.049 + 0.025 + 0.019 = 0.093. At a PIP of 2.4 with the last joint
// bent by half of it, 1.2, the reach is 0.015964. Targets outside that span are clamped: 0.2 gives
// a straight finger, 0.001 the full bend of 2.4, negative in the caller's sign.
TEST(FingerIkPlanar, ReachAndClampedDistances) {
  const double l0 = 0.049, l1 = 0.025, l2 = 0.019;
  EXPECT_NEAR(finger_reach(0, l0, l1, l2), 0.093, 1e-6);
  EXPECT_NEAR(finger_reach(2.4, l0, l1, l2), 0.015964, 1e-6);
  EXPECT_NEAR(finger_ik_planar(Vec3(0, 0, -0.2), l0, l1, l2)[2], 0, 1e-9);
  EXPECT_NEAR(finger_ik_planar(Vec3(0, 0, -0.001), l0, l1, l2)[2], -2.4, 1e-9);
}

TEST(OnlineJointKfEmf, FingertipGeometryRoundTripsAndZeroLengthIsRefused) {
  OnlineJointKf f;
  // A middle link of length zero. Both directions of the fingertip geometry must then return
  // nothing.
  f.set_finger_geometry(0.1, -0.2, 0.3, 0.049, 0, 0.019, Vec3(0.01, 0.02, 0));
  EXPECT_FALSE(f.fingertip_position());
  EXPECT_FALSE(f.fingertip_to_angles(Vec3(0, 0, -0.05)));
  f.set_finger_geometry(0.1, -0.2, 0.3, 0.049, 0.025, 0.019, Vec3(0.01, 0.02, 0));
  f.x_mut()[0] = 0.1;
  f.x_mut()[1] = 0.4;
  f.x_mut()[2] = 0.6;
  const auto tip = f.fingertip_position();
  ASSERT_TRUE(tip);
  const auto back = f.fingertip_to_angles(*tip);
  ASSERT_TRUE(back);
  // Compares the point reached rather than the angles, and uses a copy so that f keeps the angles
  // it was given.
  const auto again = [&] {
    OnlineJointKf g = f;
    g.x_mut().head<3>() = *back;
    return *g.fingertip_position();
  }();
  EXPECT_NEAR((again - *tip).norm(), 0, 1e-9);
}

// reset() clears the state and the step counter but keeps what describes the hand: extrinsics,
// link lengths, mirror and signs.
TEST(OnlineJointKfEmf, ResetKeepsCalibration) {
  KfExtrinsics ext;
  ext.r_dh = rotation_exp(Vec3(0.1, 0, 0));
  OnlineJointKf f({}, OnlineJointKf::kDefaultDt, ext);
  f.set_finger_geometry(0, 0, 0, 0.049, 0.025, 0.019, Vec3::Zero());
  f.signs[1] = 1;
  f.mirror = true;
  for (int i = 0; i < 5; ++i) f.step_imu(Vec3(0, 9.8, 0.5), Vec3(0.1, 0, 0));
  f.reset();
  EXPECT_EQ(f.x(), kf::Vec9::Zero());
  EXPECT_EQ(f.imu_steps, 0u);
  EXPECT_EQ(f.extrinsics.r_dh, ext.r_dh);
  EXPECT_TRUE(f.geometry_set);
  EXPECT_TRUE(f.mirror);
  EXPECT_EQ(f.signs[1], 1);
}

// With KIVO_FINGER_IK_REFERENCE_OUT set, writes fingertip positions and
// finger_ik_planar's angles for reference/online_kf.py.
TEST(OnlineJointKfReference, WritesIkCases) {
  const char* out = std::getenv("KIVO_FINGER_IK_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_FINGER_IK_REFERENCE_OUT not set";
  std::mt19937_64 rng(117);
  std::uniform_real_distribution<double> c(-0.1, 0.1);
  std::string doc;
  for (int i = 0; i < 200; ++i) {
    // The box reaches beyond the finger's length of 0.093, so clamped targets are covered too. C++
    // leaves the order of the three draws open, so another compiler may assign them to other axes;
    // the file records p itself and stays consistent.
    const Vec3 p(c(rng), c(rng), c(rng) - 0.02);
    const Vec3 ik = finger_ik_planar(p, 0.049, 0.025, 0.019);
    // Seventeen significant digits let the script read back the exact doubles.
    doc += fmt::format("{}[{:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}]", doc.empty() ? "" : ",\n", p[0], p[1],
                       p[2], ik[0], ik[1], ik[2]);
  }
  std::ofstream(out) << "[" << doc << "]\n";
}

// With KIVO_ONLINE_KF_REFERENCE_OUT set, writes generated IMU sequences and
// the filter's state after each step for reference/online_kf.py.
TEST(OnlineJointKfReference, WritesCases) {
  const char* out = std::getenv("KIVO_ONLINE_KF_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_ONLINE_KF_REFERENCE_OUT not set";
  // One run of the filter: whether palm samples are fed, whether the palm extrinsic is flagged as
  // present, and whether EMF is trusted so that steps only predict.
  struct Case {
    const char* name;
    bool palm;
    bool seam;
    bool trusted;
  };
  const Case cases[] = {{"finger_only", false, false, false},
                        {"palm_no_mode", true, false, false},
                        {"seam", true, true, false},
                        {"trusted", true, false, true}};
  auto vec = [](const auto& v) {
    std::string s;
    for (int i = 0; i < v.size(); ++i) s += fmt::format("{}{:.17g}", i ? ", " : "", v(i));
    return "[" + s + "]";
  };
  std::string doc;
  for (const Case& c : cases) {
    KfExtrinsics ext;
    ext.r_dh = rotation_exp(Vec3(0.05, -0.1, 0.2));
    ext.has_b_palm_emf = c.seam;
    // Filled in for each case, but it counts only where the flag above is set.
    ext.b_palm_emf = rotation_exp(Vec3(0.1, 0.2, -0.3));
    OnlineJointKf f({}, OnlineJointKf::kDefaultDt, ext);
    f.emf_trusted = c.trusted;
    SyntheticFingerImu gen;
    // The generator and the filter share one mount, so the sequences test the filter and not a
    // wrong calibration.
    gen.r_dh = ext.r_dh;
    gen.palm = rotation_exp(Vec3(0.2, -0.1, 0.5));
    gen.joints = [](double t) {
      return JointAngles{0.15 * std::sin(2 * t), 0.6 + 0.5 * std::sin(3 * t), 0.4 + 0.3 * std::cos(2.5 * t)};
    };
    gen.finger_bias = Vec3(0.01, -0.02, 0.005);
    gen.palm_bias = Vec3(-0.01, 0.0, 0.02);
    gen.gyro_noise = 0.02;
    gen.accel_noise = 0.05;
    std::string steps;
    for (const auto& s : gen.generate(0.002, 1000)) {
      // Palm samples are written out even when they aren't fed; the script has to go by the "palm"
      // field.
      if (c.palm) f.feed_palm(s.palm_accel, s.palm_gyro);
      f.step_imu(s.finger_accel, s.finger_gyro);
      // Lays the nine entries out in the matrix's storage order, which for Eigen is column by
      // column unless the type says otherwise. The reader must rebuild the matrix the same way.
      // The two matrices after the loop are written likewise.
      Eigen::Matrix<double, 9, 1> ra = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(f.r_align.data());
      steps += fmt::format(
          "{}{{\"fa\": {}, \"fg\": {}, \"pa\": {}, \"pg\": {}, \"x\": {}, \"qf\": {}, \"qp\": {}, "
          "\"align\": {}}}",
          steps.empty() ? "" : ",\n", vec(s.finger_accel), vec(s.finger_gyro), vec(s.palm_accel), vec(s.palm_gyro),
          vec(f.x()), vec(f.finger_attitude().q()), vec(f.palm_attitude().q()), vec(ra));
    }
    Eigen::Matrix<double, 9, 1> rdh = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(ext.r_dh.data());
    Eigen::Matrix<double, 9, 1> bpe = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(ext.b_palm_emf.data());
    doc += fmt::format(
        "{}{{\"name\": \"{}\", \"palm\": {}, \"seam\": {}, \"trusted\": {}, \"r_dh\": {}, "
        "\"b_palm_emf\": {}, \"steps\": [{}]}}",
        doc.empty() ? "" : ",\n", c.name, c.palm, c.seam, c.trusted, vec(rdh), vec(bpe), steps);
  }
  std::ofstream(out) << "[" << doc << "]\n";
}

}  // namespace
}  // namespace kivo_sdk::algorithms
