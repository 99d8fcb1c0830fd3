// The program side of a reference script that makes its own cases: the
// script writes them to a JSON file and runs one test of the program with two
// environment variables, one naming that file and one the file the test
// writes its results to (testing/python/kivo_reference_cases.py). Outside
// such a run the test skips:
//
//   TEST(Suite, SolvesScriptCases) {
//     const auto cases = kivo_testing::script_cases("KIVO_X_IN", "KIVO_X_OUT");
//     if (!cases) GTEST_SKIP() << "run by reference/x.py";
//     nlohmann::json results = ...;  // one entry per case
//     kivo_testing::write_script_results("KIVO_X_OUT", results);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo_testing {

// The script's cases, or none when either variable is unset.
inline std::optional<nlohmann::json> script_cases(const char* in_env, const char* out_env) {
  const char* in = std::getenv(in_env);
  if (in == nullptr || std::getenv(out_env) == nullptr) return std::nullopt;
  std::ifstream source(in);
  return nlohmann::json::parse(source);
}

// Writes the results where the script reads them; a failed write fails the test.
inline void write_script_results(const char* out_env, const nlohmann::json& results) {
  std::ofstream file(std::getenv(out_env));
  file << results.dump();
  file.close();
  EXPECT_TRUE(file.good()) << "writing " << std::getenv(out_env);
}

// A number of the script's cases, where "nan", "inf" and "-inf" stand for
// the values JSON cannot hold.
template <class T>
T script_number(const nlohmann::json& v) {
  if (!v.is_string()) return v.get<T>();
  const std::string s = v.get<std::string>();
  if (s == "nan") return std::numeric_limits<T>::quiet_NaN();
  return s == "-inf" ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
}

// A result for the script: a finite number as itself, the others as text.
inline nlohmann::json script_json(double v) {
  if (std::isfinite(v)) return v;
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace kivo_testing
