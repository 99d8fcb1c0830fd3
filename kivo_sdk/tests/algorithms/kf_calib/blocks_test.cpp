/*
 * Checks numeric building blocks for calibration: order statistics, a moving average, rotation
 * conversions, rotation fits and the estimate of a common rotation axis. The functions keep no
 * state between the calls, so the tests are independent. Expected values are either worked out by
 * hand or come from a known rotation or axis, from which the input is generated and which the fit
 * then has to recover.
 */
#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kivo_sdk::algorithms::kf_calib {
namespace {

constexpr double kOneDegree = std::numbers::pi / 180.0;

TEST(KfCalibBlocks, OrderStatisticsInterpolateAndEmptyIsNan) {
  const std::vector<double> v{4.0, 1.0, 3.0, 2.0};
  EXPECT_EQ(median(v), 2.5);
  EXPECT_EQ(median(std::vector<double>{5.0, -1.0, 2.0}), 2.0);
  // The input may be unsorted. Sorted it is 1, 2, 3, 4, and 25 percent falls at position 0.25 * 3
  // = 0.75, between 1 and 2: 1.75.
  EXPECT_EQ(percentile(v, 25.0), 1.75);
  EXPECT_EQ(percentile(v, 0.0), 1.0);
  EXPECT_EQ(percentile(v, 100.0), 4.0);
  EXPECT_EQ(percentile(std::vector<double>{7.0}, 90.0), 7.0);
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_TRUE(std::isnan(percentile({}, 50.0)));
}

TEST(KfCalibBlocks, MovingAverageIsCentredAndDividesByTheWholeWindow) {
  const std::vector<double> ones(6, 1.0);
  // Window 3: [i-1, i+2); window 4: [i-2, i+2).
  EXPECT_EQ(moving_average(ones, 3), (std::vector<double>{2.0 / 3, 1, 1, 1, 1, 2.0 / 3}));
  // An even window reaches one further back than ahead. The first value sees two ones, 2 / 4,
  // while the last sees three, 3 / 4.
  EXPECT_EQ(moving_average(ones, 4), (std::vector<double>{0.5, 0.75, 1, 1, 1, 0.75}));
  const std::vector<double> ramp{1, 2, 3};
  EXPECT_EQ(moving_average(ramp, 1), ramp);
  EXPECT_EQ(moving_average(ramp, 0), ramp);  // taken as 1
  // The window covers all the values at each position, yet the sum is still divided by 8.
  EXPECT_EQ(moving_average(std::vector<double>{1, 1, 1}, 8), (std::vector<double>{3.0 / 8, 3.0 / 8, 3.0 / 8}));
  EXPECT_TRUE(moving_average({}, 5).empty());
}

TEST(KfCalibBlocks, RotationLogInvertsRodrigues) {
  const Vec3 axis = Vec3(0.3, -0.5, 0.8).normalized();
  // The tiny angles test the region where dividing by the sine would fail, and 2.5 stays below pi,
  // where the axis is still unique.
  for (const double angle : {0.0, 1e-12, 1e-4, 0.7, 2.5}) {
    const Mat3 r = axis_angle_rotation(axis * 3.0, angle);  // axis normalised inside
    EXPECT_NEAR((r - Mat3(Eigen::AngleAxisd(angle, axis))).norm(), 0, 1e-15) << angle;
    EXPECT_NEAR((rotation_log(r) - axis * angle).norm(), 0, 1e-12) << angle;
  }
}

TEST(KfCalibBlocks, KabschCorrectsAReflection) {
  // The best orthogonal fit of diag(1, 1, -1) is a reflection; the rotation is the identity.
  const KabschFit fit = kabsch_rotation(Eigen::Vector3d(1, 1, -1).asDiagonal().toDenseMatrix());
  EXPECT_NEAR((fit.rotation - Mat3::Identity()).norm(), 0, 1e-12);
  EXPECT_NEAR(fit.rotation.determinant(), 1.0, 1e-12);
  // The singular values stay positive; the sign correction goes into the rotation alone.
  EXPECT_NEAR((fit.singular_values - Vec3(1, 1, 1)).norm(), 0, 1e-12);
}

TEST(KfCalibBlocks, RobustKabschDropsOutliersAndFitsTheRest) {
  std::mt19937 rng(5);
  std::normal_distribution<double> n01;
  const Mat3 truth(Eigen::AngleAxisd(0.9, Vec3(1, 2, -1).normalized()));
  VectorPairs pairs;
  for (int i = 0; i < 400; ++i) {
    const Vec3 b = Vec3(n01(rng), n01(rng), n01(rng)).normalized();
    Vec3 a = (truth * b + 0.002 * Vec3(n01(rng), n01(rng), n01(rng))).normalized();
    // The 80 unrelated pairs sit at indices divisible by five, which lets the check on kept
    // recognise them.
    if (i % 5 == 0) a = Vec3(n01(rng), n01(rng), n01(rng)).normalized();  // one in five unrelated
    pairs.push(a, b, 1.0 + 0.1 * (i % 3));
  }
  const RobustKabschFit robust = robust_kabsch(pairs);
  EXPECT_LT(Eigen::AngleAxisd(robust.fit.rotation.transpose() * truth).angle(), 0.05 * kOneDegree);
  for (const std::size_t i : robust.kept) EXPECT_NE(i % 5, 0u) << i;
  // Three rounds of keeping three quarters.
  EXPECT_NEAR(static_cast<double>(robust.kept.size()), 400 * 0.75 * 0.75 * 0.75, 3);
  EXPECT_TRUE(std::is_sorted(robust.kept.begin(), robust.kept.end()));
}

TEST(KfCalibBlocks, RotationAxisOfVectorsOfEitherSignAndItsCone) {
  const Vec3 axis = Vec3(0.2, 0.9, -0.3).normalized();
  const Vec3 side = axis.unitOrthogonal();
  std::vector<Vec3> dirs;
  std::vector<double> weights;
  // Nine tenths of the weight within 5°, the rest within 20°, one in four reversed.
  for (int i = 0; i < 40; ++i) {
    const double tilt = (i < 36 ? 5.0 : 20.0) * kOneDegree;
    // Both groups are spread evenly around the axis, every 10° and every 90°, so their sideways
    // parts cancel and the true axis is the expected answer.
    const Mat3 spin(Eigen::AngleAxisd(i < 36 ? i * 10 * kOneDegree : (i - 36) * 90 * kOneDegree, axis));
    const Vec3 v = Mat3(Eigen::AngleAxisd(tilt, spin * side)) * axis;
    dirs.push_back(i % 4 == 3 ? Vec3(-v) : v);
    weights.push_back(1.0);
  }
  const RotationAxis fit = estimate_rotation_axis(dirs, weights);
  EXPECT_NEAR(std::abs(fit.axis.dot(axis)), 1.0, 1e-12);  // either sign
  EXPECT_NEAR(fit.axis.norm(), 1.0, 1e-12);
  // The first 36 of 40 equal weights reach exactly 90 percent, so the cone is 5°. Interpolating
  // between ranks would give 6.5°.
  EXPECT_NEAR(fit.cone_p90_deg, 5.0, 1e-9);
  // Reversed vectors count along the axis: the coherence is the mean cosine of the tilt.
  EXPECT_NEAR(fit.coherence, (36 * std::cos(5 * kOneDegree) + 4 * std::cos(20 * kOneDegree)) / 40, 5e-3);

  // Without vectors the result is the widest cone and no coherence, so it cannot pass for a good
  // fit.
  const RotationAxis none = estimate_rotation_axis({}, {});
  EXPECT_EQ(none.cone_p90_deg, 90.0);
  EXPECT_EQ(none.coherence, 0.0);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::kf_calib
