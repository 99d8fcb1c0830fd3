// The bounded L-BFGS fit of the full vector (model parameters and every
// pose's joint angles) with NLopt. Some entries are held at their start
// values; NLopt sees only the free ones. Progress lines "[optimize] ..." go
// to a text sink, standard error by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/fixed_projection.hpp"
#include "kivo_core/result.hpp"
#include "kivo_numerics/nlopt_seam.hpp"

namespace kivo_caliber {

// A failure of the fit: its message and, when it wraps another error, that
// error's text.
struct FitError {
  std::string message;
  std::optional<std::string> cause;
  bool operator==(const FitError&) const = default;
};

struct FitResult {
  std::vector<double> x;  // full vector
  double cost = 0;
};

using CostFunction = std::function<CostValue(std::span<const double> x, const CostContext& ctx)>;
// Receives whole lines, each ending with a newline.
using TextSink = std::function<void(std::string_view line)>;

// What the fit calls out to: NLopt, the cost and the progress sink. Empty
// members mean the linked NLopt, hand_model_cost and standard error.
struct FitSeams {
  const kivo_numerics::NloptApi* nlopt = nullptr;
  CostFunction cost;
  TextSink progress;
};

// Minimises the cost from x0 within [lower, upper] (full vectors of equal
// length), holding the entries at `fixed` at their start values.
kivo::Result<FitResult, FitError> optimize_hand_model(const CostContext& ctx, std::span<const double> x0,
                                                      std::span<const double> lower, std::span<const double> upper,
                                                      std::span<const std::size_t> fixed, const FitSeams& seams = {});

// What the objective needs for one run.
struct OptimizeContext {
  const FixedProjection& projection;
  const CostContext& cost_context;
  const kivo_numerics::NloptApi& nlopt;
  const CostFunction& cost;
  const TextSink& progress;
  // A gradient of the wrong full length; the first one stays.
  std::optional<FitError> gradient_error;
};

// The user data of the objective, alive for one NLopt run.
struct ObjectiveState {
  OptimizeContext& context;
  nlopt_opt opt = nullptr;
  std::optional<FitError> pending_error;  // the first one stays
  std::uint32_t evaluations = 0;
};

// One NLopt run over reduced vectors.
kivo::Result<FitResult, FitError> run_nlopt(OptimizeContext& ctx, std::span<const double> x0,
                                            std::span<const double> lower, std::span<const double> upper);

// The objective registered with NLopt (`state` is an ObjectiveState). It
// never reports failure to NLopt: errors are kept for after the run. An
// exception of the cost (a broken contract) is kept the same way and stops
// the run, so that nothing unwinds through NLopt.
double nlopt_objective(unsigned n, const double* x, double* gradient, void* state);

}  // namespace kivo_caliber
