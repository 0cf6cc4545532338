/*
 * Runs one piece of work per item on the TBB pool and writes each outcome into its item's own
 * slot, so results come back in item order whatever the scheduling. batch_loglike first asks
 * loglike_tasks to group series of equal length into blocks. shared_block filters each block
 * through one batched Kalman recursion. Any block it declines, or that throws, falls back to
 * single_loglike per series, each behind behind_barrier. batch_fit and batch_forecast go through
 * map_items without a barrier, while grid_search_fit adds one per configuration, and every entry
 * point that fails its guard_worker_pool_fork check returns the same InvalidInput for every item.
 */
#include "batch/batch.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "batch/fork_guard.hpp"
#include "initialization/initialization.hpp"
#include "interrupt/interrupt.hpp"
#include "kalman/batched.hpp"
#include "kalman/kalman.hpp"
#include "optimizer/mod.hpp"
#include "pipeline/pipeline.hpp"
#include "state_space/state_space.hpp"

namespace pelmora {

namespace {

// The i-th regressor set, or null when there is no list or the list has no entry i, so a short
// list leaves later series without regressors.
const Columns* entry(const std::vector<Columns>* list, std::size_t i) {
  return list != nullptr && i < list->size() ? &(*list)[i] : nullptr;
}

// The fault barrier of the isolated operations: an exception escaping the item's work (a broken
// invariant, exhausted memory) becomes that item's outcome and is not seen by the others.
template <typename T, typename Work>
Result<T> behind_barrier(Work&& work) {
  // The catch-all turns an exception of any type into the same InvalidInput outcome; the
  // exception's own text is not kept.
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return std::unexpected(SarimaxError::invalid_input(kIsolatedFaultMessage));
  }
}

// Maps items to outcomes on the pool, collected in item order. An exception escaping `item`
// cancels the map and reaches the caller on the calling thread.
template <typename T, typename Item>
std::vector<Result<T>> map_items(std::size_t n, Item item) {
  // Each index writes only its own slot, so the workers need no lock; out is sized before the loop
  // for that reason.
  std::vector<Result<T>> out(n);
  InterruptScope* const job = current_interrupt_scope();  // the caller's Ctrl-C check, on every thread
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    // Held for the whole item, so interrupt checks made on this pool thread go to the caller's
    // scope taken above.
    const InterruptForward forward(job);
    out[i] = item(i);
  });
  return out;
}

// The per-series path: a full kalman_eval, of which only the log-likelihood is kept; its error
// passes through unchanged.
Result<double> single_loglike(std::span<const double> y, const SarimaxParams& params, const SarimaxConfig& config,
                              const Columns* exog) {
  auto out = kalman_eval(y, params, config, exog);
  if (!out) return std::unexpected(std::move(out.error()));
  return out->loglike;
}

