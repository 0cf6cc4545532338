// Batch operations: one outcome per item, in item order, each the single-series work's outcome;
// internal faults isolated where the operation promises it.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "batch/batch.hpp"
#include "optimizer/mod.hpp"
#include "pipeline/pipeline.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

// One covariance recursion shared by many series against each series' own: the two differ by
// rounding and by where each switches to its frozen gain (a relative change of P below 1e-13),
// which moves the log-likelihood by well under 1e-10 relative.
constexpr double kSharedRecursionTol = 1e-9;

// One flag sets both stationarity and invertibility enforcement.
SarimaxConfig config_of(SarimaxOrder order, std::size_t n_exog, Trend trend, bool enforce, bool concentrate,
                        bool simple) {
  SarimaxConfig c;
  c.order = order;
  c.n_exog = n_exog;
  c.trend = trend;
  c.enforce_stationarity = enforce;
  c.enforce_invertibility = enforce;
  c.concentrate_scale = concentrate;
  c.simple_differencing = simple;
  return c;
}

// A random-walk-plus-season series of length n.
std::vector<double> seasonal_series(std::size_t n, unsigned seed) {
  std::vector<double> e = testing::gaussian_noise(n, seed);
  std::vector<double> y(n);
  double level = 10.0;
  for (std::size_t t = 0; t < n; ++t) {
    level += 0.3 * e[t];
    // The same noise vector serves twice: its running sum moves the level, and a permuted index
    // (t*7 + 3 mod n) adds separate observation noise.
    y[t] = level + 2.0 * std::sin(0.5235987755982988 * static_cast<double>(t)) + e[(t * 7 + 3) % n];
  }
  return y;
}

// Twelve series of length 72 (enough to share one recursion), lengths 60, 84 and 73 between
// them, and a series of 5 observations, too short for a seasonal model, in the middle. Every
// series has one regressor of its own.
struct MixedBatch {
  std::vector<std::vector<double>> series;
  std::vector<Columns> exog;
};

MixedBatch mixed_batch() {
  // Twelve lengths are 72; index 6 is the 5-observation series that the later checks single out.
  const std::size_t lengths[] = {72, 72, 60, 72, 72, 72, 5, 72, 72, 84, 72, 72, 72, 72, 73, 72};
  MixedBatch b;
  // The seed advances after each series and each regressor, so no two vectors share a seed.
  unsigned seed = 11;
  for (std::size_t n : lengths) {
    b.series.push_back(seasonal_series(n, seed++));
    b.exog.push_back(Columns{testing::gaussian_noise(n, seed++)});
  }
  return b;
}

TEST(BatchLoglike, EveryItemIsItsSingleSeriesLoglikeWhetherOrNotTheRecursionIsShared) {
  struct Case {
    SarimaxConfig config;
    std::vector<double> flat;
  };
  const SarimaxOrder airline{0, 1, 1, 0, 1, 1, 12};
  const SarimaxOrder arma{2, 0, 1, 0, 0, 0, 0};
  // Flat layouts are trend, regressor, AR, MA, seasonal MA, then the variance unless the scale is
  // concentrated: the concentrated airline case has three values, and the ARMA case with "ct" has
  // 2 + 1 + 2 + 1 + 1 = 7.
  const Case cases[] = {
      {config_of(airline, 1, Trend::None, false, false, false), {0.7, -0.4, -0.6, 1.3}},
      {config_of(airline, 1, Trend::None, true, true, false), {0.7, -0.4, -0.6}},
      {config_of(airline, 1, Trend::None, true, false, true), {0.7, -0.4, -0.6, 1.3}},
      {config_of(arma, 1, Trend::ConstantLinear, true, false, false), {0.5, 0.01, 0.7, 0.5, 0.2, 0.3, 1.1}},
      {config_of(arma, 0, Trend::Constant, false, true, false), {0.5, 0.5, 0.2, 0.3}},
  };
  const MixedBatch b = mixed_batch();
  // The twelve series of length 72 share recursions; the others run alone.
  std::vector<bool> in_block(b.series.size(), false);
  for (const auto& task : loglike_tasks(b.series, kDefaultLoglikeSharing)) {
    // A task with more than one index is a shared block.
    for (std::size_t i : task) in_block[i] = task.size() > 1;
  }
  for (std::size_t i = 0; i < b.series.size(); ++i) EXPECT_EQ(in_block[i], b.series[i].size() == 72) << i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flat.size());
    const SarimaxParams params = SarimaxParams::from_flat(c.flat, c.config).value();
    const std::vector<Columns>* exog = c.config.n_exog > 0 ? &b.exog : nullptr;
    // The counters are atomic, so the probe can count visits even when workers call it
    // concurrently.
    std::vector<std::atomic<int>> visits(b.series.size());
    const ItemProbe count = [&](std::size_t i) { ++visits[i]; };
    const auto shared = batch_loglike(b.series, params, c.config, exog, count);
    // With every sharing field zero, each series runs alone, which is why its result is compared
    // exactly below.
    const auto alone = batch_loglike(b.series, params, c.config, exog, {}, LoglikeSharing{0, 0, 0, 0});
    ASSERT_EQ(shared.size(), b.series.size());
    ASSERT_EQ(alone.size(), b.series.size());
    for (std::size_t i = 0; i < b.series.size(); ++i) {
      SCOPED_TRACE(i);
      const auto single = kalman_eval(b.series[i], params, c.config, exog ? &b.exog[i] : nullptr);
      // Visited once: a block that fell back to series-by-series work would visit twice.
      EXPECT_EQ(visits[i].load(), 1);
      // A failing item must fail in both modes with the single-series message.
      if (!single) {
        ASSERT_FALSE(shared[i]);
        ASSERT_FALSE(alone[i]);
        EXPECT_EQ(shared[i].error().display(), single.error().display());
        EXPECT_EQ(alone[i].error().display(), single.error().display());
        continue;
      }
      ASSERT_TRUE(shared[i]) << shared[i].error().display();
      ASSERT_TRUE(alone[i]);
      EXPECT_EQ(*alone[i], single->loglike);  // the same computation
      // Shared blocks differ from single runs only by rounding, so this check takes a relative
      // tolerance.
      EXPECT_NEAR(*shared[i], single->loglike, kSharedRecursionTol * std::abs(single->loglike));
    }
    // The short series in the middle is too short for the seasonal model only.
    EXPECT_EQ(shared[6].has_value(), c.config.order.s != 12);
  }
}

