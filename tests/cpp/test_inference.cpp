// Inference: the inverses, the statuses, the differencing schemes and the two information
// matrices against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "inference/inference.hpp"
#include "params/transforms.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Phi^-1(0.975) to double precision.
constexpr double kZ975 = 1.959963984540054;

Matrix random_matrix(Eigen::Index n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Matrix a(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) a(i, j) = normal(rng);
  return a + static_cast<double>(n) * Matrix::Identity(n, n);  // well conditioned
}

TEST(InvertGeneral, InvertsAcrossTheExplicitAndLuSizes) {
  for (Eigen::Index n = 1; n <= 7; ++n) {
    const Matrix a = random_matrix(n, static_cast<unsigned>(n));
    auto inv = invert_general(a);
    ASSERT_TRUE(inv) << n;
    EXPECT_LT((a * *inv - Matrix::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13) << n;
  }
}

TEST(InvertGeneral, FailsOnlyWhenExactlySingular) {
  // Zero determinants in exact arithmetic that floating point also gets exactly: small
  // integers (n <= 4), and a zero column for the LU sizes (an exactly zero pivot).
  for (Eigen::Index n = 1; n <= 6; ++n) {
    Matrix a = random_matrix(n, 40 + static_cast<unsigned>(n)).array().round();
    a.col(n - 1).setZero();
    EXPECT_FALSE(invert_general(a)) << n;
  }
  Matrix dup(3, 3);
  dup << 1, 2, 3, 2, 4, 6, 1, 0, 1;  // second row twice the first
  EXPECT_FALSE(invert_general(dup));
  Matrix lu_dup(5, 5);
  lu_dup << 1, 2, 3, 4, 5, 2, 4, 6, 8, 10, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1;
  EXPECT_FALSE(invert_general(lu_dup));
  // Near-singular but not singular: inverted as it is, in either regime.
  for (Eigen::Index n : {2, 6}) {
    Matrix a = Matrix::Identity(n, n);
    a(0, 0) = 1e-200;
    auto inv = invert_general(a);
    ASSERT_TRUE(inv) << n;
    EXPECT_DOUBLE_EQ((*inv)(0, 0), 1e200);
  }
}

TEST(PseudoInverse, DropsSingularValuesAtTheAbsoluteThreshold) {
  // A = U diag(3, 1e-11) V' with rotations U, V; threshold 2e-10 drops the second value.
  const double c = std::cos(0.3), s = std::sin(0.3);
  Matrix U(2, 2), V(2, 2);
  U << c, -s, s, c;
  V << s, c, -c, s;
  const Matrix A = U * Vector(Eigen::Vector2d(3.0, 1e-11)).asDiagonal() * V.transpose();
  const Matrix expected = V.col(0) * U.col(0).transpose() / 3.0;
  EXPECT_LT((pseudo_inverse(A, 2e-10) - expected).cwiseAbs().maxCoeff(), 1e-15);
  // Below the threshold the small value is inverted.
  EXPECT_GT(pseudo_inverse(A, 1e-12).cwiseAbs().maxCoeff(), 1e9);
}

TEST(InferenceFromInformation, StatisticsOfAWellConditionedMatrix) {
  Matrix I = Matrix::Zero(2, 2);
  I(0, 0) = 4.0;  // se 0.5
  I(1, 1) = 1.0 / 9.0;  // se 3
  const std::vector<double> params{1.0, -6.0};
  const InferenceResult r = inference_from_information(I, params, 0.05);
  EXPECT_EQ(r.status, "ok");
  EXPECT_FALSE(r.message);
  EXPECT_EQ(r.n_params, 2u);
  EXPECT_DOUBLE_EQ(r.std_err[0], 0.5);
  EXPECT_DOUBLE_EQ(r.std_err[1], 3.0);
  EXPECT_DOUBLE_EQ(r.z_stat[0], 2.0);
  EXPECT_DOUBLE_EQ(r.z_stat[1], -2.0);
  for (double p : r.p_value) EXPECT_NEAR(p, std::erfc(std::sqrt(2.0)), 1e-16);
  EXPECT_NEAR(r.ci_lower[0], 1.0 - kZ975 * 0.5, 1e-15);
  EXPECT_NEAR(r.ci_upper[1], -6.0 + kZ975 * 3.0, 1e-14);
  EXPECT_EQ(r.cov_params, (std::vector<double>{0.25, 0.0, 0.0, 9.0}));
  // A far tail keeps its digits: z = 10 gives 1.5e-23, which 1 - Phi(10) would round to 0.
  const InferenceResult tail = inference_from_information(Matrix::Identity(1, 1), std::vector<double>{10.0}, 0.05);
  EXPECT_NEAR(tail.p_value[0] / std::erfc(10.0 / std::sqrt(2.0)), 1.0, 1e-12);
}

struct StatusCase {
  const char* name;
  Matrix information;
  std::vector<double> params;
  const char* status;
  const char* message;  // null: none
  std::vector<bool> finite_se;
};

Matrix from_rows(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

TEST(InferenceFromInformation, StatusAndMessage) {
  const std::vector<StatusCase> cases{
      {"zero row and column", from_rows({{2, 0, 1}, {0, 0, 0}, {1, 0, 3}}), {1, 2, 3}, "partial",
       "1 of 3 parameters have non-finite SE (singular information matrix)", {true, false, true}},
      {"singular with a positive pseudo-inverse diagonal", from_rows({{1, 1}, {1, 1}}), {1, 2}, "partial",
       "information matrix is near-singular; standard errors may be unreliable. Consider inference='opg'.",
       {true, true}},
      {"zero matrix", Matrix::Zero(2, 2), {1, 2}, "failed",
       "all standard errors are non-finite; information matrix may be singular", {false, false}},
      {"negative definite", -Matrix::Identity(6, 6), {1, 2, 3, 4, 5, 6}, "failed",
       "all standard errors are non-finite; information matrix may be singular",
       {false, false, false, false, false, false}},
      {"one negative variance", Vector(Eigen::Vector3d(1.0, -1.0, 1.0)).asDiagonal(), {1, 2, 3}, "partial",
       "1 of 3 parameters have non-finite SE (singular information matrix)", {true, false, true}},
      {"near-singular is inverted", Vector(Eigen::Vector2d(1.0, 1e-200)).asDiagonal(), {1, 2}, "ok", nullptr,
       {true, true}},
      {"NaN entry", from_rows({{1, kNaN}, {kNaN, 1}}), {1, 2}, "failed",
       "all standard errors are non-finite; information matrix may be singular", {false, false}},
  };
  for (const auto& c : cases) {
    const InferenceResult r = inference_from_information(c.information, c.params, 0.05);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.message == nullptr) {
      EXPECT_FALSE(r.message) << c.name;
    } else {
      ASSERT_TRUE(r.message) << c.name;
      EXPECT_EQ(*r.message, c.message) << c.name;
    }
    ASSERT_EQ(r.std_err.size(), c.params.size());
    EXPECT_EQ(r.cov_params.size(), c.params.size() * c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(std::isfinite(r.std_err[i]), c.finite_se[i]) << c.name << " " << i;
      // z, p and the interval are NaN exactly where the standard error is.
      EXPECT_EQ(std::isnan(r.z_stat[i]), !c.finite_se[i]) << c.name;
      EXPECT_EQ(std::isnan(r.p_value[i]), !c.finite_se[i]) << c.name;
      EXPECT_EQ(std::isnan(r.ci_lower[i]), std::isnan(r.std_err[i])) << c.name;
    }
  }
  // The zero row's parameter has variance 0 under the pseudo-inverse; the others are the
  // inverse of the remaining block.
  const InferenceResult r = inference_from_information(cases[0].information, cases[0].params, 0.05);
  EXPECT_EQ(r.cov_params[4], 0.0);
  EXPECT_NEAR(r.cov_params[0], 3.0 / 5.0, 1e-15);
  EXPECT_NEAR(r.cov_params[8], 2.0 / 5.0, 1e-15);
}

TEST(ComputeInference, NoParametersReturnsBeforeTheMethodIsRead) {
  SarimaxConfig config;  // white noise
  config.concentrate_scale = true;
  const std::vector<double> y{1.0, 2.0, 0.5};
  for (const char* method : {"hessian", "opg", "Hessian", ""}) {
    auto r = compute_inference(y, config, {}, 0.05, method, nullptr);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->method, method);
    EXPECT_EQ(r->status, "ok");
    EXPECT_FALSE(r->message);
    EXPECT_EQ(r->n_params, 0u);
    EXPECT_TRUE(r->std_err.empty() && r->cov_params.empty() && r->ci_upper.empty());
  }
}