// Log-likelihoods of series of one length through one shared covariance recursion: for a
// time-invariant model P_t, F_t and the gains do not depend on the data, so each series only
// carries its own state. Regressors enter as the observation intercept, which is taken off the
// series first. Nothing when the block should run series by series instead: whenever a step
// is not the plain one (a failure before filtering, a prediction variance that is not positive
// and finite), the single-series path owns the outcome.
std::optional<std::vector<Result<double>>> shared_block(std::span<const std::size_t> block,
                                                        std::span<const std::vector<double>> series,
                                                        const SarimaxParams& params, const SarimaxConfig& config,
                                                        const std::vector<Columns>* exog_list) {
  // storage gives each member a slot for filter_inputs to fill; it lives for the whole block
  // because inputs[j] keeps a view of the prepared series until the filter has run.
  const std::size_t m = block.size();
  std::vector<std::optional<PreparedEndog>> storage(m);
  std::vector<std::vector<double>> adjusted(m);
  std::vector<std::span<const double>> inputs(m);
  std::size_t n = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = block[j];
    auto prepared = filter_inputs(series[i], config, entry(exog_list, i), storage[j]);
    if (!prepared) return std::nullopt;
    // The first series sets the common length; any later series whose prepared length differs
    // hands the whole block back to the single path, since one recursion needs one length.
    if (j == 0) n = prepared->y.size();
    if (prepared->y.size() != n) return std::nullopt;
    inputs[j] = prepared->y;
    const Columns* x = prepared->exog;
    // Without regressors, or without regression coefficients, the prepared series is filtered as
    // it is.
    if (x == nullptr || x->empty() || params.exog.empty()) continue;
    for (const auto& column : *x) {
      if (column.size() != n) return std::nullopt;
    }
    // adjusted[j] first holds the intercept x b at each step and is then overwritten in place with
    // y - x b; for example, y[t] = 5 with an intercept of 2 leaves 3.
    adjusted[j] = build_obs_intercept(n, x, params.exog);
    for (std::size_t t = 0; t < n; ++t) adjusted[j][t] = prepared->y[t] - adjusted[j][t];
    inputs[j] = adjusted[j];
  }
  // Built without regressors, since their effect is already off the inputs, and only the shared
  // matrices are needed.
  auto ss = StateSpace::build(config, params, n, nullptr);
  if (!ss) return std::nullopt;
  const KalmanInit init = KalmanInit::from_config_default(*ss, config);
  // At least one observation must follow the diffuse steps, or nothing would enter the sums.
  if (n <= init.n_diffuse) return std::nullopt;
  auto filtered = kalman_filter_batched(inputs, *ss, init);
  if (!filtered) return std::nullopt;

  // The first init.n_diffuse steps are left out of both sums; F is one vector for the whole block
  // because the variances do not depend on the data.
  const std::size_t burn = init.n_diffuse;
  const std::vector<double>& F = filtered->innovation_variances;
  std::vector<double> log_f(n, 0.0);
  double sum_log_f = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    // Written so that NaN fails too; one bad variance hands the whole block back, because it would
    // be bad for every member.
    if (!(F[t] > 0.0) || !std::isfinite(F[t])) return std::nullopt;
    log_f[t] = std::log(F[t]);
    if (t >= burn) sum_log_f += log_f[t];
  }
  std::vector<Result<double>> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::vector<double>& v = filtered->residuals[j];
    double sum_v2_f = 0.0;
    for (std::size_t t = burn; t < n; ++t) sum_v2_f += v[t] * v[t] / F[t];
    // A failure here belongs to this series alone and becomes its outcome, not a fallback for the
    // block.
    auto sums = loglike_from_sums(sum_log_f, sum_v2_f, n - burn, config.concentrate_scale, ss->state_cov(0, 0));
    if (sums) {
      out.emplace_back(sums->first);
    } else {
      out.emplace_back(std::unexpected(std::move(sums.error())));
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::size_t>> loglike_tasks(std::span<const std::vector<double>> series,
                                                    const LoglikeSharing& sharing) {
  // by_length is ordered by length, so grouped tasks come out by ascending length, followed by the
  // ungrouped series one per task in index order; with min_group 0 the map stays empty and every
  // series is its own task.
  std::vector<std::vector<std::size_t>> tasks;
  std::map<std::size_t, std::vector<std::size_t>> by_length;
  if (sharing.min_group > 0) {
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (series[i].size() <= sharing.max_length) by_length[series[i].size()].push_back(i);
    }
  }
  std::vector<bool> grouped(series.size(), false);
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  for (const auto& [length, members] : by_length) {
    if (members.size() < sharing.min_group) continue;
    // Example with the defaults, 2048 series of length 120 and 8 threads: min(256, 16384 / 120 =
    // 136) = 136, then the thread cap ceil(2048 / 16) = 128, then max(128, 8) = 128, giving 16
    // blocks. The max with 1 keeps an empty series from dividing by zero.
    std::size_t block = std::min(sharing.max_block, sharing.block_values / std::max<std::size_t>(length, 1));
    block = std::min(block, (members.size() + 2 * threads - 1) / (2 * threads));
    // The lower bound wins over the thread cap, so no block is smaller than min_group.
    block = std::max(block, sharing.min_group);
    std::size_t b = 0;
    while (b < members.size()) {
      // A short tail joins the block before it rather than running as a block too small to pay.
      std::size_t e = std::min(members.size(), b + block);
      // Example: 20 members, block 8, min_group 8: the first block is [0, 8); the next would end
      // at 16 and leave 4 < 8, so it takes [8, 20).
      if (members.size() - e < sharing.min_group) e = members.size();
      tasks.emplace_back(members.begin() + static_cast<std::ptrdiff_t>(b), members.begin() + static_cast<std::ptrdiff_t>(e));
      for (std::size_t j = b; j < e; ++j) grouped[members[j]] = true;
      b = e;
    }
  }
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (!grouped[i]) tasks.push_back({i});
  }
  return tasks;
}

