// The standard deviations that weigh the calibration cost's terms (each
// residual is divided by its sigma, so a weight reads as a tolerance), and
// their table for the report.
#pragma once

#include <limits>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo_caliber {

inline constexpr double kSigmaOff = std::numeric_limits<double>::infinity();

// Defaults are the values the calibration uses.
struct CostWeights {
#define KIVO_SIGMA(field, unit, value, description) double field = value;
#include "kivo_caliber/cost_weights.def"
#undef KIVO_SIGMA
  // Adds the metacarpal positions to the skeleton-proportion prior.
  bool enable_legacy_skeleton_meta_ratio = true;
};

// 1 / s^2: 0 for an infinite sigma.
inline double sigma_weight(double sigma) { return 1.0 / (sigma * sigma); }

// A sigma that weighs its term: finite (a zero sigma is a caller's choice).
inline bool sigma_on(double sigma) { return sigma < kSigmaOff; }

struct SigmaRow {
  std::string_view name;
  std::string_view unit;  // "mm", "rad", "ratio" or "flag"
  std::string_view description;
  std::variant<double, bool> value;
};

// The nineteen sigmas in their order, then the legacy flag.
std::vector<SigmaRow> sigma_table(const CostWeights& weights);

}  // namespace kivo_caliber