TEST(ComputeInference, UnknownMethodIsInvalidInputQuotingTheName) {
  SarimaxConfig config;
  const std::vector<double> y{1.0, 2.0, 0.5}, params{1.0};
  auto r = compute_inference(y, config, params, 0.05, "Hessian", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SarimaxError::Kind::InvalidInput);
  EXPECT_EQ(r.error().display(), "invalid input: unknown inference method 'Hessian', expected 'hessian' or 'opg'");
}

TEST(TransformJacobian, MatchesTheDerivativesOfTheMaps) {
  // MA(1) with a constant: theta = u / sqrt(1 + u^2), sigma2 = exp(v), the constant untouched.
  SarimaxConfig config;
  config.order.q = 1;
  config.trend = Trend::Constant;
  const std::vector<double> x{579.3, 0.7, std::log(0.5)};
  auto J = transform_jacobian(x, config);
  ASSERT_TRUE(J);
  // The step taken, not the nominal one: an untransformed coordinate has exactly 1.
  EXPECT_EQ((*J)(0, 0), 1.0);
  EXPECT_NEAR((*J)(1, 1), std::pow(1.0 + 0.49, -1.5), 1e-7);
  EXPECT_NEAR((*J)(2, 2), 0.5, 1e-7);
  EXPECT_EQ((*J)(0, 1), 0.0);
  EXPECT_EQ((*J)(1, 2), 0.0);
}

