// Regression start values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "start_params/start_params.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed, double sd = 1.0) {
  return testing::gaussian_noise(n, seed, sd);
}

double population_variance(const std::vector<double>& x) {
  double mean = 0.0;
  for (double v : x) mean += v / static_cast<double>(x.size());
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(x.size());
}

SarimaxConfig config_of(SarimaxOrder order, Trend trend = Trend::None, bool concentrate = false) {
  SarimaxConfig c;
  c.order = order;
  c.trend = trend;
  c.concentrate_scale = concentrate;
  return c;
}

TEST(StartParams, WhiteNoiseIsTheVarianceOfTheDifferencedSeries) {
  const auto y = noise(80, 1, 2.0);
  EXPECT_EQ(compute_start_params(y, config_of({0, 0, 0, 0, 0, 0, 0}), nullptr).value(),
            std::vector<double>{population_variance(y)});
  const auto dy = difference(y, 1);
  ASSERT_EQ(dy.size(), 79u);
  EXPECT_DOUBLE_EQ(compute_start_params(y, config_of({0, 1, 0, 0, 0, 0, 0}), nullptr).value()[0],
                   population_variance(dy));
  EXPECT_TRUE(compute_start_params(y, config_of({0, 0, 0, 0, 0, 0, 0}, Trend::None, true), nullptr)->empty());
  // A constant series has variance 0, floored at 1e-6.
  EXPECT_EQ(compute_start_params(std::vector<double>(10, 3.0), config_of({0, 0, 0, 0, 0, 0, 0}), nullptr).value(),
            std::vector<double>{1e-6});
}

TEST(StartParams, ShortSeriesGivesZeros) {
  const std::vector<double> y{1.0, 2.0, 4.0, 7.0};
  const SarimaxConfig c = config_of({1, 2, 1, 0, 0, 0, 0}, Trend::Constant);  // two values after differencing
  EXPECT_EQ(compute_start_params(y, c, nullptr).value(), std::vector<double>(4, 0.0));
}

TEST(StartParams, RecoversAnArmaProcess) {
  // AR(1) phi = 0.6 with MA(1) theta = 0.3 on 2000 values: two-stage regression lands close.
  const auto e = noise(2000, 2);
  std::vector<double> y(2000, 0.0);
  for (std::size_t t = 1; t < y.size(); ++t) y[t] = 0.6 * y[t - 1] + e[t] + 0.3 * e[t - 1];
  const auto start = compute_start_params(y, config_of({1, 0, 1, 0, 0, 0, 0}), nullptr).value();
  ASSERT_EQ(start.size(), 3u);
  EXPECT_NEAR(start[0], 0.6, 0.08);
  EXPECT_NEAR(start[1], 0.3, 0.08);
  EXPECT_NEAR(start[2], 1.0, 0.1);
}

TEST(StartParams, BlockNearTheUnitCircleStartsAtZeroButKeepsItsVariance) {
  // A random walk fitted as AR(1): the regression gives phi close to 1.
  auto y = noise(400, 3);
  for (std::size_t t = 1; t < y.size(); ++t) y[t] += y[t - 1];
  const auto est = css_two_stage(y, std::vector<std::size_t>{1}, {}).value();
  ASSERT_GT(std::abs(est.ar[0]), 0.99);
  const auto start = compute_start_params(y, config_of({1, 0, 0, 0, 0, 0, 0}), nullptr).value();
  EXPECT_EQ(start[0], 0.0);
  EXPECT_EQ(start[1], est.sigma2);
}

