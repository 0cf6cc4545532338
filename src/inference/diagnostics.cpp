#include "inference/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "inference/distributions.hpp"

namespace pelmora {

namespace {

// The mean as x0 + mean(x - x0): exact for a constant sample, whose sum of squared deviations
// is then exactly 0 and takes the degenerate branches, not a ratio of rounding residues.
double shifted_mean(std::span<const double> x) {
  if (x.empty()) return 0.0;
  const double x0 = x[0];
  double sum = 0.0;
  for (double v : x) sum += v - x0;
  return x0 + sum / static_cast<double>(x.size());
}

double squared_deviations(std::span<const double> x, double mean) {
  double s = 0.0;
  for (double v : x) s += (v - mean) * (v - mean);
  return s;
}

void ljung_box(std::span<const double> x, double mean, double S2, std::size_t n_params, DiagnosticsResult& r) {
  const std::size_t N = x.size();
  const std::size_t m = std::min<std::size_t>(std::max<std::size_t>(N / 5, 1), 10);
  if (S2 <= 0.0) {
    r.ljung_box_stat = 0.0;
    r.ljung_box_pvalue = 1.0;
    r.ljung_box_df = m;
    return;
  }
  const double Nd = static_cast<double>(N);
  double sum = 0.0;
  for (std::size_t k = 1; k <= m; ++k) {
    double c = 0.0;
    for (std::size_t l = 0; l + k < N; ++l) c += (x[l] - mean) * (x[l + k] - mean);
    const double rk = c / S2;
    // k < N whenever S2 is a positive number (N >= 2 then, and m <= N/5 or m = 1).
    sum += rk * rk / (Nd - static_cast<double>(k));
  }
  r.ljung_box_stat = Nd * (Nd + 2.0) * sum;
  // No reduction when the parameters are as many as the lags or more: df stays positive.
  r.ljung_box_df = n_params < m ? m - n_params : m;
  r.ljung_box_pvalue = chi2_sf(static_cast<double>(r.ljung_box_df), r.ljung_box_stat);
}

void jarque_bera(std::span<const double> x, double mean, double S2, DiagnosticsResult& r) {
  r.jarque_bera_stat = 0.0;
  r.jarque_bera_pvalue = 1.0;
  const std::size_t N = x.size();
  if (N < 3) return;
  const double Nd = static_cast<double>(N);
  const double var = S2 / Nd;
  if (var <= 0.0) return;
  double m3 = 0.0, m4 = 0.0;
  for (double v : x) {
    const double d = v - mean, d2 = d * d;
    m3 += d2 * d;
    m4 += d2 * d2;
  }
  const double g1 = (m3 / Nd) / std::pow(var, 1.5);
  const double g2 = (m4 / Nd) / (var * var) - 3.0;
  r.jarque_bera_stat = (Nd / 6.0) * (g1 * g1 + g2 * g2 / 4.0);
  r.jarque_bera_pvalue = chi2_sf(2.0, r.jarque_bera_stat);
}

void heteroskedasticity(std::span<const double> x, DiagnosticsResult& r) {
  r.het_stat = 1.0;
  r.het_pvalue = 1.0;
  const std::size_t N = x.size();
  const auto h = static_cast<std::size_t>(std::round(static_cast<double>(N) / 3.0));
  if (h < 2 || 2 * h > N) return;
  const auto first = x.first(h), last = x.last(h);
  const double dof = static_cast<double>(h - 1);
  const double vA = squared_deviations(first, shifted_mean(first)) / dof;
  const double vB = squared_deviations(last, shifted_mean(last)) / dof;
  if (vA <= 0.0) {
    r.het_stat = std::numeric_limits<double>::infinity();
    r.het_pvalue = 0.0;
    return;
  }
  r.het_stat = vB / vA;
  // fmin drops a NaN operand, and is NaN only when both are.
  r.het_pvalue = 2.0 * std::fmin(f_cdf(dof, dof, r.het_stat), f_sf(dof, dof, r.het_stat));
}

}  // namespace

DiagnosticsResult residual_diagnostics(std::span<const double> x_in, std::size_t n_params) {
  // The three statistics do not depend on the residuals' scale, but their fourth powers leave the
  // range of doubles beyond about 1e77 (or vanish below 1e-77): such samples are brought near 1
  // by a power of two, which is exact, so the statistics are those of the sample as given.
  std::vector<double> scaled;
  std::span<const double> x = x_in;
  double largest = 0.0;
  for (double v : x_in) largest = std::max(largest, std::abs(v));
  if (std::isfinite(largest) && largest > 0.0 && (largest > 0x1p200 || largest < 0x1p-200)) {
    const int shift = -std::ilogb(largest);
    scaled.reserve(x_in.size());
    for (double v : x_in) scaled.push_back(std::ldexp(v, shift));
    x = scaled;
  }
  DiagnosticsResult r;
  const double mean = shifted_mean(x);
  const double S2 = squared_deviations(x, mean);
  ljung_box(x, mean, S2, n_params, r);
  jarque_bera(x, mean, S2, r);
  heteroskedasticity(x, r);
  return r;
}

}  // namespace pelmora
