#include "css/css.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "css/differencing.hpp"
#include "interrupt/interrupt.hpp"
#include "optimizer/objective.hpp"
#include "params/transforms.hpp"
#include "polynomial/polynomial.hpp"

namespace pelmora {

namespace {

struct Lag {
  std::size_t lag;
  double coef;
};

// sum_l coef_l x[t - lag_l] over four partial sums: the error recursion is a chain through
// e[t-1], and one running sum would put a multiply-add latency per lag on that chain.
double lag_sum(const std::vector<Lag>& lags, const double* x, std::size_t t) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= lags.size(); i += 4) {
    s0 += lags[i].coef * x[t - lags[i].lag];
    s1 += lags[i + 1].coef * x[t - lags[i + 1].lag];
    s2 += lags[i + 2].coef * x[t - lags[i + 2].lag];
    s3 += lags[i + 3].coef * x[t - lags[i + 3].lag];
  }
  for (; i < lags.size(); ++i) s0 += lags[i].coef * x[t - lags[i].lag];
  return (s0 + s1) + (s2 + s3);
}

// The criterion on the already differenced series and regressor columns. Only the nonzero lags
// of the reduced polynomials enter the recursion: a seasonal product such as (1 - phi B)(1 - Phi
// B^s) has 4 of its s + 2 coefficients nonzero. Skipping exact zeros leaves every sum as it was.
double css_loglike_differenced(std::span<const double> differenced, const Columns* diffed_exog,
                               const SarimaxConfig& config, const SarimaxParams& params) {
  constexpr double kUnusable = -std::numeric_limits<double>::infinity();
  const std::vector<double> phi = reduced_ar(params, config.order);
  const std::vector<double> theta = reduced_ma(params, config.order);
  std::span<const double> w = differenced;
  std::vector<double> adjusted;  // the series less the regression, when there is one
  if (diffed_exog != nullptr && !params.exog.empty() && diffed_exog->size() == params.exog.size()) {
    adjusted.assign(differenced.begin(), differenced.end());
    w = adjusted;
    for (std::size_t j = 0; j < diffed_exog->size(); ++j) {
      const std::vector<double>& x = (*diffed_exog)[j];
      const std::size_t m = std::min(x.size(), w.size());
      // Aligned at the end: both series lost their first values to the differencing.
      for (std::size_t i = 0; i < m; ++i) adjusted[w.size() - m + i] -= params.exog[j] * x[x.size() - m + i];
    }
  }
  const std::size_t p = phi.size() - 1, q = theta.size() - 1;
  const std::size_t t0 = std::max(p, q);
  const std::size_t N = w.size();
  if (t0 >= N) return kUnusable;
  std::vector<Lag> ar_lags, ma_lags;
  for (std::size_t i = 1; i <= p; ++i)
    if (phi[i] != 0.0) ar_lags.push_back({i, phi[i]});  // phi holds -phi*_i
  for (std::size_t j = 1; j <= q; ++j)
    if (theta[j] != 0.0) ma_lags.push_back({j, theta[j]});
  // The autoregressive part needs only the series: one pass per lag over all steps. The moving-
  // average part runs through the errors themselves.
  std::vector<double> e(w.begin(), w.end());
  for (const Lag& l : ar_lags)
    for (std::size_t t = t0; t < N; ++t) e[t] += l.coef * w[t - l.lag];
  std::fill(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(t0), 0.0);
  double S = 0.0;
  for (std::size_t t = t0; t < N; ++t) {
    const double v = e[t] - lag_sum(ma_lags, e.data(), t);
    e[t] = v;
    S += v * v;
  }
  if (!(std::isfinite(S) && S > 0.0)) return kUnusable;
  const double Ne = static_cast<double>(N - t0);
  return -(Ne / 2.0) * (std::log(S / Ne) + 1.0);
}

Columns differenced_columns(const Columns& columns, const SarimaxConfig& config) {
  Columns out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(apply_differencing(c, config));
  return out;
}

}  // namespace

double css_loglike_with_exog(std::span<const double> y, const SarimaxConfig& config, const SarimaxParams& params,
                             const Columns* exog) {
  std::optional<Columns> diffed;
  if (exog != nullptr && !params.exog.empty() && exog->size() == params.exog.size()) {
    diffed = differenced_columns(*exog, config);
  }
  return css_loglike_differenced(apply_differencing(y, config), diffed ? &*diffed : nullptr, config, params);
}

CssObjective::CssObjective(std::vector<double> endog, std::optional<Columns> exog, SarimaxConfig config)
    : endog_(std::move(endog)), exog_(std::move(exog)), config_(config) {
  differenced_ = apply_differencing(endog_, config_);
  if (exog_) differenced_exog_ = differenced_columns(*exog_, config_);
}

double CssObjective::cost(std::span<const double> x) const {
  if (interrupt_requested()) return kPenalty;
  auto constrained = transform_params_inner(x, config_, true);
  if (!constrained) return kPenalty;
  auto params = SarimaxParams::from_flat(*constrained, config_);
  if (!params) return kPenalty;
  const double ll =
      css_loglike_differenced(differenced_, differenced_exog_ ? &*differenced_exog_ : nullptr, config_, *params);
  return std::isfinite(ll) ? -ll : kPenalty;
}

}  // namespace pelmora
