/*
 * Fits hand model parameters by minimising a cost with NLopt's L-BFGS while some parameters stay
 * fixed. The entry point checks its input, projects the start and bounds down to the free
 * parameters, runs the optimiser on that shorter vector and expands the result to full length. On
 * each evaluation the callback does the same in small: it expands the trial point, calls the cost
 * and projects the gradient. Errors met inside the callback cannot be returned through NLopt, so
 * they are parked in shared state and read after the run.
 */
#include "kivo_caliber/parameter_fit.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace kivo_caliber {
namespace {

// The run stops once the relative change of the cost falls below this, or at the evaluation limit
// below.
constexpr double kFtolRel = 1e-10;
constexpr int kMaxEvaluations = 20000;
constexpr std::uint32_t kProgressEvery = 1000;

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FitError plain(std::string message) { return FitError{std::move(message), std::nullopt}; }

// Destroys the optimiser on every path out of a run.
struct OptimiserGuard {
  const kivo_numerics::NloptApi& api;
  nlopt_opt opt;
  ~OptimiserGuard() {
    // run_nlopt clears the handle after destroying it early, so it is not destroyed twice.
    if (opt) api.destroy(opt);
  }
};

}  // namespace

// NLopt calls this through a C function pointer, so no exception may leave it. A throw from the
// cost is stored as the pending error, the run is told to stop, and harmless values are handed
// back in its place.
double nlopt_objective(unsigned n, const double* x, double* gradient, void* data) {
  auto& state = *static_cast<ObjectiveState*>(data);
  OptimizeContext& ctx = state.context;
  try {
    const std::vector<double> full = ctx.projection.expand(std::span<const double>(x, n));
    const CostValue value = ctx.cost(full, ctx.cost_context);
    std::vector<double> reduced;
    if (value.gradient.size() == ctx.projection.full_len()) {
      reduced = ctx.projection.project(value.gradient);
    } else {
      // Only the first mismatch is kept. The run is not stopped here: it goes on with a zero
      // gradient of the right length, and optimize_hand_model reports the stored error after the
      // run.
      if (!ctx.gradient_error) {
        ctx.gradient_error = plain(fmt::format("full gradient length {} does not match full vector length {}",
                                               value.gradient.size(), ctx.projection.full_len()));
      }
      reduced.assign(ctx.projection.reduced_len(), 0.0);
    }
    // Counted from 0 and only after the cost has returned, so progress is written for evaluations
    // 0, 1000, 2000 and so on, and a throwing evaluation is not counted.
    const std::uint32_t k = state.evaluations++;
    if (k % kProgressEvery == 0) ctx.progress(fmt::format("[optimize] eval #{}, cost = {:.4f}\n", k, value.cost));
    if (reduced.size() != n && !state.pending_error) {
      state.pending_error =
          plain(fmt::format("objective gradient length {} does not match parameter length {}", reduced.size(), n));
    }
    // NLopt passes a null gradient when it needs only the cost. Otherwise all n entries must be
    // written, because NLopt reads them.
    if (gradient) {
      if (reduced.size() == n) {
        std::copy(reduced.begin(), reduced.end(), gradient);
      } else {
        std::fill(gradient, gradient + n, 0.0);
      }
    }
    return value.cost;
  } catch (const std::exception& e) {
    // A broken contract inside the cost: keep it for after the run and stop.
    if (!state.pending_error) state.pending_error = plain(e.what());
  } catch (...) {
    if (!state.pending_error) state.pending_error = plain("unknown exception in the objective");
  }
  if (gradient) std::fill(gradient, gradient + n, 0.0);
  // The stop takes effect after this callback returns, so the gradient is zeroed and an infinite
  // cost returned to give NLopt defined values until then.
  ctx.nlopt.force_stop(state.opt);
  return HUGE_VAL;
}