TEST(BatchLoglike, SharedResultsDoNotDependOnTheBlocks) {
  const MixedBatch b = mixed_batch();
  const SarimaxConfig config = config_of({1, 1, 1, 0, 1, 1, 12}, 1, Trend::None, true, false, false);
  const SarimaxParams params = SarimaxParams::from_flat(std::vector<double>{0.5, 0.3, -0.5, -0.6, 1.0}, config).value();
  // The two settings differ only in their last two fields, which split the same series into
  // different blocks; the results must still agree exactly.
  const auto big = batch_loglike(b.series, params, config, &b.exog, {}, LoglikeSharing{2, 1000, 1 << 20, 256});
  const auto small = batch_loglike(b.series, params, config, &b.exog, {}, LoglikeSharing{2, 1000, 1, 2});
  for (std::size_t i = 0; i < b.series.size(); ++i) {
    ASSERT_EQ(big[i].has_value(), small[i].has_value());
    if (big[i]) {
      EXPECT_EQ(*big[i], *small[i]);
    }
  }
}

TEST(BatchLoglike, TasksCoverEverySeriesOnce) {
  std::vector<std::vector<double>> series;
  // Length 2000 exceeds the sharing length limit in the settings used, and the two series of
  // length 45 fall below the group minimum, so they must run alone.
  const std::size_t lengths[] = {30, 30, 2000, 30, 45, 30, 30, 30, 30, 30, 30, 45, 30, 30, 30, 30, 30, 30, 30, 30};
  for (std::size_t n : lengths) series.emplace_back(n, 1.0);
  for (const LoglikeSharing& sharing : {kDefaultLoglikeSharing, LoglikeSharing{2, 1000, 60, 256},
                                        LoglikeSharing{0, 0, 0, 0}}) {
    std::vector<int> seen(series.size(), 0);
    for (const auto& task : loglike_tasks(series, sharing)) {
      for (std::size_t i : task) {
        ++seen[i];
        // Every task must hold series of a single length.
        EXPECT_EQ(series[i].size(), series[task[0]].size());
        // Long series never share; blocks respect the group minimum.
        if (task.size() > 1) {
          EXPECT_LE(series[i].size(), sharing.max_length);
          EXPECT_GE(task.size(), sharing.min_group);
        }
      }
    }
    // Each series appears in exactly one task under all three settings.
    for (int count : seen) EXPECT_EQ(count, 1);
  }
}