TEST(StartParams, StationaryBlocksWithLargeCoefficientsAreKept) {
  // AR(2) (1.04, -0.27) has inverted roots 0.54 and 0.5: well inside the circle of radius 0.99,
  // though its first coefficient exceeds 0.99. The same for an MA(2) (-1.1, 0.3).
  const auto e = noise(4000, 8);
  std::vector<double> ar2(e.size(), 0.0), ma2(e.size(), 0.0);
  for (std::size_t t = 2; t < e.size(); ++t) {
    ar2[t] = 1.04 * ar2[t - 1] - 0.27 * ar2[t - 2] + e[t];
    ma2[t] = e[t] - 1.1 * e[t - 1] + 0.3 * e[t - 2];
  }
  const auto est = css_two_stage(ar2, std::vector<std::size_t>{1, 2}, {}).value();
  ASSERT_GT(std::abs(est.ar[0]), 0.99);  // a single-coefficient rule would zero this block
  const auto ar = compute_start_params(ar2, config_of({2, 0, 0, 0, 0, 0, 0}), nullptr).value();
  EXPECT_NEAR(ar[0], 1.04, 0.05);
  EXPECT_NEAR(ar[1], -0.27, 0.05);
  const auto ma = compute_start_params(ma2, config_of({0, 0, 2, 0, 0, 0, 0}), nullptr).value();
  EXPECT_NEAR(ma[0], -1.1, 0.1);
  EXPECT_NEAR(ma[1], 0.3, 0.1);
  // (0.6, 0.4) has a unit root: its estimates, each well below 0.99, are not a stationary start.
  std::vector<double> near_unit(e.size(), 0.0);
  for (std::size_t t = 2; t < e.size(); ++t) near_unit[t] = 0.6 * near_unit[t - 1] + 0.4 * near_unit[t - 2] + e[t];
  const auto unit = css_two_stage(near_unit, std::vector<std::size_t>{1, 2}, {}).value();
  ASSERT_LT(std::max(std::abs(unit.ar[0]), std::abs(unit.ar[1])), 0.99);
  const auto zeroed = compute_start_params(near_unit, config_of({2, 0, 0, 0, 0, 0, 0}), nullptr).value();
  EXPECT_EQ(zeroed[0], 0.0);
  EXPECT_EQ(zeroed[1], 0.0);
}

// The trend start reproduces the regression's mean line m_t = a + b t through the AR blocks as
// stored: b0 = a g + b (g + w), b1 = b g, with g = phi(1) Phi(1) and w = sum i psi_i of the
// product polynomial (the intercept enters the state at t + 1); a constant alone is a g.
TEST(StartParams, TrendStartIsTheMeanLineThroughTheStoredArBlocks) {
  struct Case {
    SarimaxOrder order;
    Trend trend;
    bool simple_differencing;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0}, Trend::Constant, false},   {{2, 0, 1, 0, 0, 0, 0}, Trend::Constant, false},
      {{1, 0, 0, 1, 0, 0, 4}, Trend::Constant, false},   {{1, 0, 0, 0, 0, 0, 0}, Trend::ConstantLinear, false},
      {{2, 0, 0, 1, 0, 0, 4}, Trend::ConstantLinear, false}, {{1, 1, 0, 0, 0, 0, 0}, Trend::ConstantLinear, false},
      {{1, 1, 0, 0, 0, 0, 0}, Trend::ConstantLinear, true}, {{1, 0, 0, 0, 0, 0, 0}, Trend::Linear, false},
  };
  const auto e = noise(600, 9);
  std::vector<double> y(e.size(), 0.0);
  for (std::size_t t = 1; t < y.size(); ++t) y[t] = 0.5 * y[t - 1] + e[t];
  for (std::size_t t = 0; t < y.size(); ++t) y[t] += 50.0 + 0.01 * static_cast<double>(t);
  for (const Case& k : cases) {
    SarimaxConfig c = config_of(k.order, k.trend);
    c.simple_differencing = k.simple_differencing;
    const auto start = compute_start_params(y, c, nullptr).value();
    // The mean line by ordinary least squares on the differenced series, in the filter's time.
    const auto w = seasonal_difference(difference(y, k.order.d), k.order.D, k.order.s);
    const std::size_t offset = k.simple_differencing ? 0 : y.size() - w.size();
    double a = 0.0, b = 0.0;
    const double W = static_cast<double>(w.size());
    if (k.trend == Trend::Constant) {
      for (double v : w) a += v / W;
    } else {
      double st = 0, sw = 0, stt = 0, stw = 0;
      for (std::size_t i = 0; i < w.size(); ++i) {
        const double t = static_cast<double>(offset + i);
        st += t, sw += w[i], stt += t * t, stw += t * w[i];
      }
      b = k.trend == Trend::Linear ? stw / stt : (W * stw - st * sw) / (W * stt - st * st);
      a = (sw - b * st) / W;
    }
    const std::size_t kt = c.k_trend();
    const double phi = 1.0 - (k.order.p > 0 ? start[kt] : 0.0) - (k.order.p > 1 ? start[kt + 1] : 0.0);
    const double sar = k.order.P > 0 ? start[kt + k.order.p + k.order.q] : 0.0;
    const double g = phi * (1.0 - sar);
    const double sum_i_phi = (k.order.p > 0 ? start[kt] : 0.0) + (k.order.p > 1 ? 2.0 * start[kt + 1] : 0.0);
    const double w_sum = (1.0 - sar) * sum_i_phi + static_cast<double>(k.order.s) * phi * sar;
    const double tol = 1e-9 * (1.0 + std::abs(a));
    switch (k.trend) {
      case Trend::Constant:
        EXPECT_NEAR(start[0], a * g, tol);
        break;
      case Trend::Linear:
        EXPECT_NEAR(start[0], b * g, tol);
        break;
      default:
        EXPECT_NEAR(start[0], a * g + b * (g + w_sum), tol);
        EXPECT_NEAR(start[1], b * g, tol);
    }
  }
}

