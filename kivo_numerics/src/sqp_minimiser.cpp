/*
 * Runs one SLSQP minimisation per call: it creates an optimiser, configures it, improves x in
 * place and destroys the optimiser on the way out, also when an exception passes. A Call record on
 * the stack leads NLopt's C callback back to the objective and carries an exception past the C
 * code until optimize has returned.
 */
#include "kivo_numerics/sqp_minimiser.hpp"

#include <climits>
#include <exception>
#include <limits>

namespace kivo_numerics {
namespace {

struct Call {
  const NloptApi* api;
  nlopt_opt opt;
  SqpObjective* objective;
  std::exception_ptr error;
};

// NLopt calls this from its own C code: nothing may leave it by exception.
double trampoline(unsigned n, const double* x, double* grad, void* data) noexcept {
  auto* call = static_cast<Call*>(data);
  try {
    return call->objective->evaluate(std::span<const double>(x, n),
                                     grad != nullptr ? std::span<double>(grad, n) : std::span<double>());
  } catch (...) {
    call->error = std::current_exception();
    // Makes optimize return early; the NaN below just fills the return value.
    call->api->force_stop(call->opt);
    return std::numeric_limits<double>::quiet_NaN();
  }
}

struct OptGuard {
  const NloptApi& api;
  nlopt_opt opt;
  ~OptGuard() {
    if (opt != nullptr) api.destroy(opt);
  }
};

SqpOutcome failure(std::string_view status) { return SqpOutcome{false, status, 0.0}; }

}  // namespace

SqpOutcome sqp_outcome(int code) {
  switch (code) {
    case NLOPT_SUCCESS:
    case NLOPT_STOPVAL_REACHED:
    case NLOPT_FTOL_REACHED:
    case NLOPT_XTOL_REACHED:
    case NLOPT_MAXEVAL_REACHED:
    case NLOPT_MAXTIME_REACHED: return SqpOutcome{true, {}, 0.0};
    case NLOPT_FAILURE:
    case NLOPT_INVALID_ARGS:
    case NLOPT_OUT_OF_MEMORY:
    case NLOPT_ROUNDOFF_LIMITED:
    case NLOPT_FORCED_STOP: return failure(nlopt_result_name(static_cast<nlopt_result>(code)));
    // Must not go through nlopt_result_name, which would call an unknown code "Success".
    default: return failure("UnexpectedError");
  }
}

SqpOutcome minimise_bounded(const NloptApi& api, SqpObjective& objective, std::span<double> x,
                            std::span<const double> lower, std::span<const double> upper, const SqpSettings& settings) {
  const auto n = static_cast<unsigned>(x.size());
  OptGuard guard{api, api.create_slsqp(n)};
  if (guard.opt == nullptr) return failure("OutOfMemory");
  Call call{&api, guard.opt, &objective, nullptr};
  // Clamped before the cast: 3000000000 becomes 2147483647, and 0 stays 0, no limit.
  const int maxeval =
      settings.maxeval > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(settings.maxeval);
  // The six setters run in order before the loop looks at a result; the first negative one is
  // reported.
  for (nlopt_result r :
       {api.set_min_objective(guard.opt, &trampoline, &call), api.set_lower_bounds(guard.opt, lower.data()),
        api.set_upper_bounds(guard.opt, upper.data()), api.set_ftol_abs(guard.opt, settings.ftol_abs),
        api.set_ftol_rel(guard.opt, 0.0), api.set_maxeval(guard.opt, maxeval)}) {
    if (r < 0) return sqp_outcome(r);
  }
  double cost = 0.0;
  const nlopt_result code = api.optimize(guard.opt, x.data(), &cost);
  // Comes before the code is read, or the objective's exception would show up as a mere
  // "ForcedStop".
  if (call.error) std::rethrow_exception(call.error);
  SqpOutcome outcome = sqp_outcome(code);
  outcome.cost = cost;
  return outcome;
}

}  // namespace kivo_numerics