TEST(TransformJacobian, AVanishingColumnEndsTheHessianMethod) {
  // A constant of 1e10: x + 1e-7 rounds back to x, the column is zero and J singular.
  SarimaxConfig config;
  config.trend = Trend::Constant;
  std::vector<double> y = testing::gaussian_noise(30, 9);
  for (double& v : y) v += 1e10;
  const std::vector<double> params{1e10, 1.0};
  auto r = compute_inference(y, config, params, 0.05, "hessian", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SarimaxError::Kind::DataError);
  EXPECT_EQ(r.error().display(),
            "data error: transform Jacobian is singular; cannot map the Hessian to constrained space");
  // The outer product needs no Jacobian.
  EXPECT_TRUE(compute_inference(y, config, params, 0.05, "opg", nullptr));
}

// White noise around a regression line: log-likelihood, gradient and Hessian in closed form.
struct RegressionNoise {
  std::vector<double> y, z;
  SarimaxConfig config;
  Columns exog;
  RegressionNoise() {
    y = testing::load_series("nile");
    for (std::size_t t = 0; t < y.size(); ++t) z.push_back(t < 28 ? 0.0 : 1.0);
    config.n_exog = 1;
    exog = {z};
  }
  // Residual sums at beta.
  double sum_e2(double beta) const {
    double s = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) s += (y[t] - 1000.0 - beta * z[t]) * (y[t] - 1000.0 - beta * z[t]);
    return s;
  }
};

TEST(NumericalHessian, MatchesTheClosedFormOfRegressionNoise) {
  // y - 1000 = beta z + e, e ~ N(0, exp(v)): H_bb = -sum z^2 / s2, H_bv = -sum z e / s2,
  // H_vv = -sum e^2 / (2 s2).
  RegressionNoise m;
  std::vector<double> y0 = m.y;
  for (double& v : y0) v -= 1000.0;
  const double beta = -200.0, v = std::log(20000.0), s2 = std::exp(v);
  double szz = 0.0, sze = 0.0, see = 0.0;
  for (std::size_t t = 0; t < y0.size(); ++t) {
    const double e = y0[t] - beta * m.z[t];
    szz += m.z[t] * m.z[t];
    sze += m.z[t] * e;
    see += e * e;
  }
  const std::vector<double> x{beta, v};
  auto H = numerical_hessian(x, m.config, y0, &m.exog);
  ASSERT_TRUE(H);
  // Exact along beta (the likelihood is quadratic there); along v the central difference
  // of exp(-v) with h = 1e-3 errs by h^2/6 = 1.7e-7, the Jacobian's forward difference by 5e-8.
  EXPECT_NEAR((*H)(0, 0) / (-szz / s2), 1.0, 1e-9);
  EXPECT_NEAR((*H)(0, 1) / (-sze / s2), 1.0, 5e-7);
  EXPECT_EQ((*H)(0, 1), (*H)(1, 0));
  EXPECT_NEAR((*H)(1, 1) / (-see / (2.0 * s2)), 1.0, 5e-7);
}

