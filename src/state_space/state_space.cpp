/*
 * Turns one model and its parameters into the state-space matrices of a single series. `build`
 * checks the seasonal differencing order, the seasonal period and the regressor lengths, then sets
 * the structural entries that depend only on the orders: the differencing block, the companion
 * shift, the design vector and the fixed 1 in R. It finishes by calling `refresh`, which writes
 * every parameter-dependent entry: the AR column, the MA entries of R, the variance and both
 * intercepts. `refresh` takes n from `obs_intercept`, so that vector must be sized before it runs.
 */
#include "state_space/state_space.hpp"

#include <algorithm>
#include <string>

#include "polynomial/polynomial.hpp"

namespace pelmora {

// Callers must pass at least `k_trend(trend)` coefficients, because nothing is bounds-checked
// here; with "t" the single coefficient is a slope.
double trend_value(Trend trend, std::span<const double> coefs, double t) {
  switch (trend) {
    case Trend::Constant:
      return coefs[0];
    case Trend::Linear:
      return t * coefs[0];
    case Trend::ConstantLinear:
      return coefs[0] + t * coefs[1];
    case Trend::None:
      break;
  }
  return 0.0;
}

std::vector<double> build_state_intercept(std::size_t n, std::size_t k, std::size_t row, Trend trend,
                                          std::span<const double> coefs) {
  // Without a trend there is no intercept at all: the filters then skip adding zeros each step.
  if (trend == Trend::None || coefs.size() < k_trend(trend) || row >= k) return {};
  std::vector<double> c(n * k, 0.0);
  // Row-major by time: with k = 3 and row = 1, time t = 2 lands at index 2*3 + 1 = 7, and every
  // other entry stays zero.
  for (std::size_t t = 0; t < n; ++t) c[t * k + row] = trend_value(trend, coefs, static_cast<double>(t));
  return c;
}

std::vector<double> build_obs_intercept(std::size_t n, const Columns* exog,
                                        std::span<const double> beta) {
  std::vector<double> d(n, 0.0);
  if (exog == nullptr || beta.empty()) return d;
  // Taking the smaller count ignores surplus coefficients or columns; each used column is read at
  // indices 0..n-1.
  const std::size_t m = std::min(beta.size(), exog->size());
  for (std::size_t t = 0; t < n; ++t) {
    double sum = 0.0;
    for (std::size_t j = 0; j < m; ++j) sum += beta[j] * (*exog)[j][t];
    d[t] = sum;
  }
  return d;
}

Result<StateSpace> StateSpace::build(const SarimaxConfig& config, const SarimaxParams& params,
                                     std::size_t n, const Columns* exog) {
  const SarimaxOrder& o = config.order;
  if (o.D >= 2) {
    return std::unexpected(
        SarimaxError::state_space_construction("Seasonal differencing D > 1 is not yet supported"));
  }
  if (o.D == 1 && o.s < 2) {
    return std::unexpected(SarimaxError::state_space_construction(
        "Seasonal differencing D=" + std::to_string(o.D) +
        " requires seasonal period s >= 2, got s=" + std::to_string(o.s)));
  }
  const std::size_t r = o.k_arma();
  // With d = 1, D = 1, s = 12 this gives 1 + 12 = 13 differencing states ahead of the ARMA block;
  // simple differencing keeps none.
  const std::size_t k_diff = config.simple_differencing ? 0 : o.d + o.s * o.D;
  const std::size_t k = k_diff + r;
  if (exog != nullptr) {
    for (std::size_t j = 0; j < exog->size(); ++j) {
      if ((*exog)[j].size() != n) {
        return std::unexpected(SarimaxError::data_error(
            "exog column " + std::to_string(j) + " has " + std::to_string((*exog)[j].size()) +
            " rows but y has " + std::to_string(n) + " observations"));
      }
    }
  }

  StateSpace ss;
  ss.k_states = k;
  ss.k_diff = k_diff;
  ss.period = o.s > 1 ? o.s : 0;
  ss.k_posdef = 1;
  Matrix& T = ss.transition;
  T.setZero(k, k);
  const std::size_t d = o.d;
  const bool seasonal_diff = k_diff > 0 && o.D == 1;
  if (k_diff > 0) {
    // Upper-triangular ones chain the regular differencing states, so state i is carried forward
    // as the sum of states i..d-1.
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = i; j < d; ++j) T(i, j) = 1.0;
    }
    if (seasonal_diff) {
      // The s seasonal states rotate: the last one feeds state d, and each of the others shifts
      // down by one; the regular states also add the last seasonal state.
      T(d, d + o.s - 1) = 1.0;
      for (std::size_t m = 1; m < o.s; ++m) T(d + m, d + m - 1) = 1.0;
      for (std::size_t i = 0; i < d; ++i) T(i, d + o.s - 1) = 1.0;
    }
    // The first ARMA state (column k_diff) feeds every regular differencing state and the first
    // seasonal one.
    for (std::size_t i = 0; i < d; ++i) T(i, k_diff) = 1.0;
    if (seasonal_diff) T(d, k_diff) = 1.0;
  }
  ss.design.setZero(k);
  if (k_diff > 0) {
    // The observation sums the regular differencing states, the last seasonal state and the ARMA
    // process itself.
    for (std::size_t i = 0; i < d; ++i) ss.design[i] = 1.0;
    if (seasonal_diff) ss.design[d + o.s - 1] = 1.0;
  }
  ss.design[k_diff] = 1.0;
  for (std::size_t j = 0; j + 1 < r; ++j) T(k_diff + j, k_diff + j + 1) = 1.0;
  ss.selection.setZero(k, 1);
  ss.selection(k_diff, 0) = 1.0;
  ss.state_cov = Matrix::Constant(1, 1, 1.0);
  // Sized here only so that `refresh` can read n from it.
  ss.obs_intercept.assign(n, 0.0);
  ss.refresh(config, params, exog);
  return ss;
}

void StateSpace::refresh(const SarimaxConfig& config, const SarimaxParams& params, const Columns* exog) {
  const SarimaxOrder& o = config.order;
  const std::size_t k = k_states;
  const std::size_t r = k - k_diff;
  const std::size_t n = obs_intercept.size();
  // Companion column of the reduced AR polynomial, and the reduced MA polynomial in R.
  const std::vector<double> ar = reduced_ar(params, o);
  // `reduced_ar` returns 1, -psi_1, -psi_2, ..., so entry j takes psi_{j+1}, and rows past the
  // polynomial's degree get 0.
  for (std::size_t j = 0; j < r; ++j) transition(k_diff + j, k_diff) = j + 1 < ar.size() ? -ar[j + 1] : 0.0;
  const std::vector<double> ma = reduced_ma(params, o);
  // The MA polynomial's leading 1 is the fixed entry set in `build`; only lags 1..r-1 are written
  // here.
  for (std::size_t j = 1; j < r; ++j) selection(k_diff + j, 0) = j < ma.size() ? ma[j] : 0.0;
  state_cov(0, 0) = config.concentrate_scale ? 1.0 : params.sigma2.value_or(1.0);
  obs_intercept = build_obs_intercept(n, exog, params.exog);
  // The trend enters at row k_diff, the first ARMA state.
  state_intercept = build_state_intercept(n, k, k_diff, config.trend, params.trend);
}

}  // namespace pelmora
