// Residual diagnostics against direct sums and closed-form distribution tails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "inference/diagnostics.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

// Upper chi-squared tail in closed form: erfc(sqrt(x/2)) for df = 1, and for even df
// exp(-x/2) sum_{k < df/2} (x/2)^k / k!.
double chi2_sf_closed(std::size_t df, double x) {
  if (df == 1) return std::erfc(std::sqrt(x / 2.0));
  double term = 1.0, sum = 1.0;
  for (std::size_t k = 1; k < df / 2; ++k) {
    term *= (x / 2.0) / static_cast<double>(k);
    sum += term;
  }
  return std::exp(-x / 2.0) * sum;
}

// F cdf in closed form: (2/pi) atan(sqrt x) for (1, 1), x / (1 + x) for (2, 2).
double f_cdf_closed(std::size_t d, double x) {
  return d == 1 ? 2.0 / std::numbers::pi * std::atan(std::sqrt(x)) : x / (1.0 + x);
}

double ljung_box_q(const std::vector<double>& x, std::size_t m) {
  const double N = static_cast<double>(x.size());
  double mean = 0.0;
  for (double v : x) mean += v / N;
  double s2 = 0.0;
  for (double v : x) s2 += (v - mean) * (v - mean);
  double q = 0.0;
  for (std::size_t k = 1; k <= m; ++k) {
    double c = 0.0;
    for (std::size_t l = 0; l + k < x.size(); ++l) c += (x[l] - mean) * (x[l + k] - mean);
    q += (c / s2) * (c / s2) / (N - static_cast<double>(k));
  }
  return N * (N + 2.0) * q;
}

TEST(LjungBox, LagsAndDegreesOfFreedom) {
  struct Case {
    std::size_t N, n_params, lags, df;
  };
  // Fewer parameters than lags reduce the degrees of freedom; as many or more leave them at m.
  const Case cases[] = {{20, 2, 4, 2}, {20, 3, 4, 1}, {20, 4, 4, 4}, {20, 5, 4, 4}, {50, 0, 10, 10},
                        {144, 3, 10, 7}, {9, 0, 1, 1},  {9, 1, 1, 1},  {4, 0, 1, 1}};
  const std::vector<double> noise = testing::gaussian_noise(200, 11);
  for (const Case& c : cases) {
    const std::vector<double> x(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(c.N));
    const DiagnosticsResult r = residual_diagnostics(x, c.n_params);
    EXPECT_EQ(r.ljung_box_df, c.df) << c.N << " " << c.n_params;
    const double q = ljung_box_q(x, c.lags);
    EXPECT_NEAR(r.ljung_box_stat, q, 1e-12 * q) << c.N;
    if (c.df == 1 || c.df % 2 == 0) {
      EXPECT_NEAR(r.ljung_box_pvalue, chi2_sf_closed(c.df, q), 1e-13) << c.N << " " << c.n_params;
    }
  }
}

TEST(JarqueBera, MomentsAndTail) {
  const std::vector<double> y = testing::load_series("nile");
  const double N = static_cast<double>(y.size());
  double mean = 0.0;
  for (double v : y) mean += v / N;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  for (double v : y) {
    const double d = v - mean;
    m2 += d * d / N;
    m3 += d * d * d / N;
    m4 += d * d * d * d / N;
  }
  const double g1 = m3 / std::pow(m2, 1.5), g2 = m4 / (m2 * m2) - 3.0;
  const double jb = N / 6.0 * (g1 * g1 + g2 * g2 / 4.0);
  const DiagnosticsResult r = residual_diagnostics(y, 2);
  EXPECT_NEAR(r.jarque_bera_stat, jb, 1e-10 * jb);
  EXPECT_NEAR(r.jarque_bera_pvalue, std::exp(-jb / 2.0), 1e-14);
}

