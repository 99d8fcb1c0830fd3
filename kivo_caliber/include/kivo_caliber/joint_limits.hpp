// Joint-angle limits of the calibrated hand, read from a JSON document in
// degrees; the built-in one bounds the fit's joint angles and defines
// hyperextension.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

struct JointRange {
  double lower = 0;  // rad
  double upper = 0;  // rad
  bool operator==(const JointRange&) const = default;
};

// One range per joint angle, in the order of the 21 angles: the thumb's five,
// then the four-finger ranges once per finger.
struct JointLimits {
  std::array<JointRange, 21> ranges;

  // The ranges of finger 0..4 (5 for the thumb, 4 otherwise).
  std::span<const JointRange> finger(std::size_t f) const;
};

// Reads `four_finger` (mcp_flex, mcp_abd, pip, dip) and `thumb` (cmc_rot,
// cmc_flex, cmc_abd, mcp, ip), each entry an object with numeric `lower` and
// `upper` in degrees. A missing thumb `cmc_rot` is -45..45 degrees. `unit`
// and `description` are not read.
kivo::Result<JointLimits, std::string> joint_limits_from_json(const nlohmann::json& doc);
kivo::Result<JointLimits, std::string> joint_limits_from_str(std::string_view text);

// The limits of the built-in document (read once).
const JointLimits& builtin_joint_limits();

}  // namespace kivo_caliber
