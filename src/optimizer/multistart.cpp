/*
 * Runs the optimiser strategies that start from more than one point, over a SarimaxObjective. Each
 * strategy first runs a single-start optimiser (L-BFGS-B, L-BFGS, BFGS or Nelder-Mead) and then
 * runs more starts: the zero vector, an MA grid, fixed-seed perturbations of the start, or
 * gradient-weighted restarts around an earlier optimum. BestSoFar keeps the lowest cost seen.
 * Budget splits the iteration allowance across the runs of one plan. Parallel runs go through
 * run_tasks with a cloned objective per task and are merged in index order, so with the fixed
 * seeds the same inputs give the same result.
 */
#include "optimizer/multistart.hpp"

#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

#include "batch/fork_guard.hpp"
#include "interrupt/interrupt.hpp"
#include "optimizer/mod.hpp"
#include "params/transforms.hpp"

namespace pelmora {

namespace {

// Constants of the 64-bit linear congruential step used by lcg_perturbed_starts and
// RestartGenerator; the unsigned arithmetic wraps modulo 2^64, and the fixed seed gives the same
// perturbations on every call.
constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;
constexpr std::uint64_t kLcgSeed = 12345;
// grid_ma_initialization gives each of these values to every non-seasonal and seasonal MA
// coefficient, in this order, while budget remains.
constexpr double kMaGrid[] = {-0.3, -0.6, -0.9};
// An escalated multi-start result must beat the single run by more than this.
constexpr double kEscalationMargin = 0.1;

// The n_iter passed in is the plan's total budget used, not the iteration count of the run that
// produced the best point.
StrategyOutcome from_best(const BestSoFar& best, std::uint64_t n_iter) {
  return {best.x, best.f, n_iter, best.converged, best.method};
}

// Clamps at the maximum instead of wrapping; for example max - 1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Runs task(i) for every i < count: on the worker pool when this process owns it, else one after
// another on the calling thread (a child forked after the pool was used has no pool threads).
// Every task owns its data and the caller merges in index order, so both ways give the same
// floats.
template <typename Task>
void run_tasks(std::size_t count, const Task& task) {
  if (guard_worker_pool_fork()) {
    // The caller's interrupt check travels with the tasks onto the pool's threads.
    InterruptScope* const job = current_interrupt_scope();
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
      const InterruptForward forward(job);
      task(i);
    });
  } else {
    for (std::size_t i = 0; i < count; ++i) task(i);
  }
}

// The ending shared by the multi-start plans: Nelder-Mead from x0 when nothing succeeded, else
// the polish of the best point.
Result<StrategyOutcome> finish(const SarimaxObjective& objective, std::span<const double> x0,
                               const std::optional<BestSoFar>& best, Budget& budget) {
  // When every run failed, Nelder-Mead gets whatever budget is left, and its count is capped at
  // that remainder, so the reported total stays within the plan's allowance.
  if (!best) {
    auto nm = run_nelder_mead(objective, std::vector<double>(x0.begin(), x0.end()), budget.remaining);
    if (!nm) return std::unexpected(SarimaxError::optimization_failed(nm.error()));
    const std::uint64_t n_iter = saturating_add(budget.used, std::min(budget.remaining, nm->n_iter));
    return StrategyOutcome{nm->x, nm->f, n_iter, nm->converged, "nelder-mead (fallback)"};
  }
  return nm_refinement(objective, *best, x0.size(), budget);
}

