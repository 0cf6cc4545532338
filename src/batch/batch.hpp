#pragma once

// Batch execution: one piece of work per item (a series, or a model configuration of a grid
// search) on the process-wide worker pool, one outcome per item in item order. One item's
// failure never stops the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "forecast/forecast.hpp"
#include "params/params.hpp"
#include "types/linalg.hpp"
#include "types/types.hpp"

namespace pelmora {

// The outcome of an item whose internal fault was caught by the batch's fault barrier.
inline constexpr const char* kIsolatedFaultMessage = "internal panic in batch worker (isolated to this series)";

// Called with the item's index at the start of its work, inside its fault barrier. Empty in
// the library; tests use it to inject a fault into one item.
using ItemProbe = std::function<void(std::size_t)>;

// n outcomes, each InvalidInput with its own copy of `message`.
template <typename T>
std::vector<Result<T>> length_mismatch_results(std::size_t n, const std::string& message) {
  std::vector<Result<T>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::unexpected(SarimaxError::invalid_input(message)));
  return out;
}

// When batch_loglike lets series of one length share their covariance recursion: groups of at
// least `min_group` series no longer than `max_length`, cut into blocks of about
// `block_values / length` series (within [min_group, max_block], and small enough to give every
// pool thread two blocks). min_group = 0 turns the sharing off. Per-series results do not
// depend on the blocks: the shared recursion is the same in each, and each series keeps its own
// state.
struct LoglikeSharing {
  std::size_t min_group;
  std::size_t max_length;
  std::size_t block_values;
  std::size_t max_block;
};
// Measured (bench/bench_batch.cpp): on series of up to a few hundred observations one shared
// recursion makes the batch 2x (small ARMA) to 10x (seasonal) faster; on long series the frozen-gain
// phase dominates, where walking many series at each step costs more in cache than it saves,
// and models with few states lose from about 1,000 observations on.
inline constexpr LoglikeSharing kDefaultLoglikeSharing{8, 1000, 16384, 256};

// The pool tasks of batch_loglike: each the series (by index) that run together, one shared
// recursion per task of more than one series.
std::vector<std::vector<std::size_t>> loglike_tasks(std::span<const std::vector<double>> series,
                                                    const LoglikeSharing& sharing);

// Log-likelihood of every series at the same parameters. Internal faults are isolated per item.
std::vector<Result<double>> batch_loglike(std::span<const std::vector<double>> series, const SarimaxParams& params,
                                          const SarimaxConfig& config, const std::vector<Columns>* exog_list,
                                          const ItemProbe& probe = {},
                                          const LoglikeSharing& sharing = kDefaultLoglikeSharing);

// The default fit of every series ("lbfgsb", 500 iterations, computed start values unless the
// method and budget say otherwise). An internal fault ends the whole call (it propagates).
std::vector<Result<FitResult>> batch_fit(std::span<const std::vector<double>> series, const SarimaxConfig& config,
                                         const std::optional<std::string>& method,
                                         std::optional<std::uint64_t> maxiter, const std::vector<Columns>* exog_list,
                                         const ItemProbe& probe = {});

// Forecasts of every series from its own flat parameter vector. An internal fault ends the
// whole call (it propagates).
std::vector<Result<ForecastResult>> batch_forecast(std::span<const std::vector<double>> series,
                                                   std::span<const std::vector<double>> params_list,
                                                   const SarimaxConfig& config, std::size_t steps, double alpha,
                                                   const std::vector<Columns>* exog_list,
                                                   const std::vector<Columns>* future_exog_list,
                                                   const ItemProbe& probe = {});

// Fits of one series under every configuration. Internal faults are isolated per configuration.
std::vector<Result<FitResult>> grid_search_fit(std::span<const double> y, std::span<const SarimaxConfig> configs,
                                               const std::optional<std::string>& method,
                                               std::optional<std::uint64_t> maxiter, const Columns* exog,
                                               const ItemProbe& probe = {});

}  // namespace pelmora