TEST(BatchLoglike, AShortGroupRunsSeriesBySeries) {
  // Seven series of one length: below the default group size, so each is the single filter's
  // own computation, bit for bit.
  std::vector<std::vector<double>> series;
  for (unsigned s = 0; s < 7; ++s) series.push_back(seasonal_series(50, 40 + s));
  const SarimaxConfig config = config_of({1, 0, 0, 0, 0, 0, 0}, 0, Trend::Constant, true, false, false);
  // Constant 1.0, AR coefficient 0.9, variance 2.0.
  const SarimaxParams params = SarimaxParams::from_flat(std::vector<double>{1.0, 0.9, 2.0}, config).value();
  const auto out = batch_loglike(series, params, config, nullptr);
  for (std::size_t i = 0; i < series.size(); ++i) EXPECT_EQ(*out[i], kalman_eval(series[i], params, config, nullptr)->loglike);
}

TEST(BatchOperations, EmptyBatchesGiveEmptyLists) {
  const SarimaxConfig config = config_of({1, 0, 0, 0, 0, 0, 0}, 0, Trend::None, true, false, false);
  const SarimaxParams params = SarimaxParams::from_flat(std::vector<double>{0.5, 1.0}, config).value();
  EXPECT_TRUE(batch_loglike({}, params, config, nullptr).empty());
  EXPECT_TRUE(batch_fit({}, config, std::nullopt, std::nullopt, nullptr).empty());
  EXPECT_TRUE(batch_forecast({}, {}, config, 5, 0.05, nullptr, nullptr).empty());
  // An empty configuration list gives an empty result even though the series itself is valid.
  EXPECT_TRUE(grid_search_fit(std::vector<double>(30, 1.0), {}, std::nullopt, std::nullopt, nullptr).empty());
}

TEST(LengthMismatchResults, EveryOutcomeCarriesTheMessage) {
  const auto out = length_mismatch_results<double>(3, "refused");
  ASSERT_EQ(out.size(), 3u);
  for (const auto& o : out) {
    // Every one of the n outcomes is an InvalidInput error carrying the given text after the
    // "invalid input: " prefix.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind(), SarimaxError::Kind::InvalidInput);
    EXPECT_EQ(o.error().display(), "invalid input: refused");
  }
}

// ---- Internal faults: isolated to their item in batch_loglike and grid_search_fit, ending the
// call in batch_fit and batch_forecast.

ItemProbe fault_at(std::size_t bad, bool bad_alloc = false) {
  // Throws only at the chosen item, as either a logic error or an allocation failure, so both
  // kinds of fault are exercised.
  return [bad, bad_alloc](std::size_t i) {
    if (i != bad) return;
    if (bad_alloc) throw std::bad_alloc();
    throw std::logic_error("broken invariant");
  };
}

void expect_isolated_fault(const SarimaxError& e) {
  EXPECT_EQ(e.kind(), SarimaxError::Kind::InvalidInput);
  // The whole message is fixed text, the same for both kinds of fault.
  EXPECT_EQ(e.display(), "invalid input: internal panic in batch worker (isolated to this series)");
}

TEST(FaultBarrier, BatchLoglikeIsolatesTheFaultingSeries) {
  std::vector<std::vector<double>> series;
  for (unsigned s = 0; s < 4; ++s) series.push_back(seasonal_series(80, 60 + s));
  const SarimaxConfig config = config_of({1, 1, 0, 0, 0, 0, 0}, 0, Trend::None, true, false, false);
  const SarimaxParams params = SarimaxParams::from_flat(std::vector<double>{0.4, 1.0}, config).value();
  // Alone, and in one shared block of four (the fault then strikes inside the block).
  for (const LoglikeSharing sharing : {LoglikeSharing{0, 0, 0, 0}, LoglikeSharing{2, 1000, 1 << 20, 256}}) {
    for (bool bad_alloc : {false, true}) {
      const auto out = batch_loglike(series, params, config, nullptr, fault_at(2, bad_alloc), sharing);
      ASSERT_EQ(out.size(), 4u);
      ASSERT_FALSE(out[2]);
      expect_isolated_fault(out[2].error());
      for (std::size_t i : {0u, 1u, 3u}) {
        ASSERT_TRUE(out[i]);
        // The other series must keep their normal results, within the shared-recursion tolerance.
        EXPECT_NEAR(*out[i], kalman_eval(series[i], params, config, nullptr)->loglike,
                    kSharedRecursionTol * std::abs(*out[i]));
      }
    }
  }
}