// The plan of the multi-start strategies; `run` is the single-start runner, `parallel` whether
// perturbed starts may go to the worker pool.
template <typename Run>
Result<StrategyOutcome> multi_start(const SarimaxObjective& objective, std::span<const double> x0,
                                    const SarimaxConfig& config, std::uint64_t maxiter, std::uint32_t n_starts,
                                    const std::string& label, const std::string& grid_label, bool parallel, Run run) {
  // Every charge moves only what is still left, so used plus remaining keeps its starting total
  // across the plan.
  Budget budget{maxiter, 0};
  std::optional<BestSoFar> best;
  const std::vector<double> start(x0.begin(), x0.end());
  // The first run from x0 gets the full maxiter. Its iterations are charged afterwards and capped
  // at what remains.
  if (auto r = run(objective, start, maxiter)) {
    budget.charge(r->n_iter);
    try_update_best(best, *r, label);
  }
  // With n_starts 0 only the first run and the final polish happen.
  if (n_starts > 0 && budget.remaining > 0) {
    // The all-zero point in unconstrained space is the second start and gets everything left.
    if (auto r = run(objective, std::vector<double>(x0.size(), 0.0), budget.remaining)) {
      budget.charge(r->n_iter);
      try_update_best(best, *r, label);
    }
    grid_ma_initialization(objective, config, x0, budget, best, grid_label);
    std::vector<std::vector<double>> starts;
    // Perturbed starts that fall near an AR/MA cancellation are dropped before any run.
    for (auto& s : lcg_perturbed_starts(x0, n_starts, budget.remaining)) {
      if (passes_cancellation_filter(s, config)) starts.push_back(std::move(s));
    }
    // The remaining budget is split evenly: 300 left over 4 starts gives 75 each, and any
    // remainder is not handed out. If fewer iterations remain than there are starts, per_start is
    // 0 and no perturbed start runs.
    if (parallel && starts.size() >= 2 && budget.remaining > 0) {
      const std::uint64_t per_start = budget.remaining / starts.size();
      if (per_start > 0) {
        std::vector<std::optional<RunOutcome>> results(starts.size());
        run_tasks(starts.size(), [&](std::size_t i) {
          // Each task owns its objective: the caches are not shared between threads.
          const SarimaxObjective own = objective.clone();
          if (auto r = run(own, starts[i], per_start)) results[i] = std::move(*r);
        });
        // Charges are made only after all tasks finish, then capped at what remains, as charge
        // does.
        std::uint64_t total = 0;
        for (const auto& r : results) {
          if (r) total = saturating_add(total, r->n_iter);
        }
        budget.used = saturating_add(budget.used, total);
        budget.remaining -= std::min(budget.remaining, total);
        // Merging in index order with a strict comparison keeps the earlier start on ties,
        // whatever order the tasks ran in.
        for (const auto& r : results) {
          if (r) try_update_best(best, *r, label);
        }
      }
    } else {
      // Sequentially, each start gets all that is left, so an early start can use up the budget
      // for the later ones.
      for (const auto& s : starts) {
        if (budget.remaining == 0) break;
        if (auto r = run(objective, s, budget.remaining)) {
          budget.charge(r->n_iter);
          try_update_best(best, *r, label);
        }
      }
    }
  }
  return finish(objective, x0, best, budget);
}

}  // namespace

// Takes at most what remains: with 10 left, a charge of 25 adds 10 to used and leaves 0.
void Budget::charge(std::uint64_t c) {
  const std::uint64_t taken = std::min(remaining, c);
  used = saturating_add(used, taken);
  remaining -= taken;
}

// Only a strictly lower cost replaces the best, so equal costs keep the earlier result. A NaN cost
// never replaces an existing best, but it can become the first one.
void try_update_best(std::optional<BestSoFar>& best, const RunOutcome& candidate, const std::string& label) {
  if (!best) {
    best = BestSoFar{candidate.x, candidate.f, candidate.converged, label};
  } else if (candidate.f < best->f) {
    *best = BestSoFar{candidate.x, candidate.f, candidate.converged, label};
  }
}

// The state is reseeded on each call and advances once per coordinate. The top 31 bits times
// 2^-31, minus 0.5, give u in [-0.5, 0.5). A coordinate of 2.0 gets scale 1.0 and lands in [1.5,
// 2.5). One of 0.05 gets scale 0.1 and lands in [0.0, 0.1). With no remaining budget, no starts
// are made.
std::vector<std::vector<double>> lcg_perturbed_starts(std::span<const double> center, std::size_t count,
                                                      std::uint64_t remaining) {
  if (remaining == 0) return {};
  std::uint64_t state = kLcgSeed;
  std::vector<std::vector<double>> starts;
  starts.reserve(count);
  for (std::size_t s = 0; s < count; ++s) {
    std::vector<double> v(center.begin(), center.end());
    for (std::size_t j = 0; j < v.size(); ++j) {
      state = state * kLcgMultiplier + kLcgIncrement;
      const double u = static_cast<double>(state >> 33) * 0x1p-31 - 0.5;
      const double scale = std::abs(center[j]) > 0.1 ? 0.5 * std::abs(center[j]) : 0.1;
      v[j] = center[j] + scale * u;
    }
    starts.push_back(std::move(v));
  }
  return starts;
}