std::vector<Result<double>> batch_loglike(std::span<const std::vector<double>> series, const SarimaxParams& params,
                                          const SarimaxConfig& config, const std::vector<Columns>* exog_list,
                                          const ItemProbe& probe, const LoglikeSharing& sharing) {
  // On failure no work runs, and every item gets its own copy of the guard's message.
  if (auto owner = guard_worker_pool_fork(); !owner) {
    return length_mismatch_results<double>(series.size(), owner.error().message());
  }
  const std::vector<std::vector<std::size_t>> tasks = loglike_tasks(series, sharing);
  std::vector<Result<double>> out(series.size());
  // The single path: the probe and the per-series filter, both behind this item's barrier.
  auto one = [&](std::size_t i) {
    out[i] = behind_barrier<double>([&] {
      if (probe) probe(i);
      return single_loglike(series[i], params, config, entry(exog_list, i));
    });
  };
  InterruptScope* const job = current_interrupt_scope();
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t k) {
    const InterruptForward forward(job);
    const std::vector<std::size_t>& members = tasks[k];
    if (members.size() > 1) {
      std::optional<std::vector<Result<double>>> shared;
      try {
        // The probes run inside this try, so a probe that throws also sends the block to the
        // single path, where each member's probe runs again behind its own barrier.
        if (probe) {
          for (std::size_t i : members) probe(i);
        }
        shared = shared_block(members, series, params, config, exog_list);
      } catch (...) {
        // A fault in the shared part: each series runs alone, behind its own barrier.
        shared.reset();
      }
      if (shared) {
        // The block's results are in member order and go back to their series' slots.
        for (std::size_t j = 0; j < members.size(); ++j) out[members[j]] = std::move((*shared)[j]);
        return;
      }
    }
    // Reached for single-member tasks and for blocks that shared_block declined or that threw.
    for (std::size_t i : members) one(i);
  });
  return out;
}

std::vector<Result<FitResult>> batch_fit(std::span<const std::vector<double>> series, const SarimaxConfig& config,
                                         const std::optional<std::string>& method,
                                         std::optional<std::uint64_t> maxiter, const std::vector<Columns>* exog_list,
                                         const ItemProbe& probe) {
  if (auto owner = guard_worker_pool_fork(); !owner) {
    return length_mismatch_results<FitResult>(series.size(), owner.error().message());
  }
  // An unset method and iteration budget become "lbfgsb" and 500; fit's third argument is left
  // empty.
  const std::optional<std::string> name = method.value_or("lbfgsb");
  const std::optional<std::uint64_t> budget = maxiter.value_or(500);
  // No barrier here: an exception from any fit cancels the map and reaches the caller.
  return map_items<FitResult>(series.size(), [&](std::size_t i) {
    if (probe) probe(i);
    return fit(series[i], config, std::nullopt, name, budget, entry(exog_list, i));
  });
}

std::vector<Result<ForecastResult>> batch_forecast(std::span<const std::vector<double>> series,
                                                   std::span<const std::vector<double>> params_list,
                                                   const SarimaxConfig& config, std::size_t steps, double alpha,
                                                   const std::vector<Columns>* exog_list,
                                                   const std::vector<Columns>* future_exog_list,
                                                   const ItemProbe& probe) {
  if (auto owner = guard_worker_pool_fork(); !owner) {
    return length_mismatch_results<ForecastResult>(series.size(), owner.error().message());
  }
  return map_items<ForecastResult>(series.size(), [&](std::size_t i) -> Result<ForecastResult> {
    if (probe) probe(i);
    // A params_list shorter than series fails only the series without a vector; extra vectors are
    // ignored.
    if (i >= params_list.size()) {
      return std::unexpected(SarimaxError::invalid_input("no parameter vector for series " + std::to_string(i)));
    }
    auto params = SarimaxParams::from_flat(params_list[i], config);
    if (!params) return std::unexpected(std::move(params.error()));
    return forecast_pipeline(series[i], config, *params, steps, alpha, entry(exog_list, i),
                             entry(future_exog_list, i));
  });
}

std::vector<Result<FitResult>> grid_search_fit(std::span<const double> y, std::span<const SarimaxConfig> configs,
                                               const std::optional<std::string>& method,
                                               std::optional<std::uint64_t> maxiter, const Columns* exog,
                                               const ItemProbe& probe) {
  if (auto owner = guard_worker_pool_fork(); !owner) {
    return length_mismatch_results<FitResult>(configs.size(), owner.error().message());
  }
  const std::optional<std::string> name = method.value_or("lbfgsb");
  const std::optional<std::uint64_t> budget = maxiter.value_or(500);
  return map_items<FitResult>(configs.size(), [&](std::size_t j) {
    // Unlike batch_fit, each configuration has its own barrier, so one faulting fit leaves the
    // other configurations' results in place.
    return behind_barrier<FitResult>([&] {
      if (probe) probe(j);
      return fit(y, configs[j], std::nullopt, name, budget, exog);
    });
  });
}

}  // namespace pelmora
