// A bounded SQP (SLSQP) minimisation through NLopt, with no constraints:
// objective tolerance absolute only, step tolerances off, no stop value and
// no time limit. Every outcome comes back as a value.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kivo_numerics/nlopt_seam.hpp"

namespace kivo_numerics {

// The objective: cost at x; `gradient` (the size of x) filled when not empty.
class SqpObjective {
 public:
  virtual ~SqpObjective() = default;
  virtual double evaluate(std::span<const double> x, std::span<double> gradient) = 0;
};

struct SqpSettings {
  std::uint64_t maxeval = 0;  // 0: no limit
  double ftol_abs = 0.0;
};

struct SqpOutcome {
  bool success = false;
  // The failure's name: "Failure", "InvalidArgs", "OutOfMemory",
  // "RoundoffLimited", "ForcedStop" or "UnexpectedError".
  std::string_view status;
  double cost = 0.0;
};

// The outcome of an NLopt result code: 1 to 6 succeed.
SqpOutcome sqp_outcome(int code);

// Minimises from x (changed in place to the final vector) within the bounds
// (each the size of x). An exception of the objective stops the minimiser
// and is rethrown here, after NLopt has returned.
SqpOutcome minimise_bounded(const NloptApi& api, SqpObjective& objective, std::span<double> x,
                            std::span<const double> lower, std::span<const double> upper, const SqpSettings& settings);

}  // namespace kivo_numerics