// Grid starts are built in constrained space: zeros everywhere except the MA blocks and, when the
// scale is estimated, the innovation variance. They are then mapped to unconstrained space, and a
// value whose transform fails is skipped. Nelder-Mead runs from each grid start with all remaining
// budget. The grid runs only when invertibility is enforced and there is a seasonal MA part.
void grid_ma_initialization(const SarimaxObjective& objective, const SarimaxConfig& config,
                            std::span<const double> x0, Budget& budget, std::optional<BestSoFar>& best,
                            const std::string& label) {
  const SarimaxOrder& o = config.order;
  if (!config.enforce_invertibility || o.Q == 0 || budget.remaining == 0) return;
  const std::size_t n = x0.size();
  // Offsets follow the flat layout: trend, regressors and AR terms come before the MA block; the
  // MA and seasonal AR terms come before the seasonal MA block.
  const std::size_t ma_at = config.k_trend() + config.n_exog + o.p;
  const std::size_t sma_at = ma_at + o.q + o.P;
  for (double v : kMaGrid) {
    if (budget.remaining == 0) break;
    std::vector<double> constrained(n, 0.0);
    for (std::size_t i = 0; i < o.q; ++i) constrained[ma_at + i] = v;
    for (std::size_t i = 0; i < o.Q; ++i) constrained[sma_at + i] = v;
    // The innovation variance of the strategy's own start: a zero variance cannot be unconstrained.
    if (!config.concentrate_scale && n > 0) constrained[n - 1] = std::exp(x0[n - 1]);
    auto start = transform_params_inner(constrained, config, false);
    if (!start) continue;
    if (auto r = run_nelder_mead(objective, std::move(*start), budget.remaining)) {
      budget.charge(r->n_iter);
      try_update_best(best, *r, label);
    }
  }
}

// The polish runs only for two or more coordinates and while budget remains. It is kept only if
// strictly better, with "+nm" appended to the method. The reported count is always the plan's
// budget used.
StrategyOutcome nm_refinement(const SarimaxObjective& objective, const BestSoFar& best, std::size_t n, Budget& budget) {
  if (n >= 2 && budget.remaining > 0) {
    auto nm = run_nelder_mead(objective, best.x, budget.remaining);
    if (!nm) return from_best(best, budget.used);
    budget.charge(nm->n_iter);
    if (nm->f < best.f) return {nm->x, nm->f, budget.used, nm->converged, best.method + "+nm"};
  }
  return from_best(best, budget.used);
}

// The bounds are computed once and read by every run, including parallel tasks. The grid runs,
// which use Nelder-Mead, are labelled "lbfgsb-multi+nm".
Result<StrategyOutcome> fit_lbfgsb_multi(const SarimaxObjective& objective, std::span<const double> x0,
                                         const SarimaxConfig& config, std::uint64_t maxiter, std::uint32_t n_starts) {
  const std::vector<Bound> bounds = compute_bounds(config);
  auto run = [&](const SarimaxObjective& obj, std::vector<double> start, std::uint64_t budget) {
    return run_lbfgsb(obj, std::move(start), bounds, budget);
  };
  return multi_start(objective, x0, config, maxiter, n_starts, "lbfgsb-multi", "lbfgsb-multi+nm", true, run);
}

// Unbounded L-BFGS under the same plan, always sequential.
Result<StrategyOutcome> fit_lbfgs_multi(const SarimaxObjective& objective, std::span<const double> x0,
                                        const SarimaxConfig& config, std::uint64_t maxiter, std::uint32_t n_starts) {
  auto run = [](const SarimaxObjective& obj, std::vector<double> start, std::uint64_t budget) {
    return run_lbfgs(obj, std::move(start), budget);
  };
  return multi_start(objective, x0, config, maxiter, n_starts, "lbfgs", "lbfgs", false, run);
}

// When L-BFGS-B fails, the multi-start plan runs as a fallback, and then plain Nelder-Mead. A
// result on the cancellation ridge triggers the multi-start plan, whose answer replaces it only if
// lower by more than kEscalationMargin: from 100.0, a cost of 99.95 is rejected and 99.8 is
// accepted. The escalated count is the larger of the two runs, not their sum.
Result<StrategyOutcome> fit_lbfgsb_single(const SarimaxObjective& objective, std::span<const double> x0,
                                          const SarimaxConfig& config, std::uint64_t maxiter) {
  const std::vector<double> start(x0.begin(), x0.end());
  auto r = run_lbfgsb(objective, start, compute_bounds(config), maxiter);
  const std::uint32_t starts = n_starts(x0.size(), config.order.P, config.order.Q);
  if (!r) {
    if (auto m = fit_lbfgsb_multi(objective, x0, config, maxiter, starts)) {
      m->method += " (fallback)";
      return std::move(*m);
    }
    auto nm = run_nelder_mead(objective, start, maxiter);
    if (!nm) return std::unexpected(SarimaxError::optimization_failed(nm.error()));
    return StrategyOutcome{nm->x, nm->f, nm->n_iter, nm->converged, "nelder-mead (fallback)"};
  }
  if (on_cancellation_ridge(r->x, config)) {
    auto m = fit_lbfgsb_multi(objective, x0, config, maxiter, starts);
    if (m && m->f < r->f - kEscalationMargin) {
      return StrategyOutcome{m->x, m->f, std::max(r->n_iter, m->n_iter), m->converged,
                             m->method + " (cancellation escalation)"};
    }
  }
  return StrategyOutcome{r->x, r->f, r->n_iter, r->converged, "lbfgsb"};
}

