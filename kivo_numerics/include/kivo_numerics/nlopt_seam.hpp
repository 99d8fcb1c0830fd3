// The NLopt calls of the parameter fit and of the retargeting solve, behind
// an interface so that a test can stand in for the library and answer each
// outcome.
#pragma once

#include <string_view>

#include <nlopt.h>

namespace kivo_numerics {

class NloptApi {
 public:
  virtual ~NloptApi() = default;
  // An L-BFGS optimiser of dimension n (null when it cannot be made).
  virtual nlopt_opt create_lbfgs(unsigned n) const = 0;
  // An SLSQP optimiser of dimension n (null when it cannot be made).
  virtual nlopt_opt create_slsqp(unsigned n) const = 0;
  virtual void destroy(nlopt_opt opt) const = 0;
  virtual nlopt_result set_min_objective(nlopt_opt opt, nlopt_func f, void* data) const = 0;
  virtual nlopt_result set_lower_bounds(nlopt_opt opt, const double* lower) const = 0;
  virtual nlopt_result set_upper_bounds(nlopt_opt opt, const double* upper) const = 0;
  virtual nlopt_result set_ftol_rel(nlopt_opt opt, double tol) const = 0;
  virtual nlopt_result set_ftol_abs(nlopt_opt opt, double tol) const = 0;
  virtual nlopt_result set_maxeval(nlopt_opt opt, int maxeval) const = 0;
  virtual nlopt_result optimize(nlopt_opt opt, double* x, double* opt_f) const = 0;
  virtual nlopt_result force_stop(nlopt_opt opt) const = 0;
};

// The linked NLopt library.
const NloptApi& system_nlopt();

// "Failure", "InvalidArgs", "OutOfMemory", "RoundoffLimited", "ForcedStop"
// for the failure codes; "Success" for the success codes, which are alike.
std::string_view nlopt_result_name(nlopt_result code);

}  // namespace kivo_numerics
