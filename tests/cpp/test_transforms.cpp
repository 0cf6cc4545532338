// Maps between constrained and unconstrained parameters, and the transposed Jacobian product.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "params/transforms.hpp"

namespace pelmora {
namespace {

// All roots of 1 - phi_1 z - ... - phi_k z^k outside the unit circle, checked through the
// companion matrix's eigenvalues (all inside the unit circle), an independent criterion.
bool is_stationary(const std::vector<double>& phi) {
  const int k = static_cast<int>(phi.size());
  if (k == 0) return true;
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(k, k);
  for (int i = 0; i < k; ++i) C(0, i) = phi[i];
  for (int i = 1; i < k; ++i) C(i, i - 1) = 1.0;
  return C.eigenvalues().cwiseAbs().maxCoeff() < 1.0;
}

TEST(Transforms, RoundTripStationaryAndInvertibleBlocks) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t k = 1; k <= 6; ++k) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> u(k);
      for (double& x : u) x = 1.5 * normal(rng);
      const auto phi = constrain_stationary(u);
      EXPECT_TRUE(is_stationary(phi)) << "k=" << k;
      const auto back = unconstrain_stationary(phi);
      for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(back[i], u[i], 1e-8 * (1 + std::abs(u[i])));

      const auto theta = constrain_invertible(u);
      std::vector<double> neg(theta);
      for (double& x : neg) x = -x;  // 1 + theta(L) invertible <=> 1 - (-theta)(L) stationary
      EXPECT_TRUE(is_stationary(neg));
      const auto back_ma = unconstrain_invertible(theta);
      for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(back_ma[i], u[i], 1e-8 * (1 + std::abs(u[i])));
    }
  }
}

TEST(Transforms, ListedValues) {
  const auto zero = constrain_stationary(std::vector<double>{0.0});
  EXPECT_EQ(zero[0], 0.0);
  EXPECT_TRUE(std::signbit(zero[0]));
  const double big = constrain_stationary(std::vector<double>{1e6})[0];
  EXPECT_GT(big, -1.0);
  EXPECT_LT(big, -0.999999);
  EXPECT_DOUBLE_EQ(constrain_invertible(std::vector<double>{2.0})[0], 2.0 / std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(unconstrain_stationary(std::vector<double>{0.5})[0], -0.5 / std::sqrt(0.75));
  EXPECT_DOUBLE_EQ(constrain_stationary(unconstrain_stationary(std::vector<double>{0.5}))[0], 0.5);
  const double edge = unconstrain_stationary(std::vector<double>{1.0})[0];
  EXPECT_TRUE(std::isfinite(edge));
  EXPECT_DOUBLE_EQ(edge, -1.0 / std::sqrt(1e-15));
  // k = 2: (-(r0 + r1 r0), -r1) with r = u / sqrt(u^2 + 1).
  const double r0 = 0.3 / std::sqrt(1.09), r1 = -2.0 / std::sqrt(5.0);
  const auto two = constrain_stationary(std::vector<double>{0.3, -2.0});
  EXPECT_DOUBLE_EQ(two[0], -(r0 + r1 * r0));
  EXPECT_DOUBLE_EQ(two[1], -r1);
  EXPECT_TRUE(constrain_stationary({}).empty());
  EXPECT_TRUE(unconstrain_invertible({}).empty());
}

SarimaxConfig seasonal_config() {
  SarimaxConfig c;
  c.order = SarimaxOrder{2, 1, 1, 1, 0, 2, 4};
  c.trend = Trend::Constant;
  c.n_exog = 1;
  return c;
}

TEST(Transforms, FlatVectorBlocks) {
  SarimaxConfig c = seasonal_config();
  // trend, exog, ar(2), ma(1), sar(1), sma(2), sigma2
  const std::vector<double> x{5.0, -2.0, 0.4, 0.3, -0.7, 0.8, 0.2, -0.5, 0.0};
  const auto con = transform_params_inner(x, c, true).value();
  const auto ar = constrain_stationary(std::vector<double>{0.4, 0.3});
  const double sar = constrain_stationary(std::vector<double>{0.8})[0];
  // The internal trend coordinate is the process mean: the intercept is mean x phi(1) Phi(1).
  EXPECT_DOUBLE_EQ(con[0], 5.0 * (1.0 - ar[0] - ar[1]) * (1.0 - sar));
  EXPECT_EQ(con[1], -2.0);
  EXPECT_EQ(con[2], ar[0]);
  EXPECT_EQ(con[3], ar[1]);
  EXPECT_EQ(con[4], constrain_invertible(std::vector<double>{-0.7})[0]);
  EXPECT_EQ(con[5], constrain_stationary(std::vector<double>{0.8})[0]);
  const auto sma = constrain_invertible(std::vector<double>{0.2, -0.5});
  EXPECT_EQ(con[6], sma[0]);
  EXPECT_EQ(con[7], sma[1]);
  EXPECT_EQ(con[8], 1.0);
  const auto back = transform_params_inner(con, c, false).value();
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back[i], x[i], 1e-12);

  c.enforce_stationarity = false;
  c.enforce_invertibility = false;
  for (bool dir : {true, false}) {
    const auto same = transform_params_inner(con, c, dir).value();
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(same[i], con[i]);  // the intercept as it is, too
  }
}

