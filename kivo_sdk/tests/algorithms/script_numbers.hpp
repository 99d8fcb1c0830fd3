// The numbers of a reference script's JSON cases and of the results written
// back, where "nan", "inf" and "-inf" stand for the values JSON cannot hold.
#pragma once

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo_sdk::testing {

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

}  // namespace kivo_sdk::testing