TEST(FaultBarrier, GridSearchIsolatesTheFaultingConfiguration) {
  const std::vector<double> y = seasonal_series(60, 5);
  const std::vector<SarimaxConfig> configs = {config_of({1, 1, 0, 0, 0, 0, 0}, 0, Trend::None, true, false, false),
                                              config_of({0, 1, 1, 0, 0, 0, 0}, 0, Trend::None, true, false, false),
                                              config_of({1, 1, 1, 0, 0, 0, 0}, 0, Trend::None, true, false, false)};
  // Only the second configuration faults; the others must equal a plain single fit exactly.
  const auto out = grid_search_fit(y, configs, std::nullopt, std::nullopt, nullptr, fault_at(1));
  ASSERT_EQ(out.size(), 3u);
  ASSERT_FALSE(out[1]);
  expect_isolated_fault(out[1].error());
  for (std::size_t j : {0u, 2u}) {
    ASSERT_TRUE(out[j]);
    EXPECT_EQ(out[j]->params, fit(y, configs[j], std::nullopt, std::nullopt, std::nullopt, nullptr)->params);
  }
}

TEST(FaultBarrier, BatchFitAndForecastLetTheFaultEndTheCall) {
  std::vector<std::vector<double>> series;
  for (unsigned s = 0; s < 4; ++s) series.push_back(seasonal_series(40, 70 + s));
  const SarimaxConfig config = config_of({1, 1, 0, 0, 0, 0, 0}, 0, Trend::None, true, false, false);
  const std::vector<std::vector<double>> params(4, std::vector<double>{0.4, 1.0});
  // Here the exception escapes the call unchanged instead of becoming an error outcome.
  EXPECT_THROW(batch_fit(series, config, std::nullopt, std::nullopt, nullptr, fault_at(2)), std::logic_error);
  EXPECT_THROW(batch_forecast(series, params, config, 3, 0.05, nullptr, nullptr, fault_at(2)), std::logic_error);
}

// ---- Per-item work equals the single-series work, bit for bit.

TEST(BatchFitAndForecast, EveryItemIsItsSingleSeriesOutcome) {
  const MixedBatch b = mixed_batch();
  const SarimaxConfig config = config_of({0, 1, 1, 0, 1, 1, 12}, 1, Trend::None, true, false, false);
  const auto fits = batch_fit(b.series, config, std::nullopt, std::nullopt, &b.exog);
  // Regressor coefficient 0.3, MA -0.4, seasonal MA -0.6, variance 1.0, used for every series.
  std::vector<std::vector<double>> params_list(b.series.size(), std::vector<double>{0.3, -0.4, -0.6, 1.0});
  std::vector<Columns> future;
  // Six future regressor values per series, one for each step of the 6-step horizon.
  for (std::size_t i = 0; i < b.series.size(); ++i) future.push_back(Columns{testing::gaussian_noise(6, 90 + i)});
  const auto forecasts = batch_forecast(b.series, params_list, config, 6, 0.1, &b.exog, &future);
  ASSERT_EQ(fits.size(), b.series.size());
  ASSERT_EQ(forecasts.size(), b.series.size());
  const SarimaxParams params = SarimaxParams::from_flat(params_list[0], config).value();
  for (std::size_t i = 0; i < b.series.size(); ++i) {
    SCOPED_TRACE(i);
    const auto fit_one = fit(b.series[i], config, std::nullopt, std::nullopt, std::nullopt, &b.exog[i]);
    const auto forecast_one = forecast_pipeline(b.series[i], config, params, 6, 0.1, &b.exog[i], &future[i]);
    ASSERT_EQ(fits[i].has_value(), fit_one.has_value());
    ASSERT_EQ(forecasts[i].has_value(), forecast_one.has_value());
    if (!fit_one) {
      EXPECT_EQ(fits[i].error().display(), fit_one.error().display());
      // Items that fail here must fail with a data error.
      EXPECT_EQ(fits[i].error().kind(), SarimaxError::Kind::DataError);
    } else {
      EXPECT_EQ(fits[i]->params, fit_one->params);
      EXPECT_EQ(fits[i]->loglike, fit_one->loglike);
      EXPECT_EQ(fits[i]->n_iter, fit_one->n_iter);
      EXPECT_EQ(fits[i]->warnings, fit_one->warnings);
    }
    if (!forecast_one) {
      EXPECT_EQ(forecasts[i].error().display(), forecast_one.error().display());
    } else {
      EXPECT_EQ(forecasts[i]->mean, forecast_one->mean);
      EXPECT_EQ(forecasts[i]->variance, forecast_one->variance);
      EXPECT_EQ(forecasts[i]->ci_lower, forecast_one->ci_lower);
    }
  }
  // The 5-observation series cannot be fitted with the seasonal model.
  EXPECT_FALSE(fits[6]);
}

}  // namespace
}  // namespace pelmora
