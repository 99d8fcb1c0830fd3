// The program side of tests/reference/check_frame_step_nlopt.py on keypoint
// sequences the script makes itself: with KIVO_RETARGETING_FRAMES_IN naming
// them (per sequence the hand model, the side and the frames, 63 values
// each) and KIVO_RETARGETING_FRAMES_OUT a file to write, runs the built-in
// optimiser of that model and side over every sequence and writes each
// frame's solution before the low-pass and its output. The script checks
// them against a robot model and a configuration it writes itself.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "kivo_retargeting/topo_optimizer.hpp"
#include "topo_test_models.hpp"

namespace kivo_retargeting {
namespace {

TEST(RetargetingReference, SolvesScriptFramesOnBuiltinModels) {
  const auto script = kivo_testing::script_cases("KIVO_RETARGETING_FRAMES_IN", "KIVO_RETARGETING_FRAMES_OUT");
  if (!script) GTEST_SKIP() << "run by tests/reference/check_frame_step_nlopt.py";
  const nlohmann::json& sequences = *script;
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& seq : sequences) {
    TopoOptimizer opt = testing::fixture(
        TopoOptimizer::from_builtin(seq.at("hand_model").get<std::uint32_t>(), seq.at("side") == "right" ? 1 : 0));
    nlohmann::json solutions = nlohmann::json::array(), outputs = nlohmann::json::array();
    for (const nlohmann::json& frame : seq.at("frames")) {
      const JointOutput output = testing::fixture(opt.retarget(frame.get<KeypointValues>()));
      const JointVector& q = *opt.core().prev_solution;
      solutions.push_back(std::vector<double>(q.data(), q.data() + q.size()));
      outputs.push_back(output);
    }
    results.push_back({{"solutions", solutions}, {"outputs", outputs}});
  }
  kivo_testing::write_script_results("KIVO_RETARGETING_FRAMES_OUT", results);
}

}  // namespace
}  // namespace kivo_retargeting