// BFGS from the start, with Nelder-Mead on the same budget when it fails; the configuration is not
// used.
Result<StrategyOutcome> fit_bfgs_single(const SarimaxObjective& objective, std::span<const double> x0,
                                        const SarimaxConfig& /*config*/, std::uint64_t maxiter) {
  const std::vector<double> start(x0.begin(), x0.end());
  if (auto r = run_bfgs(objective, start, maxiter)) return StrategyOutcome{r->x, r->f, r->n_iter, r->converged, "bfgs"};
  auto nm = run_nelder_mead(objective, start, maxiter);
  if (!nm) return std::unexpected(SarimaxError::optimization_failed(nm.error()));
  return StrategyOutcome{nm->x, nm->f, nm->n_iter, nm->converged, "nelder-mead (fallback)"};
}

// At least 3 restart candidates: 0 or 2 starts give 3, and 8 gives 8.
std::size_t restart_candidate_count(std::uint32_t n_starts) { return std::max<std::size_t>(3, n_starts); }

// The top 32 bits divided by 2^32 - 1 give u in [0, 1], mapped to [-1, 1].
double RestartGenerator::draw() {
  state_ = state_ * kLcgMultiplier + kLcgIncrement;
  const double u = static_cast<double>(state_ >> 32) / 4294967295.0;
  return 2.0 * u - 1.0;
}

// Weights are |g_i| / max|g|, floored at 0.1. A gradient (4, -1, 0) gives (1, 0.25, 0.1). Without
// an analytic gradient of the right length every weight is 1. NaN entries get 0.1, and the 1e-12
// floor on G makes an all-zero gradient give 0.1 everywhere instead of dividing by zero.
std::vector<double> direction_weights(const SarimaxObjective& objective, std::span<const double> x0) {
  std::vector<double> g(x0.size(), 1.0);
  if (auto analytic = objective.analytical_gradient_negloglike(x0); analytic && analytic->size() == x0.size()) {
    g = std::move(*analytic);
  }
  double G = 0.0;
  for (double v : g) {
    if (!std::isnan(v)) G = std::max(G, std::abs(v));
  }
  G = std::max(G, 1e-12);
  std::vector<double> w(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double q = std::abs(g[i]) / G;
    w[i] = std::isnan(q) ? 0.1 : std::max(q, 0.1);
  }
  return w;
}

// Each spread is 0.6 times the larger magnitude of the start and the centre, at least 0.5. An x0
// of 0.2 with a centre of 1.5 gives 0.9, and 0.1 with 0.3 gives 0.5.
std::vector<double> restart_spreads(std::span<const double> x0, std::span<const double> centre) {
  std::vector<double> s(x0.size());
  for (std::size_t i = 0; i < x0.size(); ++i) {
    double m = std::max(std::abs(x0[i]), std::abs(centre[i]));
    if (std::isnan(m)) m = std::abs(x0[i]);
    s[i] = std::max(0.6 * m, 0.5);
  }
  return s;
}

namespace {

// b_j + a s_j w_j r_j, one draw per coordinate in order.
std::vector<double> weighted_candidate(std::span<const double> base, double factor, const std::vector<double>& spreads,
                                       const std::vector<double>& weights, RestartGenerator& gen) {
  // The generator advances once per coordinate, so the candidates drawn depend on their order.
  std::vector<double> c(base.begin(), base.end());
  for (std::size_t j = 0; j < c.size(); ++j) c[j] += factor * spreads[j] * weights[j] * gen.draw();
  return c;
}

// L-BFGS-B from every candidate (each task with its own objective and bounds), merged in
// candidate order.
void pooled_restarts(const SarimaxObjective& objective, const std::vector<std::vector<double>>& candidates,
                     const std::vector<Bound>& bounds, std::uint64_t budget, std::optional<BestSoFar>& best,
                     const std::string& label) {
  // Unlike multi_start, every candidate gets the whole budget rather than a share. Each task
  // copies the objective and the bounds.
  if (candidates.empty()) return;
  std::vector<std::optional<RunOutcome>> results(candidates.size());
  run_tasks(candidates.size(), [&](std::size_t i) {
    const SarimaxObjective own = objective.clone();
    const std::vector<Bound> own_bounds = bounds;
    if (auto r = run_lbfgsb(own, candidates[i], own_bounds, budget)) results[i] = std::move(*r);
  });
  for (const auto& r : results) {
    if (r) try_update_best(best, *r, label);
  }
}

constexpr std::uint64_t kHybridSeed = 0xa7f35b2e1290c84bULL;
constexpr std::uint64_t kAdaptiveSeed = 0x9e3779b97f4a7c15ULL;
// The lowest iteration budget any pooled restart gets.
constexpr std::uint64_t kMinRestartBudget = 50;

}  // namespace