TEST(StartParams, MaBlockWithTooFewObservations) {
  // MA(3) needs more than 2q + 2 = 8 values for its long autoregression.
  const auto y = noise(8, 4);
  const auto start = compute_start_params(y, config_of({0, 0, 3, 0, 0, 0, 0}), nullptr).value();
  EXPECT_EQ(start, (std::vector<double>{0.0, 0.0, 0.0, population_variance(y)}));
}

TEST(StartParams, TimeTrendUsesPositionsInTheUndifferencedSeries) {
  // y_t = 0.5 t (t + 1) / 2 differences to 0.5 t for t = 1 .. n-1: the slope on the time values
  // 1 .. n-1 is exactly 0.5 (on 0 .. n-2 it would not be).
  std::vector<double> y(30);
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = 0.25 * static_cast<double>(t * (t + 1));
  const auto start = compute_start_params(y, config_of({0, 1, 0, 0, 0, 0, 0}, Trend::Linear), nullptr).value();
  EXPECT_NEAR(start[0], 0.5, 1e-12);
  EXPECT_EQ(start[1], 1e-6);  // nothing left after the trend
}

TEST(StartParams, SeasonalMaNeedsFortyEightValuesAtPeriodTwelve) {
  // The long autoregression has 24 columns. With 47 values it has 23 rows and no solution, so
  // sigma2 is the variance of the series; with 48 it is solved (exactly: the residuals vanish),
  // the MA column is zero, and sigma2 comes from the second stage: the mean square of
  // y[37..47], the first of the 12 residuals being skipped.
  const SarimaxConfig c = config_of({0, 0, 0, 0, 0, 1, 12});
  const auto y = noise(48, 5);
  const std::vector<double> short_y(y.begin(), y.begin() + 47);
  const auto s47 = compute_start_params(short_y, c, nullptr).value();
  EXPECT_EQ(s47[0], 0.0);
  EXPECT_DOUBLE_EQ(s47[1], population_variance(short_y));
  const auto s48 = compute_start_params(y, c, nullptr).value();
  double ms = 0.0;
  for (std::size_t t = 37; t < 48; ++t) ms += y[t] * y[t] / 11.0;
  EXPECT_EQ(s48[0], 0.0);
  EXPECT_NEAR(s48[1], ms, 1e-12 * ms);
}

