// Numbers and vectors in the calibrated hand URDF texts: metres and radians
// with exactly ten decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

// x + 0.0 with ten decimals, correctly rounded: 0.03 gives "0.0300000000",
// -0.0 "0.0000000000", -1e-11 "-0.0000000000"; NaN, inf and -inf as such.
std::string format_urdf_number(double x);

// The three numbers through format_urdf_number, joined by single blanks;
// absent in, absent out.
std::optional<std::string> format_urdf_vec3(const std::optional<Eigen::Vector3d>& v);

// Exactly three decimal numbers separated by white space. Fails with
// "expected 3 components, got {n}: {text}" or "parse {piece}: {reason}".
kivo::Result<Eigen::Vector3d, std::string> parse_urdf_vec3(std::string_view text);

}  // namespace kivo_caliber
