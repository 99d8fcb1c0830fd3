#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber {
namespace {

using testing::full_vector;
using testing::noisy_observations;

double central_difference(const CostContext& ctx, std::vector<double> x, std::size_t i, double h) {
  const double v = x[i];
  x[i] = v + h;
  const double up = hand_model_cost(x, ctx).cost;
  x[i] = v - h;
  return (up - hand_model_cost(x, ctx).cost) / (2 * h);
}

// The gradient against central differences (step 1e-6) over random models,
// angles and all six kinds of pose. The coil position term is analytic and
// matches to 1e-6 relative; the rotation term takes the log's derivative as
// the identity, exact only at a zero rotation error; the shape and skeleton
// terms are forward differences, which agree to the step's order.
TEST(CalibrationCost, GradientAgainstCentralDifferences) {
  const auto set = testing::synthetic_set();
  std::mt19937_64 rng(77);
  const struct {
    const char* what;
    bool rotation;
    bool shapes;
    double rot_noise;
    double tolerance;  // relative to the gradient's largest entry
  } cases[] = {
      {"position terms", false, false, 0.0, 1e-6},
      {"rotation near zero error", true, false, 1e-6, 1e-6},
      {"all terms", true, true, 1e-6, 1e-4},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      const HandModel m = testing::random_model(rng);
      std::vector<std::vector<double>> angles;
      CostContext ctx{testing::document_model(false), set.poses, {}, builtin_joint_limits()};
      for (SolverPose& p : ctx.poses) {
        angles.push_back(testing::random_angles(rng));
        p.emf = noisy_observations(m, angles.back(), rng, 3.0, c.rot_noise);
      }
      CostWeights& w = ctx.weights;
      if (!c.rotation) w.sigma_emf_rot = kSigmaOff;
      if (!c.shapes) {
        w.sigma_coplanar = w.sigma_orientation = w.sigma_contact = w.sigma_theta_ref = w.sigma_tabletop_theta =
            w.sigma_skeleton_ratio = w.sigma_hyperext = w.sigma_rx_pos = w.sigma_rx_rot = kSigmaOff;
      } else {
        w.sigma_mcp_x_zero = 2.0;
        w.sigma_emf_base_ratio = w.sigma_emf_base_abs = w.sigma_emf_base_lateral = w.sigma_emf_base_wrist = 5.0;
        w.sigma_emf_tx_rpy = w.sigma_emf_tx_pos_x = w.sigma_emf_tx_pitch = 1.0;
      }
      const auto x = full_vector(m, angles);
      const CostValue v = hand_model_cost(x, ctx);
      ASSERT_EQ(v.gradient.size(), x.size());
      double scale = 0;
      for (double g : v.gradient) scale = std::max(scale, std::abs(g));
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(v.gradient[i], central_difference(ctx, x, i, 1e-6), c.tolerance * scale) << c.what << " " << i;
      }
    }
  }
}

// At the recorded hand itself, where the fit ends, the contact and flat-hand
// terms are stiff in the angles: a forward difference there is off by half
// the step times the curvature (about 1e-2), as large as the gradient the
// optimiser still has to follow. Every entry agrees with central differences
// far closer than that.
TEST(CalibrationCost, GradientAtTheRecordedHandAgreesWithCentralDifferences) {
  const auto set = testing::synthetic_set();
  const testing::FitProblem p = testing::synthetic_fit_problem(set);
  const auto x = full_vector(set.truth, set.angles);
  const CostValue v = hand_model_cost(x, p.ctx);
  ASSERT_EQ(v.gradient.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(v.gradient[i], central_difference(p.ctx, x, i, 1e-6), 1e-4) << "entry " << i;
  }
}

}  // namespace
}  // namespace kivo_caliber
