#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber {
namespace {

// The program side of the NumPy comparison on cases the script generates
// itself (optimised_tests/reference/calibration_cost_numpy.py): with
// KIVO_CALIBER_REFERENCE_IN naming the script's cases (full vector, base
// model, metacarpal heights, poses, joint limits, sigmas by name, null for an
// unused term) and KIVO_CALIBER_REFERENCE_OUT a file to write, writes the
// cost and gradient of each case.
TEST(CostReference, EvaluatesScriptCases) {
  const auto script = kivo_testing::script_cases("KIVO_CALIBER_REFERENCE_IN", "KIVO_CALIBER_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by calibration_cost_numpy.py";
  const nlohmann::json& cases = *script;
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : cases) {
    HandModel templ = testing::document_model(false);
    for (std::size_t f = 0; f < kFingerCount; ++f) templ.finger(f).meta_pos.y() = c.at("meta_y").at(f).get<double>();
    const auto base = c.at("base").get<std::vector<double>>();
    CostContext ctx{HandModel::from_vec(templ, base), {}, {}, {}};
    for (std::size_t i = 0; i < ctx.limits.ranges.size(); ++i) {
      ctx.limits.ranges[i] = {c.at("limits").at(i).at(0).get<double>(), c.at("limits").at(i).at(1).get<double>()};
    }
    const nlohmann::json& sigmas = c.at("sigmas");
#define KIVO_SIGMA(field, unit, value, description) \
  ctx.weights.field = sigmas.at(#field).is_null() ? kSigmaOff : sigmas.at(#field).get<double>();
#include "kivo_caliber/cost_weights.def"
#undef KIVO_SIGMA
    ctx.weights.enable_legacy_skeleton_meta_ratio = c.at("legacy").get<bool>();
    for (const nlohmann::json& p : c.at("poses")) {
      SolverPose pose;
      pose.name = p.at("name").get<std::string>();
      for (const nlohmann::json& o : p.at("emf")) {
        EmfObservation obs;
        for (int r = 0; r < 3; ++r) {
          obs.pos[r] = o.at("pos").at(r).get<double>();
          for (int col = 0; col < 3; ++col) obs.rot(r, col) = o.at("rot").at(r).at(col).get<double>();
        }
        pose.emf.push_back(obs);
      }
      if (!p.at("theta_ref").is_null()) pose.theta_ref = p.at("theta_ref").get<std::vector<double>>();
      ctx.poses.push_back(std::move(pose));
    }
    const CostValue v = hand_model_cost(c.at("x").get<std::vector<double>>(), ctx);
    results.push_back({{"cost", v.cost}, {"gradient", v.gradient}});
  }
  kivo_testing::write_script_results("KIVO_CALIBER_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_caliber
