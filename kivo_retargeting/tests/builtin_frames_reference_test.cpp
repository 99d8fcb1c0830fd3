// The program side of tests/reference/check_frame_step_nlopt.py on keypoint
// sequences the script makes itself: with KIVO_RETARGETING_FRAMES_IN naming
// them (per sequence the hand model, the side and the frames, 63 values
// each) and KIVO_RETARGETING_FRAMES_OUT a file to write, runs the built-in
// optimiser of that model and side over every sequence and writes each
// frame's solution before the low-pass and its output. The script checks
// them against a robot model and a configuration it writes itself.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_retargeting/topo_optimizer.hpp"
#include "topo_test_models.hpp"

namespace kivo_retargeting {
namespace {

TEST(RetargetingReference, SolvesScriptFramesOnBuiltinModels) {
  const char* in = std::getenv("KIVO_RETARGETING_FRAMES_IN");
  const char* out = std::getenv("KIVO_RETARGETING_FRAMES_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/reference/check_frame_step_nlopt.py";
  std::ifstream source(in);
  const nlohmann::json sequences = nlohmann::json::parse(source);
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
  std::ofstream file(out);
  file << results.dump();
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_retargeting