// Simulated from the model's own recursion u_{t+1} = c_t + phi u_t + Phi u_{t+1-s} - phi Phi
// u_{t-s} with c_t = b0 + b1 t and no noise, started on the mean line: the internal (a, b) of
// the intercept are the line u_t = a + b t itself.
TEST(Transforms, TrendCoordinateIsTheMeanLineOfTheProcess) {
  SarimaxConfig c;
  c.order = SarimaxOrder{1, 0, 0, 1, 0, 0, 4};
  c.trend = Trend::ConstantLinear;
  c.concentrate_scale = true;
  const double phi = 0.6, Phi = -0.3, a = 3.0, b = 0.25;
  const auto x = transform_params_inner(std::vector<double>{a, b, phi, Phi}, c, false).value();
  std::vector<double> internal{a, b, x[2], x[3]};
  const auto con = transform_params_inner(internal, c, true).value();
  std::vector<double> u(40);
  for (std::size_t t = 0; t < 5; ++t) u[t] = a + b * static_cast<double>(t);
  for (std::size_t t = 4; t + 1 < u.size(); ++t) {
    u[t + 1] = con[0] + con[1] * static_cast<double>(t) + phi * u[t] + Phi * u[t + 1 - 4] - phi * Phi * u[t - 4];
  }
  for (std::size_t t = 0; t < u.size(); ++t) EXPECT_NEAR(u[t], a + b * static_cast<double>(t), 1e-12 * (1 + u[t]));
  const auto back = transform_params_inner(con, c, false).value();
  EXPECT_NEAR(back[0], a, 1e-12);
  EXPECT_NEAR(back[1], b, 1e-12);
}

TEST(Transforms, Errors) {
  SarimaxConfig c = seasonal_config();
  auto shorter = transform_params_inner(std::vector<double>(8, 0.1), c, true);
  EXPECT_EQ(shorter.error().display(), "parameter length mismatch: expected 9, got 8");
  std::vector<double> x{5.0, -2.0, 0.4, 0.3, -0.7, 0.8, 0.2, -0.5, 0.0};
  auto zero_var = transform_params_inner(x, c, false);
  EXPECT_EQ(zero_var.error().display(), "data error: variance sigma2 must be positive, got 0");
  x.back() = -0.25;
  EXPECT_EQ(transform_params_inner(x, c, false).error().message(), "variance sigma2 must be positive, got -0.25");
  x.back() = std::nan("");
  EXPECT_EQ(transform_params_inner(x, c, false).error().message(), "variance sigma2 must be positive, got NaN");
  EXPECT_EQ(apply_transform_jacobian(std::vector<double>(8, 1.0), std::vector<double>(8, 0.1), c).error(),
            "parameter length mismatch: expected 9, got 8");

  c.concentrate_scale = true;
  x.pop_back();
  EXPECT_TRUE(transform_params_inner(x, c, false).has_value());
}