TEST(NumericalHessian, InferenceOfRegressionNoiseAtTheMaximum) {
  // At the MLE, se(beta) = sqrt(s2 / sum z^2 ...) from the inverse of the 2x2 information in
  // (beta, s2): I = [[sum z^2 / s2, 0], [0, n / (2 s2^2)]] (the cross term vanishes there).
  RegressionNoise m;
  std::vector<double> y0 = m.y;
  for (double& v : y0) v -= 1000.0;
  const std::size_t n = y0.size();
  double szz = 0.0, szy = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    szz += m.z[t] * m.z[t];
    szy += m.z[t] * y0[t];
  }
  const double beta = szy / szz;
  double see = 0.0;
  for (std::size_t t = 0; t < n; ++t) see += (y0[t] - beta * m.z[t]) * (y0[t] - beta * m.z[t]);
  const double s2 = see / static_cast<double>(n);
  const std::vector<double> params{beta, s2};
  for (const char* method : {"hessian", "opg"}) {
    auto r = compute_inference(y0, m.config, params, 0.05, method, &m.exog);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, "ok");
    if (std::string(method) == "hessian") {
      EXPECT_NEAR(r->std_err[0] / std::sqrt(s2 / szz), 1.0, 1e-7);
      EXPECT_NEAR(r->std_err[1] / (s2 * std::sqrt(2.0 / static_cast<double>(n))), 1.0, 1e-7);
    } else {
      // Outer product of s_t = (z e / s2, -1/(2 s2) + e^2 / (2 s2^2)).
      Matrix I = Matrix::Zero(2, 2);
      for (std::size_t t = 0; t < n; ++t) {
        const double e = y0[t] - beta * m.z[t];
        const Eigen::Vector2d s(m.z[t] * e / s2, -0.5 / s2 + 0.5 * e * e / (s2 * s2));
        I += s * s.transpose();
      }
      const Matrix C = I.inverse();
      EXPECT_NEAR(r->std_err[0] / std::sqrt(C(0, 0)), 1.0, 1e-9);
      EXPECT_NEAR(r->std_err[1] / std::sqrt(C(1, 1)), 1.0, 1e-9);
      EXPECT_NEAR(r->cov_params[1] / C(0, 1), 1.0, 1e-8);
    }
  }
}

TEST(HessianFromGradients, FallsBackToSecondDifferencesOnlyWhereNoGradientCovers) {
  // f = x0^2 x1 + 3 x1^2 + x2 x0 (exact Hessian [[2 x1, 2 x0, 1], [2 x0, 6, 0], [1, 0, 0]]).
  auto f = [](std::span<const double> p) { return p[0] * p[0] * p[1] + 3.0 * p[1] * p[1] + p[2] * p[0]; };
  const std::vector<double> x{0.5, -1.5, 2.0};
  auto exact = [&](std::size_t i, std::size_t j) {
    const double H[3][3] = {{2 * x[1], 2 * x[0], 1}, {2 * x[0], 6, 0}, {1, 0, 0}};
    return H[i][j];
  };
  int loglike_calls = 0;
  const LoglikeAt loglike = [&](std::span<const double> p) -> std::optional<double> {
    ++loglike_calls;
    return f(p);
  };
  // No gradient anywhere along coordinate 1 (both of its shifted points fail).
  const GradientAt gradient = [&](std::span<const double> p) -> std::optional<std::vector<double>> {
    if (p[1] != x[1]) return std::nullopt;
    return std::vector<double>{2 * p[0] * p[1] + p[2], p[0] * p[0] + 6 * p[1], p[0]};
  };
  const Matrix H = hessian_from_gradients(x, f(x), loglike, gradient);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(H(i, j), exact(i, j), 1e-6) << i << j;
  // Only the (1, 1) entry needed the likelihood: its two shifted points.
  EXPECT_EQ(loglike_calls, 2);

  // Where the likelihood fails too, that entry is NaN; the others are untouched.
  const LoglikeAt failing = [](std::span<const double>) -> std::optional<double> { return std::nullopt; };
  const Matrix H2 = hessian_from_gradients(x, f(x), failing, gradient);
  EXPECT_TRUE(std::isnan(H2(1, 1)));
  EXPECT_NEAR(H2(0, 1), exact(0, 1), 1e-6);
  EXPECT_NEAR(H2(2, 2), 0.0, 1e-9);

  // No gradient at all: every entry from second differences, the Part's 1 + 2 n^2 scheme.
  const GradientAt none = [](std::span<const double>) -> std::optional<std::vector<double>> { return std::nullopt; };
  const Matrix H3 = hessian_from_gradients(x, f(x), loglike, none);
  const Matrix H4 = hessian_from_second_differences(x, f(x), loglike);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(H3(i, j), H4(i, j));
      EXPECT_NEAR(H3(i, j), exact(i, j), 1e-5) << i << j;
    }
}

