#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "algorithms/script_numbers.hpp"
#include "kivo_sdk/algorithms/imu_fusion.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo_sdk::testing::script_number;

// The program side of reference/imu_filter.py on sequences the script makes
// itself: with KIVO_IMU_FILTER_REFERENCE_IN naming them (per sequence alpha
// and samples of time in microseconds, rates and accelerations) and
// KIVO_IMU_FILTER_REFERENCE_OUT a file to write, writes the filter's
// orientation (x, y, z, w) after every sample.
TEST(ImuComplementaryFilterReference, FiltersScriptSamples) {
  const auto script = kivo_testing::script_cases("KIVO_IMU_FILTER_REFERENCE_IN", "KIVO_IMU_FILTER_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by imu_filter.py";
  const nlohmann::json& seqs = *script;
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& seq : seqs) {
    ImuComplementaryFilter f(seq.at("alpha").get<double>());
    nlohmann::json quats = nlohmann::json::array();
    for (const nlohmann::json& s : seq.at("samples")) {
      kivo_core::schemas::ImuData sample{};
      sample.header.timestamp_us = s.at(0).get<std::uint64_t>();
      sample.angular_velocity = {script_number<double>(s.at(1)), script_number<double>(s.at(2)),
                                 script_number<double>(s.at(3))};
      sample.linear_acceleration = {script_number<double>(s.at(4)), script_number<double>(s.at(5)),
                                    script_number<double>(s.at(6))};
      const Quatd q = f.update(sample);
      quats.push_back({q[0], q[1], q[2], q[3]});
    }
    results.push_back(quats);
  }
  kivo_testing::write_script_results("KIVO_IMU_FILTER_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
