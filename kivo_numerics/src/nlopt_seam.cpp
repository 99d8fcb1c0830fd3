/*
 * Forwards the solver calls to the linked NLopt library through one shared object without state,
 * and names NLopt's result codes. What a create call returns belongs to the caller, who must pass
 * it to destroy.
 */
#include "kivo_numerics/nlopt_seam.hpp"

namespace kivo_numerics {
namespace {

class SystemNlopt final : public NloptApi {
 public:
  // Both algorithms are gradient-based, so the objective has to fill the gradient whenever NLopt
  // passes one.
  nlopt_opt create_lbfgs(unsigned n) const override { return nlopt_create(NLOPT_LD_LBFGS, n); }
  nlopt_opt create_slsqp(unsigned n) const override { return nlopt_create(NLOPT_LD_SLSQP, n); }
  void destroy(nlopt_opt opt) const override { nlopt_destroy(opt); }
  nlopt_result set_min_objective(nlopt_opt opt, nlopt_func f, void* data) const override {
    return nlopt_set_min_objective(opt, f, data);
  }
  nlopt_result set_lower_bounds(nlopt_opt opt, const double* lower) const override {
    return nlopt_set_lower_bounds(opt, lower);
  }
  nlopt_result set_upper_bounds(nlopt_opt opt, const double* upper) const override {
    return nlopt_set_upper_bounds(opt, upper);
  }
  nlopt_result set_ftol_rel(nlopt_opt opt, double tol) const override { return nlopt_set_ftol_rel(opt, tol); }
  nlopt_result set_ftol_abs(nlopt_opt opt, double tol) const override { return nlopt_set_ftol_abs(opt, tol); }
  nlopt_result set_maxeval(nlopt_opt opt, int maxeval) const override { return nlopt_set_maxeval(opt, maxeval); }
  nlopt_result optimize(nlopt_opt opt, double* x, double* opt_f) const override {
    return nlopt_optimize(opt, x, opt_f);
  }
  nlopt_result force_stop(nlopt_opt opt) const override { return nlopt_force_stop(opt); }
};

}  // namespace

// The first call makes the object, and C++ guards that step against concurrent first calls; later
// calls return the same one.
const NloptApi& system_nlopt() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto* api = new SystemNlopt();
  return *api;
}

std::string_view nlopt_result_name(nlopt_result code) {
  switch (code) {
    case NLOPT_FAILURE: return "Failure";
    case NLOPT_INVALID_ARGS: return "InvalidArgs";
    case NLOPT_OUT_OF_MEMORY: return "OutOfMemory";
    case NLOPT_ROUNDOFF_LIMITED: return "RoundoffLimited";
    case NLOPT_FORCED_STOP: return "ForcedStop";
    // Unknown codes land here too, so a caller must sort those out first, as sqp_outcome does.
    default: return "Success";
  }
}

}  // namespace kivo_numerics