TEST(NumericalHessian, AgreesWithSecondDifferencesWhereTheirNoiseIsSmall) {
  // The Nile in its own units: sigma2 ~ 15000 and a diffuse variance 1e6 barely above it, so
  // the likelihood's rounding is far below h^2 and the two schemes must agree.
  const std::vector<double> y = testing::load_series("nile");
  SarimaxConfig config;
  config.order.d = 1;
  config.order.q = 1;
  auto x = transform_params_inner(std::vector<double>{-0.73, 20000.0}, config, false);
  ASSERT_TRUE(x);
  auto a = numerical_hessian(*x, config, y, nullptr);
  auto b = second_difference_hessian(*x, config, y, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_LT(((*a - *b).cwiseAbs().array() / a->cwiseAbs().maxCoeff()).maxCoeff(), 1e-5);
}

TEST(NumericalHessian, FailsOnlyAtTheCentre) {
  // White noise with sigma2 = exp(v): sigma2 is finite up to v = 709.78. The centre v = 709.75
  // evaluates, v + h (h = 0.071) gives an infinite sigma2, which is refused, so the entry is NaN,
  // no error is raised, and the inference reports every standard error non-finite.
  SarimaxConfig config;
  const std::vector<double> y{0.1, -0.2, 0.3, 0.05};
  auto H = numerical_hessian(std::vector<double>{709.75}, config, y, nullptr);
  ASSERT_TRUE(H);
  EXPECT_TRUE(std::isnan((*H)(0, 0)));
  auto r = compute_inference(y, config, std::vector<double>{std::exp(709.75)}, 0.05, "hessian", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  // At the centre the error is returned as it is: here the filter's overflow.
  auto centre = numerical_hessian(std::vector<double>{800.0}, config, y, nullptr);
  ASSERT_FALSE(centre);
  EXPECT_EQ(centre.error().kind(), SarimaxError::Kind::DataError);
  auto length = eval_loglike_at_unconstrained(std::vector<double>{0.2, 1.0}, config, y, nullptr);
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().kind(), SarimaxError::Kind::ParamLengthMismatch);
}

TEST(OpgInformation, OuterProductOfTheClosedFormScores) {
  // White noise: s_t = -1/(2 s2) + y_t^2 / (2 s2^2). Under simple differencing a random walk
  // is white noise in the differences, scored over the n - 1 of them.
  const std::vector<double> y = testing::load_series("lake_huron");
  auto expected = [](const std::vector<double>& e, double s2) {
    double sum = 0.0;
    for (double v : e) {
      const double s = -0.5 / s2 + 0.5 * v * v / (s2 * s2);
      sum += s * s;
    }
    return sum;
  };
  SarimaxConfig wn;
  std::vector<double> centred = y;
  for (double& v : centred) v -= 579.0;
  auto I = opg_information(centred, wn, std::vector<double>{2.0}, nullptr);
  ASSERT_TRUE(I);
  EXPECT_NEAR((*I)(0, 0) / expected(centred, 2.0), 1.0, 1e-12);

  SarimaxConfig walk;
  walk.order.d = 1;
  walk.simple_differencing = true;
  std::vector<double> diffs;
  for (std::size_t t = 1; t < y.size(); ++t) diffs.push_back(y[t] - y[t - 1]);
  auto Id = opg_information(y, walk, std::vector<double>{0.5}, nullptr);
  ASSERT_TRUE(Id);
  EXPECT_NEAR((*Id)(0, 0) / expected(diffs, 0.5), 1.0, 1e-12);
}

}  // namespace
}  // namespace pelmora