TEST(StartParams, RegressorsAndTheirCountCheck) {
  const auto x = noise(100, 6);
  auto y = noise(100, 7, 0.1);
  for (std::size_t t = 0; t < y.size(); ++t) y[t] += 3.0 * x[t] + 1.0;
  SarimaxConfig c = config_of({0, 0, 0, 0, 0, 0, 0}, Trend::Constant);
  c.n_exog = 1;
  const Columns exog{x};
  const auto start = compute_start_params(y, c, &exog).value();
  // The trend comes off first, on its own (the mean), then the regressor, without intercept.
  double mean = 0.0;
  for (double v : y) mean += v / static_cast<double>(y.size());
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    sxy += x[t] * (y[t] - mean);
    sxx += x[t] * x[t];
  }
  EXPECT_NEAR(start[0], mean, 1e-12);
  EXPECT_NEAR(start[1], sxy / sxx, 1e-12);
  c.n_exog = 2;
  EXPECT_EQ(compute_start_params(y, c, &exog).error().display(),
            "data error: failed to build start params: expected length 4, got 3");
}

TEST(StartParams, AirlineStartHasAFiniteLikelihood) {
  const auto y = testing::log_airline();
  for (const SarimaxOrder order : {SarimaxOrder{0, 1, 1, 0, 1, 1, 12}, SarimaxOrder{2, 1, 1, 1, 1, 1, 12},
                                   SarimaxOrder{1, 1, 0, 0, 0, 0, 0}}) {
    const SarimaxConfig c = config_of(order);
    const auto start = compute_start_params(y, c, nullptr).value();
    for (double v : start) EXPECT_TRUE(std::isfinite(v));
    const auto params = SarimaxParams::from_flat(start, c).value();
    const auto out = kalman_eval(y, params, c, nullptr);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::isfinite(out->loglike));
  }
}

TEST(LeastSquares, PseudoInverseAndItsLimits) {
  // Exact fit of y = 2 a - b; a duplicated column is rank-deficient and gets the minimum-norm split.
  const Columns cols{{1, 2, 3, 4}, {1, 0, 1, 0}};
  const auto b = ols_pinv(cols, std::vector<double>{1, 4, 5, 8}).value();
  EXPECT_NEAR(b[0], 2.0, 1e-12);
  EXPECT_NEAR(b[1], -1.0, 1e-12);
  const auto dup = ols_pinv(Columns{{1, 2, 3}, {1, 2, 3}}, std::vector<double>{2, 4, 6}).value();
  EXPECT_NEAR(dup[0], 1.0, 1e-12);
  EXPECT_NEAR(dup[1], 1.0, 1e-12);
  EXPECT_FALSE(ols_pinv(Columns{{1}, {2}}, std::vector<double>{1}).has_value());
  EXPECT_EQ(ols_pinv(Columns{}, std::vector<double>{1, 2}).value().size(), 0u);
  EXPECT_EQ(ar_residuals(std::vector<double>{1, 2, 4}, std::vector<double>{0.5}), (std::vector<double>{1.5, 3.0}));
  EXPECT_EQ(seasonal_ar_residuals(std::vector<double>{1, 2, 3, 5}, std::vector<double>{1.0}, 2),
            (std::vector<double>{2.0, 3.0}));
  EXPECT_TRUE(seasonal_difference(std::vector<double>{1, 2}, 1, 2).empty());
  EXPECT_EQ(seasonal_difference(std::vector<double>{1, 2}, 1, 0), (std::vector<double>{1, 2}));
}

