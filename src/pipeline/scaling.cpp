#include "pipeline/scaling.hpp"

#include <cmath>
#include <numbers>

#include "css/differencing.hpp"

namespace pelmora {

namespace {

// The window of innovation variances left alone. Below 2^-12 (2.4e-4) the 1e6 diffuse variance
// costs more than ~5e-7 of relative accuracy to rounding; the top, 2^20 (about 1e6), keeps the
// scales of everyday data (river flows, monthly counts: variances up to about 1e5) exactly as
// they were. Between ~1e2 and 2^20 the diffuse variance is not much larger than the data's and
// shapes the first predictions, as it does in other implementations of the same filter.
constexpr int kWindowLow = -12;
constexpr int kWindowHigh = 20;
// Where a rescaled problem lands: sigma2 near 2^-10, where both the rounding of the diffuse
// updates and the pull of the finite diffuse prior are about 1e-7 for series whose level is
// up to ~100 innovation standard deviations from zero.
constexpr int kTarget = -10;

ProblemScale from_log2_variance(double log2_variance) {
  if (!std::isfinite(log2_variance)) return {};
  if (log2_variance >= kWindowLow && log2_variance <= kWindowHigh) return {};
  // sigma2 / c^2 near 2^kTarget.
  return {static_cast<int>(std::lround((log2_variance - kTarget) / 2.0))};
}

}  // namespace

double ProblemScale::log_factor() const { return exponent * std::numbers::ln2; }

ProblemScale scale_for_variance(double sigma2) {
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return {};
  return from_log2_variance(std::log2(sigma2));
}

ProblemScale scale_for_series(std::span<const double> y, const SarimaxConfig& config) {
  const std::vector<double> w = apply_differencing(y, config);
  if (w.size() < 2) return {};
  // Scaled by the largest magnitude first, so that the sum of squares neither overflows nor
  // underflows whatever the scale of the series.
  double peak = 0.0;
  for (double v : w) peak = std::max(peak, std::abs(v));
  if (!(peak > 0.0) || !std::isfinite(peak)) return {};
  double mean = 0.0;
  for (double v : w) mean += v / peak;
  mean /= static_cast<double>(w.size());
  double ss = 0.0;
  for (double v : w) ss += (v / peak - mean) * (v / peak - mean);
  const double variance = ss / static_cast<double>(w.size());
  if (!(variance > 0.0)) return {};
  return from_log2_variance(std::log2(variance) + 2.0 * std::log2(peak));
}

ProblemScale scale_for_params(const SarimaxParams& params, const SarimaxConfig& config) {
  if (config.concentrate_scale || !params.sigma2) return {};
  return scale_for_variance(*params.sigma2);
}

std::vector<double> times_power_of_two(std::span<const double> x, int e) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::ldexp(x[i], e);
  return out;
}

SarimaxParams divided(const SarimaxParams& params, ProblemScale scale) {
  SarimaxParams out = params;
  for (double& v : out.trend) v = std::ldexp(v, -scale.exponent);
  for (double& v : out.exog) v = std::ldexp(v, -scale.exponent);
  if (out.sigma2) out.sigma2 = std::ldexp(*out.sigma2, -2 * scale.exponent);
  return out;
}

void rescale_flat(std::vector<double>& flat, const SarimaxConfig& config, ProblemScale scale, int sign) {
  const std::size_t linear = config.k_trend() + config.n_exog;
  for (std::size_t i = 0; i < linear && i < flat.size(); ++i) flat[i] = std::ldexp(flat[i], sign * scale.exponent);
  if (!config.concentrate_scale && flat.size() == config.n_params() && !flat.empty()) {
    flat.back() = std::ldexp(flat.back(), 2 * sign * scale.exponent);
  }
}

}  // namespace pelmora
