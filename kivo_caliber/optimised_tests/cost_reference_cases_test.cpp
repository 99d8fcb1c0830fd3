/*
 * Generates random calibration problems, evaluates the cost and its gradient for each, and writes
 * inputs and results as JSON for an independent NumPy evaluation. Each case takes a random hand,
 * draws angles and noisy observations for every pose, chooses weights and then records all that
 * the cost depends on. The generator is seeded once and shared by all cases, so an added or
 * removed draw changes everything drawn after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber {
namespace {

// The data side of the NumPy comparison
// (optimised_tests/reference/calibration_cost_numpy.py): with
// KIVO_CALIBER_REFERENCE_OUT set, writes random vectors over the synthetic
// poses, under the default weights and with every term switched on, and the
// cost and gradient of each.
TEST(CostReference, WriteCasesForNumpy) {
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by calibration_cost_numpy.py";
  const auto set = testing::synthetic_set();
  std::mt19937_64 rng(4321);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  nlohmann::json cases = nlohmann::json::array();
  for (int n = 0; n < 24; ++n) {
    // Even cases pass true to document_model and odd ones false, so both base models are covered.
    CostContext ctx{testing::document_model(n % 2 == 0), set.poses, {}, builtin_joint_limits()};
    std::vector<std::vector<double>> angles;
    const HandModel m = testing::random_model(rng);
    for (SolverPose& p : ctx.poses) {
      angles.push_back(testing::random_angles(rng));
      // Observations are made from the same hand and angles that go into x, so the residuals come
      // from this noise alone.
      p.emf = testing::noisy_observations(m, angles.back(), rng, 4.0, 0.3);
    }
    // Cases 0, 3, 6 and so on keep the default weights, 8 of the 24; the other 16 get random
    // sigmas.
    if (n % 3 != 0) {
      CostWeights& w = ctx.weights;
      for (double* s : {&w.sigma_emf_pos, &w.sigma_coplanar, &w.sigma_contact, &w.sigma_rx_pos, &w.sigma_emf_base_ratio,
                        &w.sigma_emf_base_abs, &w.sigma_emf_base_lateral, &w.sigma_emf_base_wrist,
                        &w.sigma_emf_tx_pos_x, &w.sigma_mcp_x_zero}) {
        *s = u(rng);
      }
      // These sigmas are ten times smaller than the group above, 0.05 to 0.3 instead of 0.5 to 3.
      for (double* s :
           {&w.sigma_emf_rot, &w.sigma_orientation, &w.sigma_theta_ref, &w.sigma_tabletop_theta,
            &w.sigma_skeleton_ratio, &w.sigma_hyperext, &w.sigma_rx_rot, &w.sigma_emf_tx_rpy, &w.sigma_emf_tx_pitch}) {
        *s = 0.1 * u(rng);
      }
      // Reached only with random weights: case 1 switches it on, case 2 off, and case 3 keeps the
      // default although it is odd.
      w.enable_legacy_skeleton_meta_ratio = n % 2 == 1;
    }
    const auto x = testing::full_vector(m, angles);
    const CostValue value = hand_model_cost(x, ctx);
    nlohmann::json poses = nlohmann::json::array();
    for (const SolverPose& p : ctx.poses) {
      nlohmann::json emf = nlohmann::json::array();
      for (const EmfObservation& o : p.emf) {
        nlohmann::json rows = nlohmann::json::array();
        for (int r = 0; r < 3; ++r) rows.push_back({o.rot(r, 0), o.rot(r, 1), o.rot(r, 2)});
        emf.push_back({{"pos", {o.pos.x(), o.pos.y(), o.pos.z()}}, {"rot", rows}});
      }
      poses.push_back({{"name", p.name},
                       {"emf", emf},
                       {"theta_ref", p.theta_ref ? nlohmann::json(*p.theta_ref) : nlohmann::json()}});
    }
    nlohmann::json sigmas = nlohmann::json::object();
    for (const SigmaRow& row : sigma_table(ctx.weights)) {
      if (const double* v = std::get_if<double>(&row.value)) {
        // JSON has no infinity, so an infinite sigma, which marks an unused term, is written as
        // null. Rows that hold no double are left out; the legacy flag has its own key below.
        sigmas[std::string(row.name)] = std::isinf(*v) ? nlohmann::json() : nlohmann::json(*v);
      }
    }
    std::vector<double> meta_y;
    // Sent beside the base vector, as the test of the script's own cases also sets these heights
    // on its template before it calls from_vec.
    for (std::size_t f = 0; f < kFingerCount; ++f) meta_y.push_back(ctx.base_model.finger(f).meta_pos.y());
    nlohmann::json limits = nlohmann::json::array();
    for (const JointRange& r : ctx.limits.ranges) limits.push_back({r.lower, r.upper});
    cases.push_back({{"x", x},
                     {"base", ctx.base_model.to_vec()},
                     {"meta_y", meta_y},
                     {"poses", poses},
                     {"sigmas", sigmas},
                     {"legacy", ctx.weights.enable_legacy_skeleton_meta_ratio},
                     {"limits", limits},
                     {"cost", value.cost},
                     {"gradient", value.gradient}});
  }
  std::ofstream file(out);
  file << cases.dump(1);
  // A path that could not be opened fails here, so the script is not left to find its input
  // missing.
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_caliber
