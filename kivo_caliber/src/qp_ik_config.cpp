/*
 * Checks the solver settings against a table that pairs each field with its allowed range.
 * Validation walks the table in order and stops at the first value out of range, so one message
 * names one field even when several are wrong.
 */
#include "kivo_caliber/qp_ik_config.hpp"

#include <fmt/format.h>

#include "kivo_core/number_text.hpp"

namespace kivo_caliber {
namespace {

enum class Check { NonNegative, UnitOpenClosed, Positive, UnitClosed };

struct ConfigCheck {
  const char* name;
  // A pointer to member, so one loop can read the field from whichever configuration is being
  // validated.
  double QpIkConfig::*field;
  Check check;
};

// In the order they are checked.
constexpr ConfigCheck kConfigChecks[] = {
    {"position_cost", &QpIkConfig::position_cost, Check::NonNegative},
    {"orientation_cost", &QpIkConfig::orientation_cost, Check::NonNegative},
    {"gain", &QpIkConfig::gain, Check::UnitOpenClosed},
    {"dt", &QpIkConfig::dt, Check::Positive},
    {"v_max", &QpIkConfig::v_max, Check::NonNegative},
    {"lm_damping", &QpIkConfig::lm_damping, Check::NonNegative},
    {"global_damping", &QpIkConfig::global_damping, Check::NonNegative},
    {"rest_pose_weight", &QpIkConfig::rest_pose_weight, Check::NonNegative},
    {"rest_pose_weight_thumb_scale", &QpIkConfig::rest_pose_weight_thumb_scale, Check::NonNegative},
    {"temporal_smooth_weight", &QpIkConfig::temporal_smooth_weight, Check::NonNegative},
    {"config_limit_gain", &QpIkConfig::config_limit_gain, Check::UnitClosed},
};

// NaN fails every case, since comparisons with it are false.
bool passes(Check check, double v) {
  switch (check) {
    case Check::NonNegative: return v >= 0;
    case Check::UnitOpenClosed: return v > 0 && v <= 1;
    case Check::Positive: return v > 0;
    case Check::UnitClosed: return v >= 0 && v <= 1;
  }
  return false;
}

// Has to stay in step with passes(), as this text tells the user which range was applied.
const char* requirement(Check check) {
  switch (check) {
    case Check::NonNegative: return ">= 0";
    case Check::UnitOpenClosed: return "in (0, 1]";
    case Check::Positive: return "> 0";
    case Check::UnitClosed: return "in [0, 1]";
  }
  return "";
}

}  // namespace

kivo::Result<kivo::Unit, std::string> QpIkConfig::validate() const {
  // The interval ends matter: `gain` = 0 fails because its range is open at 0, while
  // `config_limit_gain` = 0 passes.
  for (const ConfigCheck& c : kConfigChecks) {
    const double v = this->*c.field;
    if (!passes(c.check, v)) {
      return kivo::err(
          fmt::format("QpIkConfig: {} must be {} (got {})", c.name, requirement(c.check), kivo_core::plain_number(v)));
    }
  }
  return kivo::Unit{};
}

}  // namespace kivo_caliber