// Designs of the start values' regressions: the QR path must give the pseudo-inverse's answer
// where it is taken, and leave rank-deficient or ill-conditioned designs to the SVD.
Matrix lagged_design(const std::vector<double>& y, std::size_t lags) {
  const Eigen::Index rows = static_cast<Eigen::Index>(y.size() - lags);
  Matrix A(rows, static_cast<Eigen::Index>(lags));
  for (Eigen::Index i = 0; i < rows; ++i)
    for (std::size_t j = 1; j <= lags; ++j) A(i, static_cast<Eigen::Index>(j - 1)) = y[static_cast<std::size_t>(i) + lags - j];
  return A;
}

Vector target_of(std::size_t n, unsigned seed) {
  const auto v = noise(n, seed);
  return Eigen::Map<const Vector>(v.data(), static_cast<Eigen::Index>(n));
}

// Minimum-norm solution by an independent factorisation (complete orthogonal decomposition).
Vector minimum_norm_reference(const Matrix& A, const Vector& y) {
  Eigen::CompleteOrthogonalDecomposition<Matrix> cod(A);
  cod.setThreshold(1e-10);
  return cod.solve(y);
}

TEST(LeastSquares, WellConditionedDesignsTakeQrAndMatchThePseudoInverse) {
  // A long autoregression of an AR(1) series (lags 1 .. 60, the size of a seasonal MA start at
  // period 30) and a trend design on the time values of a long series.
  auto y = noise(1500, 21);
  for (std::size_t t = 1; t < y.size(); ++t) y[t] += 0.8 * y[t - 1];
  Matrix trend(1000, 2);
  for (Eigen::Index i = 0; i < 1000; ++i) trend.row(i) << 1.0, static_cast<double>(5000 + i);
  for (const Matrix& A : {lagged_design(y, 60), trend}) {
    const Vector target = target_of(static_cast<std::size_t>(A.rows()), 22);
    const auto fast = least_squares_pinv(A, target);
    EXPECT_TRUE(fast.by_qr);
    const Vector svd = pinv_solve_svd(A, target);
    const Vector cod = minimum_norm_reference(A, target);
    EXPECT_LT((fast.x - svd).norm(), 1e-10 * svd.norm());
    EXPECT_LT((fast.x - cod).norm(), 1e-10 * cod.norm());
  }
}

TEST(LeastSquares, RankDeficientDesignsKeepTheMinimumNormSolution) {
  const auto y = noise(400, 23);
  Matrix lagged = lagged_design(y, 20);
  Matrix duplicated(lagged.rows(), 21);
  duplicated << lagged, lagged.col(3);  // exactly collinear
  Matrix near(lagged.rows(), 21);
  near << lagged, lagged.col(3) + 1e-15 * lagged.col(5);  // a direction below the threshold
  Matrix zero_column = lagged;
  zero_column.col(7).setZero();  // a lag that runs off the series
  const Matrix wide = lagged.topRows(10);  // fewer rows than columns
  for (const Matrix& A : {duplicated, near, zero_column, wide}) {
    const Vector target = target_of(static_cast<std::size_t>(A.rows()), 24);
    const auto fast = least_squares_pinv(A, target);
    EXPECT_FALSE(fast.by_qr);
    const Vector cod = minimum_norm_reference(A, target);
    EXPECT_LT((fast.x - cod).norm(), 1e-8 * cod.norm());
  }
  // The duplicated lag shares its coefficient equally, as a minimum-norm solution must.
  const auto dup = least_squares_pinv(duplicated, target_of(static_cast<std::size_t>(duplicated.rows()), 24)).x;
  EXPECT_NEAR(dup[3], dup[20], 1e-10);
  // Every singular value below the absolute threshold: the pseudo-inverse is zero, however well
  // conditioned the design is relative to its own scale.
  const Matrix tiny = lagged * 1e-15;
  const auto small = least_squares_pinv(tiny, target_of(static_cast<std::size_t>(tiny.rows()), 25));
  EXPECT_FALSE(small.by_qr);
  EXPECT_TRUE(small.x.isZero(0.0));
}

}  // namespace
}  // namespace pelmora
