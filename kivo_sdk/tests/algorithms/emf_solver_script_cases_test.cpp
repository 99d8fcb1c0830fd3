#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "algorithms/script_numbers.hpp"
#include "kivo_sdk/algorithms/emf_solver.hpp"
#include "kivo_testing/sdk/emf_solver_frames.hpp"

namespace kivo_sdk::algorithms {
namespace {

float number(const nlohmann::json& v) { return kivo_sdk::testing::script_number<float>(v); }

template <std::size_t N>
std::array<float, N> numbers(const nlohmann::json& v) {
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = number(v.at(i));
  return out;
}

// The program side of reference/emf_solver.py on sequences the script makes
// itself: with KIVO_EMF_SOLVER_REFERENCE_IN naming them (per sequence the
// channels' coefficients and fixed phases and the raw frames' data) and
// KIVO_EMF_SOLVER_REFERENCE_OUT a file to write, writes the solver's poses of
// every frame (position, quaternion x y z w, confidence).
TEST(EmfSolverReference, SolvesScriptFrames) {
  const auto script = kivo_testing::script_cases("KIVO_EMF_SOLVER_REFERENCE_IN", "KIVO_EMF_SOLVER_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by emf_solver.py";
  const nlohmann::json& seqs = *script;
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& seq : seqs) {
    kivo_core::schemas::EmfCalibrationData calib;
    for (const nlohmann::json& c : seq.at("channels")) {
      kivo_core::schemas::EmfChannelCalibration ch{};
      ch.channel_id = static_cast<std::uint8_t>(calib.channels.size());
      ch.rx_coef = numbers<3>(c.at("rx"));
      ch.tx_coef = numbers<3>(c.at("tx"));
      ch.fixed_phase = numbers<9>(c.at("phase"));
      calib.channels.push_back(ch);
    }
    EmfSolver solver(calib);
    nlohmann::json frames = nlohmann::json::array();
    for (const nlohmann::json& data : seq.at("frames")) {
      kivo_core::schemas::EmfRawData raw;
      for (const nlohmann::json& v : data) raw.data.push_back(number(v));
      nlohmann::json poses = nlohmann::json::array();
      for (const auto& p : solver.solve(raw, "tx").poses) {
        poses.push_back({p.pose.position[0], p.pose.position[1], p.pose.position[2], p.pose.orientation.x,
                         p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w, p.confidence});
      }
      frames.push_back(poses);
    }
    results.push_back(frames);
  }
  kivo_testing::write_script_results("KIVO_EMF_SOLVER_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