TEST(Transforms, JacobianProductMatchesCentralDifferences) {
  for (const Trend trend : {Trend::Constant, Trend::Linear, Trend::ConstantLinear}) {
    SarimaxConfig c = seasonal_config();
    c.trend = trend;
    // A level of 500: the trend's share of the product is in closed form, not differenced.
    std::vector<double> x{500.0, -2.0, 0.4, 0.3, -0.7, 0.8, 0.2, -0.5, -1.2};
    std::vector<double> v{0.3, -1.0, 2.0, 0.5, -0.4, 1.5, 0.7, -2.0, 0.9};
    if (trend == Trend::ConstantLinear) {
      x.insert(x.begin() + 1, 0.05);
      v.insert(v.begin() + 1, 4.0);
    }
    const auto jtv = transform_jacobian_t_vec(x, c, v).value();
    const double h = 1e-6;
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::vector<double> up = x, down = x;
      up[i] += h;
      down[i] -= h;
      const auto cu = transform_params_inner(up, c, true).value();
      const auto cd = transform_params_inner(down, c, true).value();
      double expected = 0.0;
      for (std::size_t j = 0; j < x.size(); ++j) expected += (cu[j] - cd[j]) / (2 * h) * v[j];
      // Forward differences with h = 1e-7 carry an O(h) error.
      EXPECT_NEAR(jtv[i], expected, 1e-5 * (1 + std::abs(expected))) << i;
    }
  }
}

TEST(Transforms, RegionTestsAgreeWithTheCompanionEigenvalues) {
  // Random polynomials on both sides of the unit circle, judged by the eigenvalues (an
  // independent criterion) except within 1e-6 of the circle, where the eigen solver is unsure.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.6, 1.6);
  int inside = 0, outside = 0;
  for (std::size_t k = 1; k <= 5; ++k) {
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<double> phi(k);
      for (double& x : phi) x = u(rng);
      Eigen::MatrixXd C = Eigen::MatrixXd::Zero(static_cast<int>(k), static_cast<int>(k));
      for (std::size_t i = 0; i < k; ++i) C(0, static_cast<int>(i)) = phi[i];
      for (std::size_t i = 1; i < k; ++i) C(static_cast<int>(i), static_cast<int>(i) - 1) = 1.0;
      const double radius = C.eigenvalues().cwiseAbs().maxCoeff();
      if (std::abs(radius - 1.0) < 1e-6) continue;
      EXPECT_EQ(pelmora::is_stationary(phi), radius < 1.0) << "k=" << k << " radius=" << radius;
      std::vector<double> theta(phi);
      for (double& x : theta) x = -x;
      EXPECT_EQ(is_invertible(theta), radius < 1.0);
      (radius < 1.0 ? inside : outside) += 1;
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 100);
  // The empty polynomial is stationary; a unit root is not, nor is a NaN.
  EXPECT_TRUE(pelmora::is_stationary(std::vector<double>{}));
  EXPECT_FALSE(pelmora::is_stationary(std::vector<double>{1.0}));
  EXPECT_FALSE(is_invertible(std::vector<double>{-1.0}));
  EXPECT_FALSE(pelmora::is_stationary(std::vector<double>{std::nan("")}));
}

TEST(Transforms, StartsOutsideTheEnforcedRegionAreNamed) {
  SarimaxConfig c = seasonal_config();  // p = 2, q = 1, P = 1, Q = 2
  SarimaxParams p;
  p.ar = {0.5, 0.2};
  p.ma = {0.4};
  p.seasonal_ar = {0.3};
  p.seasonal_ma = {-0.5, 0.1};
  EXPECT_FALSE(start_outside_region(p, c).has_value());
  p.seasonal_ma = {-1.0, 0.0};  // 1 - L^s: a seasonal unit root
  EXPECT_EQ(start_outside_region(p, c)->display(),
            "invalid input: start_params: the seasonal_ma coefficients are not invertible (a root of their lag "
            "polynomial lies on or inside the unit circle) but enforce_invertibility is set; give invertible start "
            "values or set enforce_invertibility=False");
  p.ar = {0.5, 0.6};  // 1 - 0.5 L - 0.6 L^2 has a root inside the unit circle
  EXPECT_EQ(start_outside_region(p, c)->message().substr(0, 57),
            "start_params: the ar coefficients are not stationary (a r");
  c.enforce_stationarity = false;
  EXPECT_EQ(start_outside_region(p, c)->message().substr(0, 33), "start_params: the seasonal_ma coe");
  c.enforce_invertibility = false;
  EXPECT_FALSE(start_outside_region(p, c).has_value());
}

}  // namespace
}  // namespace pelmora