TEST(Heteroskedasticity, VarianceRatioOfTheOuterThirds) {
  // N = 6: h = 2, F(1, 1); N = 9: h = 3, F(2, 2); N = 5: h = round(5/3) = 2 on 0-1 against 3-4.
  struct Case {
    std::vector<double> x;
    double vA, vB;
    std::size_t dof;
  };
  const Case cases[] = {
      {{1.0, 3.0, 9.0, -4.0, 2.0, 2.5}, 2.0, 0.125, 1},
      {{0.0, 1.0, 5.0, 7.0, -3.0, 1.0, 4.0, 2.0, 9.0}, 7.0, 13.0, 2},
      {{1.0, 2.0, 100.0, 0.0, 4.0}, 0.5, 8.0, 1},
  };
  for (const Case& c : cases) {
    const DiagnosticsResult r = residual_diagnostics(c.x, 1);
    const double H = c.vB / c.vA;
    EXPECT_NEAR(r.het_stat, H, 1e-15 * H) << c.x.size();
    const double L = f_cdf_closed(c.dof, H);
    EXPECT_NEAR(r.het_pvalue, 2.0 * std::min(L, 1.0 - L), 1e-14) << c.x.size();
  }
  // Equal variances: H = 1 and p = 1 (L = 1/2).
  const DiagnosticsResult equal = residual_diagnostics(std::vector<double>{0.0, 1.0, 9.0, -9.0, 5.0, 6.0}, 1);
  EXPECT_EQ(equal.het_stat, 1.0);
  EXPECT_NEAR(equal.het_pvalue, 1.0, 1e-15);
}

TEST(Diagnostics, DegenerateSamplesGiveTheFixedValues) {
  // A constant sample: no autocorrelation, no departure from normality, a zero first-third
  // variance. The mean is exact, so 0.1 (not a binary fraction) still gives S2 = 0.
  const DiagnosticsResult c = residual_diagnostics(std::vector<double>(12, 0.1), 1);
  EXPECT_EQ(c.ljung_box_stat, 0.0);
  EXPECT_EQ(c.ljung_box_pvalue, 1.0);
  EXPECT_EQ(c.ljung_box_df, 2u);  // m = 2, not reduced
  EXPECT_EQ(c.jarque_bera_stat, 0.0);
  EXPECT_EQ(c.jarque_bera_pvalue, 1.0);
  EXPECT_EQ(c.het_stat, std::numeric_limits<double>::infinity());
  EXPECT_EQ(c.het_pvalue, 0.0);

  // N = 4: h = 1, so no variance test; N = 2: no Jarque-Bera whatever the values.
  const DiagnosticsResult four = residual_diagnostics(std::vector<double>{1.0, -2.0, 7.0, 0.5}, 0);
  EXPECT_EQ(four.het_stat, 1.0);
  EXPECT_EQ(four.het_pvalue, 1.0);
  const DiagnosticsResult two = residual_diagnostics(std::vector<double>{-30.0, 1e6}, 0);
  EXPECT_EQ(two.jarque_bera_stat, 0.0);
  EXPECT_EQ(two.jarque_bera_pvalue, 1.0);
  EXPECT_EQ(two.ljung_box_df, 1u);
  EXPECT_EQ(two.het_stat, 1.0);

  // Nothing at all: the fixed values, no arithmetic on an empty sample.
  const DiagnosticsResult none = residual_diagnostics(std::vector<double>{}, 3);
  EXPECT_EQ(none.ljung_box_stat, 0.0);
  EXPECT_EQ(none.ljung_box_pvalue, 1.0);
  EXPECT_EQ(none.ljung_box_df, 1u);

  // A NaN propagates into the statistics (and is never mistaken for a degenerate sample).
  std::vector<double> bad = testing::gaussian_noise(30, 3);
  bad[4] = std::numeric_limits<double>::quiet_NaN();
  const DiagnosticsResult r = residual_diagnostics(bad, 1);
  EXPECT_TRUE(std::isnan(r.ljung_box_stat) && std::isnan(r.ljung_box_pvalue));
  EXPECT_TRUE(std::isnan(r.jarque_bera_stat) && std::isnan(r.jarque_bera_pvalue));
  EXPECT_TRUE(std::isnan(r.het_stat) && std::isnan(r.het_pvalue));
}

}  // namespace
}  // namespace pelmora