// Works on the reduced vectors. Success means only that NLopt ran and no callback error was
// stored; a gradient length error left in the context is for the caller to check.
kivo::Result<FitResult, FitError> run_nlopt(OptimizeContext& ctx, std::span<const double> x0,
                                            std::span<const double> lower, std::span<const double> upper) {
  if (auto ok = validate_bounds(x0, lower, upper); !ok) return kivo::Err(plain(ok.error()));
  const kivo_numerics::NloptApi& api = ctx.nlopt;
  const auto n = static_cast<unsigned>(x0.size());
  OptimiserGuard guard{api, api.create_lbfgs(n)};
  if (!guard.opt) return kivo::Err(plain("NLopt could not create the optimiser"));
  // NLopt keeps the address of this object, so it must stay in place until the optimiser is done.
  ObjectiveState state{ctx, guard.opt, std::nullopt, 0};
  if (const nlopt_result r = api.set_min_objective(guard.opt, &nlopt_objective, &state); r < 0) {
    return kivo::Err(plain(fmt::format("NLopt rejected the objective: {}", kivo_numerics::nlopt_result_name(r))));
  }
  // Held as a table so that a rejected setting can be named in the error. The calls run in this
  // order, and the first negative result ends the setup.
  const struct {
    const char* what;
    std::function<nlopt_result()> set;
  } settings[] = {
      {"lower bounds", [&] { return api.set_lower_bounds(guard.opt, lower.data()); }},
      {"upper bounds", [&] { return api.set_upper_bounds(guard.opt, upper.data()); }},
      {"relative function tolerance", [&] { return api.set_ftol_rel(guard.opt, kFtolRel); }},
      {"max evaluations", [&] { return api.set_maxeval(guard.opt, kMaxEvaluations); }},
  };
  for (const auto& s : settings) {
    if (const nlopt_result r = s.set(); r < 0) {
      return kivo::Err(plain(fmt::format("NLopt rejected {}: {}", s.what, kivo_numerics::nlopt_result_name(r))));
    }
  }

  // NLopt reads the start from this copy and overwrites it with the point it found.
  std::vector<double> x(x0.begin(), x0.end());
  const auto start = std::chrono::steady_clock::now();
  double final_cost = 0;
  const nlopt_result code = api.optimize(guard.opt, x.data(), &final_cost);
  api.destroy(guard.opt);
  guard.opt = nullptr;

  // Looked at before the result code, since a forced stop also gives a negative code and the
  // stored message tells the real cause.
  if (state.pending_error) {
    return kivo::Err(FitError{"NLopt objective callback failed", state.pending_error->message});
  }
  // A negative code alone is reported as progress and not as an error: the point and cost reached
  // so far are still returned.
  if (code < 0) {
    ctx.progress(fmt::format("[optimize] NLopt finished with code {}, cost = {:.4f}\n",
                             kivo_numerics::nlopt_result_name(code), final_cost));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ctx.progress(fmt::format("[optimize] done: {} evals in {:.2f}s, final cost = {:.4f}\n", state.evaluations,
                           static_cast<double>(elapsed.count()) / 1e9, final_cost));
  return FitResult{std::move(x), final_cost};
}

// Indices in `fixed` refer to the full vector and may come in any order, but each may appear once.
// Fixed parameters keep their value from `x0` in the result.
kivo::Result<FitResult, FitError> optimize_hand_model(const CostContext& ctx, std::span<const double> x0,
                                                      std::span<const double> lower, std::span<const double> upper,
                                                      std::span<const std::size_t> fixed, const FitSeams& seams) {
  if (auto ok = validate_bounds(x0, lower, upper); !ok) return kivo::Err(plain(ok.error()));
  const std::size_t n = x0.size();
  // The mask catches out-of-range and repeated indices before the projection is built. With n = 3,
  // `fixed` = {1, 1} fails on the second 1 and {3} fails at once.
  std::vector<bool> mask(n, false);
  for (std::size_t i : fixed) {
    if (i >= n) return kivo::Err(plain(fmt::format("fixed parameter index {} out of bounds for full length {}", i, n)));
    if (mask[i]) return kivo::Err(plain(fmt::format("duplicate fixed parameter index {}", i)));
    mask[i] = true;
  }
  const FixedProjection projection(x0, fixed);
  // Start and bounds go through the same projection, so entry i of the three vectors means the
  // same free parameter. With 10 parameters and 2 fixed, each has 8 entries.
  const std::vector<double> rx0 = projection.project(x0);
  const std::vector<double> rlower = projection.project(lower);
  const std::vector<double> rupper = projection.project(upper);

  // An unset seam falls back to the real cost, standard error or the system NLopt.
  const CostFunction cost = seams.cost ? seams.cost : CostFunction(&hand_model_cost);
  const TextSink progress = seams.progress ? seams.progress : TextSink(&write_stderr);
  progress(fmt::format("[optimize] fixed projection: full dims={}, optimized dims={}, fixed dims={}\n", n,
                       projection.reduced_len(), n - projection.reduced_len()));

  OptimizeContext context{projection, ctx,      seams.nlopt ? *seams.nlopt : kivo_numerics::system_nlopt(),
                          cost,       progress, std::nullopt};
  auto run = run_nlopt(context, rx0, rlower, rupper);
  // Comes before the run's own outcome, because a run fed with zero gradients can look successful.
  if (context.gradient_error) return kivo::Err(std::move(*context.gradient_error));
  if (!run) return kivo::Err(std::move(run.error()));
  return FitResult{projection.expand(run->x), run->cost};
}

}  // namespace kivo_caliber
