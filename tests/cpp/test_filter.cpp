// State-space construction, initial distribution, Lyapunov solvers, the Kalman filter and the
// simple-differencing pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "css/differencing.hpp"
#include "initialization/initialization.hpp"
#include "kalman/kalman.hpp"
#include "pipeline/pipeline.hpp"
#include "state_space/state_space.hpp"

namespace pelmora {
namespace {

// Fills only the order, trend and stationarity flag, with Trend::None and enforced stationarity by
// default, so every other configuration field keeps its default value.
SarimaxConfig make_config(SarimaxOrder order, Trend trend = Trend::None, bool stationary = true) {
  SarimaxConfig c;
  c.order = order;
  c.trend = trend;
  c.enforce_stationarity = stationary;
  return c;
}

// Sets only the non-seasonal AR and MA coefficients, sigma2 and the trend coefficients, so the
// seasonal coefficient vectors stay at their defaults.
SarimaxParams make_params(std::vector<double> ar, std::vector<double> ma, double sigma2,
                          std::vector<double> trend = {}) {
  SarimaxParams p;
  p.ar = std::move(ar);
  p.ma = std::move(ma);
  p.sigma2 = sigma2;
  p.trend = std::move(trend);
  return p;
}

// A fixed seed gives the same draws on every run, so the tolerances below apply to known data;
// scale is the standard deviation of the normal draws.
std::vector<double> gaussian(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, scale);
  std::vector<double> y(n);
  for (double& v : y) v = normal(rng);
  return y;
}

// An ARMA(1,1) needs two states: phi = 0.5 in the first column of the transition, 1 on its
// superdiagonal, and theta = 0.3 in the second row of the selection; sigma2 = 2 sits in the state
// covariance.
TEST(StateSpace, Arma11Layout) {
  auto ss = StateSpace::build(make_config({1, 0, 1, 0, 0, 0, 0}), make_params({0.5}, {0.3}, 2.0), 10,
                              nullptr)
                .value();
  EXPECT_EQ(ss.k_states, 2u);
  EXPECT_EQ(ss.k_diff, 0u);
  Matrix T(2, 2);
  T << 0.5, 1, 0, 0;
  EXPECT_EQ(ss.transition, T);
  EXPECT_EQ(ss.design, Vector::Unit(2, 0));
  EXPECT_EQ(ss.selection(0, 0), 1.0);
  EXPECT_EQ(ss.selection(1, 0), 0.3);
  EXPECT_EQ(ss.state_cov(0, 0), 2.0);
}

// With d = 1, D = 1 and s = 4, the differencing needs 1 + 4 = 5 states, plus one ARMA state even
// when p = q = 0, giving 6 in all.
TEST(StateSpace, RegularAndSeasonalDifferencingStates) {
  auto ss = StateSpace::build(make_config({0, 1, 0, 0, 1, 0, 4}), make_params({}, {}, 1.0), 20, nullptr)
                .value();
  ASSERT_EQ(ss.k_states, 6u);
  EXPECT_EQ(ss.k_diff, 5u);
  Vector Z(6);
  Z << 1, 0, 0, 0, 1, 1;
  EXPECT_EQ(ss.design, Z);
  Matrix T = Matrix::Zero(6, 6);
  T(0, 0) = T(0, 4) = T(0, 5) = 1;  // y_{t-1} level: itself, the seasonal sum and the ARMA link
  T(1, 4) = T(1, 5) = 1;            // first seasonal state
  T(2, 1) = T(3, 2) = T(4, 3) = 1;  // cyclic shift
  EXPECT_EQ(ss.transition, T);
  // Only the five differencing states get the approximate diffuse variance and count toward
  // n_diffuse; the ARMA state is not diffuse.
  const KalmanInit init = KalmanInit::from_config_default(ss, make_config({0, 1, 0, 0, 1, 0, 4}));
  EXPECT_EQ(init.n_diffuse, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(init.initial_cov(i, i), kApproxDiffuseVariance);

  // With simple differencing the differencing states drop out of the state vector, so only the
  // single ARMA state remains.
  SarimaxConfig simple = make_config({0, 1, 0, 0, 1, 0, 4});
  simple.simple_differencing = true;
  auto reduced = StateSpace::build(simple, make_params({}, {}, 1.0), 15, nullptr).value();
  EXPECT_EQ(reduced.k_states, 1u);
}

TEST(StateSpace, ConstructionErrors) {
  // A seasonal D of 2 is refused whether or not simple differencing is on, and both cases give the
  // same message.
  for (bool simple : {false, true}) {
    SarimaxConfig c = make_config({0, 0, 0, 0, 2, 0, 4});
    c.simple_differencing = simple;
    auto r = StateSpace::build(c, make_params({}, {}, 1.0), 20, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "state space construction failed: Seasonal differencing D > 1 is not yet supported");
  }
  // D = 1 with s = 1 is refused because the period is below 2.
  auto s1 = StateSpace::build(make_config({0, 0, 0, 0, 1, 0, 1}), make_params({}, {}, 1.0), 20, nullptr);
  ASSERT_FALSE(s1.has_value());
  EXPECT_EQ(s1.error().message(), "Seasonal differencing D=1 requires seasonal period s >= 2, got s=1");

  // Column 1 is one row short of the 20 observations, so construction fails as a DataError that
  // names the column index.
  const Columns exog{std::vector<double>(20, 1.0), std::vector<double>(19, 1.0)};
  SarimaxConfig c = make_config({1, 0, 0, 0, 0, 0, 0});
  c.n_exog = 2;
  auto bad = StateSpace::build(c, make_params({0.5}, {}, 1.0), 20, &exog);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SarimaxError::Kind::DataError);
  EXPECT_EQ(bad.error().display(), "data error: exog column 1 has 19 rows but y has 20 observations");
}

TEST(StateSpace, InterceptsCarryTrendAndRegression) {
  // The result is laid out time by time with 3 entries per step, and only state 1 gets the trend.
  // With a linear coefficient of 2 that gives 2*t for t = 0..3, that is 0, 2, 4, 6.
  const auto linear = build_state_intercept(4, 3, 1, Trend::Linear, std::vector<double>{2.0});
  EXPECT_EQ(linear, (std::vector<double>{0, 0, 0, 0, 2, 0, 0, 4, 0, 0, 6, 0}));
  // Constant plus linear: 1.0 + 0.5*t gives 1.0, 1.5 and 2.0 for t = 0, 1, 2.
  const auto ct = build_state_intercept(3, 1, 0, Trend::ConstantLinear, std::vector<double>{1.0, 0.5});
  EXPECT_EQ(ct, (std::vector<double>{1.0, 1.5, 2.0}));
  const Columns exog{{1, 2, 3}, {10, 20, 30}};
  // The observation intercept is the exog row times beta: 2*1 - 1*10 = -8, 2*2 - 20 = -16, 2*3 -
  // 30 = -24. An empty beta gives zeros.
  EXPECT_EQ(build_obs_intercept(3, &exog, std::vector<double>{2.0, -1.0}),
            (std::vector<double>{-8, -16, -24}));
  EXPECT_EQ(build_obs_intercept(3, &exog, {}), (std::vector<double>{0, 0, 0}));
}

TEST(Lyapunov, MatchesTheKroneckerSolution) {
  Matrix A(2, 2);
  A << 0.5, 1.0, -0.3, 0.2;
  Matrix B(2, 2);
  B << 1.0, 0.4, 0.4, 0.16;
  // vec(P) = (I - A (x) A)^{-1} vec(B), an independent direct solve.
  Matrix kron(4, 4);
  // Block (i, j) of the 4x4 matrix is A(i,j)*A, which is the Kronecker product. Eigen maps are
  // column-major, so the mapped vector stacks the columns of B, matching that vec convention.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) kron.block(2 * i, 2 * j, 2, 2) = A(i, j) * A;
  const Vector vecB = Eigen::Map<const Vector>(B.data(), 4);
  const Vector vecP = (Matrix::Identity(4, 4) - kron).lu().solve(vecB);
  const Matrix expected = Eigen::Map<const Matrix>(vecP.data(), 2, 2);
  const auto P = solve_lyapunov_general(A, B);
  ASSERT_TRUE(P.has_value());
  EXPECT_LT((*P - expected).norm(), 1e-12);
  // Exact symmetry is required, not just symmetry to within rounding.
  EXPECT_EQ(*P, P->transpose());
}

TEST(Lyapunov, ShiftMatricesOfMovingAverageModels) {
  // A nilpotent shift (the companion of a pure MA model) and a sparse companion with one AR
  // coefficient: both against the direct Kronecker solve.
  for (double phi : {0.0, 0.7}) {
    // With phi = 0 the matrix is a pure shift and is nilpotent. With phi = 0.7 it is a companion
    // matrix with one AR coefficient. The gaps in R give B many zero rows and columns.
    const Eigen::Index r = 6;
    Matrix A = Matrix::Zero(r, r);
    for (Eigen::Index j = 0; j + 1 < r; ++j) A(j, j + 1) = 1.0;
    A(0, 0) = phi;
    Vector R(r);
    R << 1.0, 0.4, 0.0, 0.0, 0.0, -0.3;
    const Matrix B = R * R.transpose();
    Matrix kron(r * r, r * r);
    for (Eigen::Index i = 0; i < r; ++i)
      for (Eigen::Index j = 0; j < r; ++j) kron.block(r * i, r * j, r, r) = A(i, j) * A;
    const Vector vecB = Eigen::Map<const Vector>(B.data(), r * r);
    const Vector vecP = (Matrix::Identity(r * r, r * r) - kron).lu().solve(vecB);
    const Matrix expected = Eigen::Map<const Matrix>(vecP.data(), r, r);
    const auto P = solve_lyapunov_general(A, B);
    ASSERT_TRUE(P.has_value());
    // The error is measured relative to the norm of the solution, because this covariance is not
    // of order one.
    EXPECT_LT((*P - expected).norm(), 1e-12 * expected.norm()) << phi;
  }
}

// The Kronecker solve vec(P) = (I - A (x) A)^{-1} vec(B): independent of both routes.
Matrix kronecker_lyapunov(const Matrix& A, const Matrix& B) {
  const Eigen::Index r = A.rows();
  Matrix kron(r * r, r * r);
  for (Eigen::Index i = 0; i < r; ++i)
    for (Eigen::Index j = 0; j < r; ++j) kron.block(r * i, r * j, r, r) = A(i, j) * A;
  const Vector vecB = Eigen::Map<const Vector>(B.data(), r * r);
  // Full pivoting is used here because the larger seasonal cases give systems of up to 22^2 = 484
  // unknowns.
  const Vector vecP = (Matrix::Identity(r * r, r * r) - kron).fullPivLu().solve(vecB);
  return Eigen::Map<const Matrix>(vecP.data(), r, r);
}

// Ones on the superdiagonal and the coefficients down the first column. phi must have no more than
// r entries, or the writes go past the matrix.
Matrix companion(const std::vector<double>& phi, Eigen::Index r) {
  Matrix A = Matrix::Zero(r, r);
  for (Eigen::Index j = 0; j + 1 < r; ++j) A(j, j + 1) = 1.0;
  for (std::size_t i = 0; i < phi.size(); ++i) A(static_cast<Eigen::Index>(i), 0) = phi[i];
  return A;
}

// The AR coefficients of (1 - a L)(1 - b L^s), expanded.
std::vector<double> seasonal_ar(double a, double b, int s) {
  // Expanding gives 1 - aL - bL^s + abL^(s+1), so phi_1 = a, phi_s = b and phi_(s+1) = -ab, stored
  // at indices 0, s-1 and s. For s = 12 that is a vector of 13 entries with b at index 11 and -ab
  // at index 12.
  std::vector<double> phi(static_cast<std::size_t>(s + 1), 0.0);
  phi[0] = a;
  phi[static_cast<std::size_t>(s - 1)] = b;
  phi[static_cast<std::size_t>(s)] = -a * b;
  return phi;
}

TEST(Lyapunov, CompanionRouteMatchesTheKroneckerSolve) {
  // Seasonal AR polynomials (1 - a L)(1 - b L^s) expanded, dense AR(3), a root near 1, and a
  // general symmetric right-hand side as the score's covariance derivatives have.
  struct Case {
    // r is the companion dimension, and it must be at least phi.size().
    std::vector<double> phi;
    Eigen::Index r;
  };
  const std::vector<Case> cases = {{{0.5, 0.2}, 3},
                                   {{1.2, -0.5, 0.1}, 5},
                                   {seasonal_ar(0.5, 0.4, 12), 14},
                                   {seasonal_ar(-0.3, 0.9, 7), 9},
                                   {{0.999}, 4},
                                   {seasonal_ar(0.2, -0.6, 20), 22}};
  for (const Case& c : cases) {
    const Matrix A = companion(c.phi, c.r);
    Vector R = Vector::Zero(c.r);
    for (Eigen::Index i = 0; i < c.r; ++i) R(i) = 1.0 / (1.0 + static_cast<double>(i));
    Matrix S = Matrix::Zero(c.r, c.r);
    for (Eigen::Index i = 0; i < c.r; ++i)
      for (Eigen::Index j = 0; j < c.r; ++j) S(i, j) = std::sin(1.0 + i + 2.0 * j) + std::sin(1.0 + j + 2.0 * i);
    // Each right-hand side is solved three ways: the companion route, the doubling and the
    // Kronecker solve. The companion result must agree with both to 1e-11 relative to the
    // solution's norm.
    for (const Matrix& B : {Matrix(R * R.transpose()), S}) {
      const auto solver = CompanionLyapunov::from(A);
      ASSERT_TRUE(solver.has_value()) << c.r;
      const auto P = solver->solve(B);
      ASSERT_TRUE(P.has_value()) << c.r;
      const Matrix expected = kronecker_lyapunov(A, B);
      EXPECT_LT((*P - expected).norm(), 1e-11 * expected.norm()) << c.r;
      const auto doubled = lyapunov_doubling(A, B);
      ASSERT_TRUE(doubled.has_value());
      EXPECT_LT((*P - *doubled).norm(), 1e-11 * expected.norm()) << c.r;
    }
  }
}

TEST(Lyapunov, CompanionRouteDeclinesWhatItCannotSolve) {
  // Explosive or unit AR polynomials, other matrices and NaN go to the doubling, which refuses
  // the first two (the filter then starts diffuse).
  EXPECT_FALSE(CompanionLyapunov::from(companion({1.5}, 3)).has_value());
  EXPECT_FALSE(CompanionLyapunov::from(companion({0.5, 0.5}, 3)).has_value());      // unit root
  EXPECT_FALSE(CompanionLyapunov::from(companion({0.0, 0.0, 1.0 - 1e-9}, 3)).has_value());
  EXPECT_FALSE(CompanionLyapunov::from(companion({std::nan(""), 0.1}, 3)).has_value());
  // A nonzero value off the companion pattern, at (2,1), is enough for from() to decline the
  // matrix.
  Matrix A = companion({0.5}, 3);
  A(2, 1) = 0.1;
  EXPECT_FALSE(CompanionLyapunov::from(A).has_value());
  // The general entry point also refuses a unit root, so the filter is left to start diffuse.
  EXPECT_FALSE(solve_lyapunov(companion({0.5, 0.5}, 3), Matrix::Identity(3, 3)).has_value());
  // Stable but beyond the margin: the doubling still solves it.
  const Matrix near_unit = companion({1.0 - 1e-8}, 2);
  const auto P = solve_lyapunov(near_unit, Matrix::Identity(2, 2));
  ASSERT_TRUE(P.has_value());
  // P(1,1) = 1 and P(0,1) = 0, so P(0,0) (1 - phi^2) = 1 + P(1,1).
  EXPECT_NEAR((*P)(0, 0) * (1.0 - (1.0 - 1e-8) * (1.0 - 1e-8)), 2.0, 1e-6);
}

TEST(Lyapunov, NearUnitRootsAreNoLessAccurateThanTheDoubling) {
  // Two AR roots near the unit circle make the first-row system ill-conditioned while its
  // residual stays tiny: the solve must then be as close to the exact covariance as the doubling
  // (a Kronecker solve in extended precision stands in for the exact one).
  using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  // This is the same Kronecker solve done in long double, used as the reference for the errors.
  const auto exact = [](const Matrix& A, const Matrix& B) {
    const Eigen::Index r = A.rows();
    const LongMatrix Al = A.cast<long double>();
    LongMatrix kron(r * r, r * r);
    for (Eigen::Index i = 0; i < r; ++i)
      for (Eigen::Index j = 0; j < r; ++j) kron.block(r * i, r * j, r, r) = Al(i, j) * Al;
    const LongMatrix Bl = B.cast<long double>();
    const LongVector vecP =
        (LongMatrix::Identity(r * r, r * r) - kron).fullPivLu().solve(Eigen::Map<const LongVector>(Bl.data(), r * r));
    return LongMatrix(Eigen::Map<const LongMatrix>(vecP.data(), r, r));
  };
  // Roots of modulus 0.9999 at angle 0.3 give the AR(2) with phi_1 = 2 rho cos(0.3) and phi_2 =
  // -rho^2. The last case in the list, with a = 0.5 and b = 0.4, is a well-conditioned control.
  const double rho = 0.9999;
  const std::vector<std::pair<std::vector<double>, Eigen::Index>> cases = {
      {seasonal_ar(0.999, 0.999, 12), 14},
      {seasonal_ar(-0.999, 0.999, 4), 6},
      {seasonal_ar(0.99, 0.99, 12), 14},
      {{2.0 * rho * std::cos(0.3), -rho * rho}, 3},
      {seasonal_ar(0.5, 0.4, 12), 14},
  };
  for (const auto& [phi, r] : cases) {
    const Matrix A = companion(phi, r);
    // Every case must still be accepted by the companion route, so these near-unit roots lie
    // inside its margin.
    ASSERT_TRUE(CompanionLyapunov::from(A).has_value()) << r;
    Vector R = Vector::Zero(r);
    R(0) = 1.0;
    R(1) = 0.4;
    const Matrix B = R * R.transpose();
    const LongMatrix P = exact(A, B);
    const auto error = [&](const Matrix& X) { return static_cast<double>((X.cast<long double>() - P).norm() / P.norm()); };
    const auto solved = solve_lyapunov(A, B);
    const auto doubled = lyapunov_doubling(A, B);
    ASSERT_TRUE(solved.has_value() && doubled.has_value()) << r;
    // The solve may be up to ten times less accurate than the doubling, with a floor of 1e-12 for
    // cases where the doubling is almost exact.
    EXPECT_LE(error(*solved), std::max(10.0 * error(*doubled), 1e-12)) << "phi[0]=" << phi[0] << " r=" << r;
  }
}

TEST(Lyapunov, ZeroTransitionReturnsBAndDivergenceFails) {
  Matrix B(2, 2);
  B << 2.0, 0.5, 0.5, 1.0;
  // With A = 0 the fixed point P = A P A' + B is just B, so exact equality is required.
  EXPECT_EQ(lyapunov_doubling(Matrix::Zero(2, 2), B).value(), B);
  EXPECT_EQ(lyapunov_doubling(Matrix(0, 0), Matrix(0, 0))->size(), 0);
  // For the scalar case, a = 1.5 and a = 1.0 have no finite fixed point, and a NaN transition
  // fails as well; all three return an empty result.
  EXPECT_FALSE(lyapunov_doubling(Matrix::Constant(1, 1, 1.5), Matrix::Constant(1, 1, 1.0)).has_value());
  EXPECT_FALSE(lyapunov_doubling(Matrix::Constant(1, 1, 1.0), Matrix::Constant(1, 1, 1.0)).has_value());
  EXPECT_FALSE(lyapunov_doubling(Matrix::Constant(1, 1, std::nan("")), Matrix::Constant(1, 1, 1.0))
                   .has_value());
}

TEST(KalmanInit, StationaryArmaBlockStartsAtItsMean) {
  // AR(2) with a constant: a1 = c / (1 - phi1 - phi2) and, in companion form, a2 = phi2 * a1.
  const SarimaxConfig config = make_config({2, 0, 0, 0, 0, 0, 0}, Trend::Constant);
  // The AR(2) mean is c / (1 - phi_1 - phi_2) = 3 / 0.3 = 10, and the second companion state
  // starts at 0.2 * 10 = 2.
  const auto ss = StateSpace::build(config, make_params({0.5, 0.2}, {}, 1.0, {3.0}), 10, nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  ASSERT_TRUE(init.stationary_block.has_value());
  EXPECT_EQ(init.n_diffuse, 0u);
  EXPECT_NEAR(init.initial_state[0], 3.0 / 0.3, 1e-12);
  EXPECT_NEAR(init.initial_state[1], 0.2 * 3.0 / 0.3, 1e-12);
  // Var of a stationary AR(1) state: sigma2 / (1 - phi^2).
  const SarimaxConfig ar1 = make_config({1, 0, 0, 0, 0, 0, 0});
  const auto ss1 = StateSpace::build(ar1, make_params({0.6}, {}, 2.0), 10, nullptr).value();
  // 2 / (1 - 0.6^2) = 2 / 0.64 = 3.125.
  EXPECT_NEAR(KalmanInit::from_config_default(ss1, ar1).initial_cov(0, 0), 2.0 / (1 - 0.36), 1e-12);
}

TEST(KalmanInit, DifferencingStatesAndDiffuseModeStartAtZero) {
  const SarimaxConfig config = make_config({1, 1, 0, 0, 0, 0, 0}, Trend::Constant);
  const auto ss = StateSpace::build(config, make_params({0.5}, {}, 1.0, {3.0}), 10, nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  // The differencing state starts at 0. The AR state starts at its mean 3 / (1 - 0.5) = 6, even
  // though the model is integrated.
  EXPECT_EQ(init.initial_state[0], 0.0);
  EXPECT_NEAR(init.initial_state[1], 6.0, 1e-12);

  // The state space built for the stationary config is reused. Only the initialization changes:
  // every state becomes diffuse with variance 1e6 and a zero mean.
  SarimaxConfig diffuse = config;
  diffuse.enforce_stationarity = false;
  const KalmanInit d = KalmanInit::from_config_default(ss, diffuse);
  EXPECT_TRUE(d.initial_state.isZero(0.0));
  EXPECT_EQ(d.initial_cov, Matrix::Identity(2, 2) * 1e6);
  EXPECT_EQ(d.n_diffuse, 2u);
  EXPECT_FALSE(d.stationary_block.has_value());
}

TEST(KalmanInit, NonStationaryArFallsBackToApproximateDiffuse) {
  const SarimaxConfig config = make_config({1, 0, 0, 0, 0, 0, 0}, Trend::Constant);
  // phi = 1.2 is explosive, so no stationary covariance exists. The single state becomes diffuse
  // and starts at 0, even with a constant.
  const auto ss = StateSpace::build(config, make_params({1.2}, {}, 1.0, {3.0}), 10, nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  EXPECT_FALSE(init.stationary_block.has_value());
  EXPECT_EQ(init.n_diffuse, 1u);
  EXPECT_EQ(init.initial_state[0], 0.0);
}

TEST(KalmanInit, SingularCovarianceGetsTheFirstJitterStep) {
  // MA(1) with theta = 0: the second state never moves, so its stationary variance is 0 and the
  // covariance is singular; one jitter of 1e-12 * max(1, max |P_ii|) makes it factorise.
  const SarimaxConfig config = make_config({0, 0, 1, 0, 0, 0, 0});
  // theta = 0 puts a zero in the selection, and the second row of the transition is zero, so the
  // second state's stationary variance is exactly 0.
  const auto ss = StateSpace::build(config, make_params({}, {0.0}, 4.0), 10, nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  ASSERT_TRUE(init.stationary_block.has_value());
  // The jitter is 1e-12 * max(1, 4) = 4e-12, added to both diagonal entries. That is why the first
  // entry is 4 + 4e-12 rather than 4.
  EXPECT_EQ(init.initial_cov(1, 1), 4e-12);
  EXPECT_EQ(init.initial_cov(0, 0), 4.0 + 4e-12);
}

// A plain Kalman filter written from the textbook recursions, without the steady-state switch.
double reference_loglike(const std::vector<double>& y, const StateSpace& ss, const KalmanInit& init) {
  // a and P are the predicted moments. The update folds into the prediction as T(a + K v). No
  // intercepts are added, so this reference fits only models without trend or exog.
  Vector a = init.initial_state;
  Matrix P = init.initial_cov;
  const Matrix RQR = ss.selection * ss.state_cov * ss.selection.transpose();
  double ll = 0.0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    const double v = y[t] - ss.design.dot(a);
    const double F = ss.design.dot(P * ss.design);
    const Vector K = P * ss.design / F;
    a = ss.transition * (a + K * v);
    P = ss.transition * (P - K * ss.design.transpose() * P) * ss.transition.transpose() + RQR;
    // Only steps after the first n_diffuse add to the log-likelihood, which matches the burn-in
    // that the filter applies.
    if (t >= init.n_diffuse) ll += -0.5 * (kLog2Pi + std::log(F) + v * v / F);
  }
  return ll;
}

TEST(KalmanCore, SteadyStateSwitchKeepsTheExactLikelihood) {
  const SarimaxConfig config = make_config({2, 0, 1, 0, 0, 0, 0});
  // 3000 observations let the covariance settle, so the steady-state switch in kalman_core takes
  // part in the comparison.
  const std::vector<double> y = gaussian(3000, 11);
  const auto ss = StateSpace::build(config, make_params({0.5, -0.3}, {0.4}, 1.3), y.size(), nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  const auto out = kalman_core(y, ss, init, false, true, nullptr).value();
  EXPECT_NEAR(out.loglike, reference_loglike(y, ss, init), 1e-9 * std::abs(out.loglike));
  EXPECT_EQ(out.residuals.size(), y.size());
  EXPECT_EQ(out.innovation_variances.size(), y.size());
  EXPECT_EQ(out.nobs, y.size());
}

TEST(KalmanCore, NotEnoughObservations) {
  const SarimaxConfig config = make_config({0, 0, 0, 0, 0, 0, 0}, Trend::None, false);
  const auto ss = StateSpace::build(config, make_params({}, {}, 1.0), 1, nullptr).value();
  const std::vector<double> one{1.0};
  // With n_diffuse = 1 as the burn, the filter needs more than one observation; n = burn is
  // refused even when n is 0.
  auto r = kalman_core(one, ss, KalmanInit::approximate_diffuse(1), false, false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "data error: Not enough observations: n=1 <= burn=1");
  auto empty = kalman_core({}, ss, KalmanInit::approximate_diffuse(0), false, false, nullptr);
  EXPECT_EQ(empty.error().display(), "data error: Not enough observations: n=0 <= burn=0");
  // n = burn + 1 uses exactly one observation.
  const std::vector<double> two{1.0, 2.0};
  // n = burn + 1 = 2, so exactly one observation counts.
  EXPECT_EQ(kalman_core(two, ss, KalmanInit::approximate_diffuse(1), false, false, nullptr)->nobs, 1u);
}

TEST(KalmanCore, ZeroVarianceStepsCountWithTheSubstituteVariance) {
  // sigma2 = 0 and a known zero start: every F_t is exactly 0, so each observation contributes
  // ln(1e10) and y^2 / 1e10 and the state never updates.
  const SarimaxConfig config = make_config({0, 0, 0, 0, 0, 0, 0});
  const std::vector<double> y{1.0, -2.0, 3.0};
  const auto ss = StateSpace::build(config, make_params({}, {}, 0.0), y.size(), nullptr).value();
  KalmanInit init;
  init.initial_state = Vector::Zero(1);
  init.initial_cov = Matrix::Zero(1, 1);
  init.n_diffuse = 0;
  const auto out = kalman_core(y, ss, init, false, true, nullptr).value();
  // Each of the 3 steps adds -0.5 ln(2 pi), -0.5 ln(1e10) and -0.5 y^2/1e10. The squares sum to 1
  // + 4 + 9 = 14.
  const double expected = -0.5 * 3 * kLog2Pi - 0.5 * 3 * std::log(1e10) - 0.5 * (1 + 4 + 9) / 1e10;
  EXPECT_DOUBLE_EQ(out.loglike, expected);
  // The reported variances stay at the true 0; the substitute 1e10 is used only in the likelihood.
  // The state stays at 0, so each residual equals y.
  EXPECT_EQ(out.innovation_variances, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(out.residuals, y);
}

TEST(KalmanCore, ConcentratedScaleIsTheMeanScaledSquare) {
  const SarimaxConfig config = make_config({0, 0, 0, 0, 0, 0, 0});
  const std::vector<double> y = gaussian(30, 3, 2.0);
  const auto ss = StateSpace::build(config, make_params({}, {}, 1.0), y.size(), nullptr).value();
  // The first flag requests the concentrated scale. With white noise and sigma2 = 1, each F_t is 1
  // and each residual is y_t, so the scale is the mean of y^2.
  const auto out = kalman_core(y, ss, KalmanInit::from_config_default(ss, config), true, false, nullptr).value();
  double mean_sq = 0.0;
  for (double v : y) mean_sq += v * v / y.size();
  EXPECT_NEAR(out.scale, mean_sq, 1e-13 * mean_sq);
}

TEST(KalmanCore, OverflowingObservationIsADataError) {
  const SarimaxConfig config = make_config({0, 0, 0, 0, 0, 0, 0});
  // 1e200 squared overflows to infinity in the likelihood term, and the filter reports this as an
  // error instead of returning Inf.
  const std::vector<double> y{1.0, 1e200, 2.0};
  const auto ss = StateSpace::build(config, make_params({}, {}, 1.0), y.size(), nullptr).value();
  auto r = kalman_core(y, ss, KalmanInit::from_config_default(ss, config), false, false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
}

TEST(KalmanCore, SnapshotsRecordThePredictedDistribution) {
  const SarimaxConfig config = make_config({1, 0, 1, 0, 0, 0, 0}, Trend::Constant);
  const std::vector<double> y = gaussian(40, 5);
  const auto ss = StateSpace::build(config, make_params({0.5}, {0.2}, 1.0, {0.1}), y.size(), nullptr).value();
  const KalmanInit init = KalmanInit::from_config_default(ss, config);
  // The origins include 0, a repeated 3, and n = 40 itself.
  const std::vector<std::size_t> origins{0, 3, 3, 40};
  const auto [out, snaps] = kalman_filter_with_snapshots(y, ss, init, false, origins).value();
  ASSERT_EQ(snaps.size(), 4u);
  // Origin 0 is the initial distribution, before any observation.
  EXPECT_EQ(snaps[0].state, init.initial_state);
  EXPECT_EQ(snaps[0].cov, init.initial_cov);
  EXPECT_EQ(snaps[1].state, snaps[2].state);
  EXPECT_EQ(snaps[1].origin, 3u);
  // Origin n matches the predicted moments left after the last observation.
  EXPECT_EQ(snaps[3].state, out.predicted_state);
  EXPECT_EQ(snaps[3].cov, out.predicted_cov);

  // Origins must be ascending and no greater than n. {5, 3} breaks the ordering and {41} is past
  // n; both are InvalidInput errors that list the origins given.
  for (const std::vector<std::size_t>& bad : {std::vector<std::size_t>{5, 3}, std::vector<std::size_t>{41}}) {
    auto r = kalman_filter_with_snapshots(y, ss, init, false, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SarimaxError::Kind::InvalidInput);
    const std::string list = bad.size() == 2 ? "[5, 3]" : "[41]";
    EXPECT_EQ(r.error().message(), "snapshot origins must be sorted ascending and <= n=40, got " + list);
  }
}

TEST(SimpleDifferencing, SeasonalThenRegular) {
  SarimaxConfig c = make_config({0, 1, 0, 0, 1, 0, 4});
  std::vector<double> y(12);
  // (1 - L^4) t^2 = 8t - 16, and one more regular difference leaves 8. The output has 12 - 4 - 1 =
  // 7 values.
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = static_cast<double>(t * t);
  // (1 - L)(1 - L^4) t^2 = 8 for every t.
  EXPECT_EQ(apply_differencing(y, c), std::vector<double>(7, 8.0));
  // A period as long as the series stops the seasonal step; the regular step still runs.
  EXPECT_EQ(apply_differencing(std::vector<double>{1, 4, 9}, make_config({0, 1, 0, 0, 1, 0, 3})),
            (std::vector<double>{3, 5}));

  c.simple_differencing = true;
  const Columns exog{std::vector<double>(10, 1.0)};
  // The exog column is trimmed by the same 5 values as y, from 10 to 5 rows, against the 7 left in
  // y, so prepare_endog refuses the pair.
  auto r = prepare_endog(y, c, &exog);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "invalid input: exog column 0 has 5 rows after simple_differencing, but y has 7 observations");
}

}  // namespace
}  // namespace pelmora