// Runs the multi-start plan and propagates its failure. Candidates are scattered around its
// optimum at factor 1.5, with spreads from x0 and that optimum and weights from the gradient at
// x0. Each restart gets max(50, maxiter / 2): 40 gives 50 and 400 gives 200.
Result<StrategyOutcome> fit_lbfgsb_hybrid(const SarimaxObjective& objective, std::span<const double> x0,
                                          const SarimaxConfig& config, std::uint64_t maxiter, std::uint32_t n_starts) {
  auto m = fit_lbfgsb_multi(objective, x0, config, maxiter, n_starts);
  if (!m) return std::unexpected(std::move(m.error()));
  const std::vector<Bound> bounds = compute_bounds(config);
  const std::vector<double> w = direction_weights(objective, x0);
  const std::vector<double> s = restart_spreads(x0, m->x);
  RestartGenerator gen(kHybridSeed);
  std::vector<std::vector<double>> candidates;
  const std::size_t K = restart_candidate_count(n_starts);
  for (std::size_t i = 0; i < K; ++i) {
    auto c = weighted_candidate(m->x, 1.5, s, w, gen);
    if (passes_cancellation_filter(c, config)) candidates.push_back(std::move(c));
  }
  // Seeding the best with the multi-start optimum means a restart must strictly beat it to be
  // chosen.
  std::optional<BestSoFar> best = BestSoFar{m->x, m->f, m->converged, "lbfgsb-hybrid"};
  pooled_restarts(objective, candidates, bounds, std::max(kMinRestartBudget, maxiter / 2), best, "lbfgsb-hybrid");
  // Only the multi-start plan's iterations are reported, and the label is the same whether or not
  // a restart won.
  return StrategyOutcome{best->x, best->f, m->n_iter, best->converged, "lbfgsb-hybrid"};
}

// Restarts around the single-start optimum, or around x0 when that fails, at factor 1.0. Added to
// them are x0 itself and a jitter of x0 at a tenth of the spreads, drawn from the same generator
// after the candidates. Each restart gets max(50, maxiter).
Result<StrategyOutcome> fit_lbfgsb_adaptive_restart(const SarimaxObjective& objective, std::span<const double> x0,
                                                    const SarimaxConfig& config, std::uint64_t maxiter,
                                                    std::uint32_t n_starts) {
  const std::vector<Bound> bounds = compute_bounds(config);
  std::optional<BestSoFar> best;
  std::vector<double> centre(x0.begin(), x0.end());
  if (auto r = fit_lbfgsb_single(objective, x0, config, maxiter)) {
    best = BestSoFar{r->x, r->f, r->converged, r->method};
    centre = r->x;
  }
  const std::vector<double> w = direction_weights(objective, x0);
  const std::vector<double> s = restart_spreads(x0, centre);
  RestartGenerator gen(kAdaptiveSeed);
  std::vector<std::vector<double>> candidates;
  const std::size_t K = restart_candidate_count(n_starts);
  for (std::size_t i = 0; i < K; ++i) {
    auto c = weighted_candidate(centre, 1.0, s, w, gen);
    if (passes_cancellation_filter(c, config)) candidates.push_back(std::move(c));
  }
  if (passes_cancellation_filter(x0, config)) candidates.emplace_back(x0.begin(), x0.end());
  std::vector<double> jitter(x0.begin(), x0.end());
  for (std::size_t j = 0; j < jitter.size(); ++j) jitter[j] += 0.1 * s[j] * gen.draw();
  if (passes_cancellation_filter(jitter, config)) candidates.push_back(std::move(jitter));
  pooled_restarts(objective, candidates, bounds, std::max(kMinRestartBudget, maxiter), best, "lbfgsb-adaptive");
  // maxiter is reported as the count. When no run succeeded, the single-start strategy is tried
  // once more.
  if (best) return StrategyOutcome{best->x, best->f, maxiter, best->converged, best->method};
  return fit_lbfgsb_single(objective, x0, config, maxiter);
}

}  // namespace pelmora
