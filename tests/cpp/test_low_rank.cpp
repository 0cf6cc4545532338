// The low-rank covariance recursion against the full recursion: the rank-one start of stationary
// models, and the handover of differencing models once their diffuse start is absorbed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kalman/kalman.hpp"
#include "kalman/low_rank.hpp"
#include "kalman/sliding_covariance.hpp"
#include "state_space/state_space.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

struct Case {
  std::string name;
  SarimaxOrder order;
  Trend trend;
  SarimaxParams params;
  std::size_t n;
};

SarimaxParams make(std::vector<double> ar, std::vector<double> ma, std::vector<double> sar, std::vector<double> sma,
                   std::vector<double> trend = {}) {
  SarimaxParams p;
  p.ar = std::move(ar);
  p.ma = std::move(ma);
  p.seasonal_ar = std::move(sar);
  p.seasonal_ma = std::move(sma);
  p.trend = std::move(trend);
  p.sigma2 = 1.3;
  return p;
}

std::vector<Case> stationary_cases() {
  return {
      {"seasonal AR(1) s=12", {0, 0, 0, 1, 0, 0, 12}, Trend::None, make({}, {}, {0.6}, {}), 240},
      {"ARMA(1,1)(1,0,1) s=12 const", {1, 0, 1, 1, 0, 1, 12}, Trend::Constant,
       make({0.5}, {0.3}, {0.4}, {-0.5}, {2.0}), 300},
      {"seasonal MA near the unit circle s=12", {0, 0, 1, 0, 0, 1, 12}, Trend::None,
       make({}, {-0.4}, {}, {-0.97}), 3000},
      {"ARMA(2,1)(0,0,1) s=52", {2, 0, 1, 0, 0, 1, 52}, Trend::ConstantLinear,
       make({0.5, -0.2}, {0.3}, {}, {0.6}, {1.0, 0.01}), 520},
      {"AR(5)", {5, 0, 0, 0, 0, 0, 0}, Trend::None, make({0.3, 0.1, -0.1, 0.05, 0.2}, {}, {}, {}), 200},
  };
}

TEST(LowRank, AppliesToStationaryStartsOfEnoughStates) {
  for (const Case& c : stationary_cases()) {
    SarimaxConfig config;
    config.order = c.order;
    config.trend = c.trend;
    const auto ss = StateSpace::build(config, c.params, c.n, nullptr).value();
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    const SparseT Ts = SparseT::from_dense(ss.transition, ss.k_states);
    const SparseZ Zs = SparseZ::from_dense(ss.design, ss.k_states);
    const auto start = low_rank_start(ss, init, Ts, Zs);
    ASSERT_TRUE(start.has_value()) << c.name;
    EXPECT_EQ(start->W.cols(), 1) << c.name;
    // The first change of a stationary start is -K K' / F: check it against one full step.
    const Matrix& P0 = init.initial_cov;
    const Vector PZ = P0 * ss.design;
    const double F = ss.design.dot(PZ);
    const Matrix P1 = ss.transition * (P0 - PZ * PZ.transpose() / F) * ss.transition.transpose() +
                      ss.selection * ss.state_cov * ss.selection.transpose();
    const Matrix change = start->W * start->M * start->W.transpose();
    EXPECT_LE((change - (P1 - P0)).cwiseAbs().maxCoeff(), 1e-10 * P0.cwiseAbs().maxCoeff()) << c.name;
  }
  // Not for differencing states, a diffuse start, or a state too small to gain from it.
  const std::vector<std::pair<SarimaxOrder, bool>> others{
      {{0, 1, 1, 0, 1, 1, 12}, true}, {{1, 0, 1, 1, 0, 0, 12}, false}, {{1, 0, 1, 0, 0, 0, 0}, true}};
  for (const auto& [order, stationary] : others) {
    SarimaxConfig config;
    config.order = order;
    config.enforce_stationarity = stationary;
    const auto ss = StateSpace::build(config, make({0.3}, {0.2}, {0.2}, {0.3}), 100, nullptr).value();
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    EXPECT_FALSE(low_rank_start(ss, init, SparseT::from_dense(ss.transition, ss.k_states),
                                SparseZ::from_dense(ss.design, ss.k_states)));
  }
}

TEST(LowRank, NotWhereTheMovingAveragePolynomialNearlyVanishesOnTheUnitCircle) {
  // Two MA roots near z = 1 (regular and seasonal, as over-differenced data give): errors in the
  // low-rank recursion's gain would be amplified instead of dying out. One near root is fine.
  struct Shape {
    SarimaxOrder order;
    double theta, seasonal_theta;
    bool low_rank;
  };
  const std::vector<Shape> shapes{{{0, 0, 1, 0, 0, 1, 12}, -0.999, -0.99, false},
                                  {{0, 0, 1, 0, 0, 1, 12}, -0.9, -0.6, true},
                                  {{0, 1, 1, 0, 1, 1, 12}, -0.9999, -0.99, false},
                                  {{0, 1, 1, 0, 1, 1, 12}, 0.9, -0.6, true}};
  for (const Shape& shape : shapes) {
    SarimaxConfig config;
    config.order = shape.order;
    const std::size_t n = 400;
    const auto ss = StateSpace::build(config, make({}, {shape.theta}, {}, {shape.seasonal_theta}), n, nullptr).value();
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    const SparseT Ts = SparseT::from_dense(ss.transition, ss.k_states);
    const SparseZ Zs = SparseZ::from_dense(ss.design, ss.k_states);
    if (ss.k_diff == 0) {
      EXPECT_EQ(low_rank_start(ss, init, Ts, Zs).has_value(), shape.low_rank) << shape.theta;
      continue;
    }
    const std::vector<double> y = testing::gaussian_noise(n, 3);
    SnapshotRequest request{{init.n_diffuse}, {}};
    ASSERT_TRUE(kalman_core(y, ss, init, false, false, &request).has_value());
    const auto order = ChainOrder::find(Ts);
    ASSERT_TRUE(order.has_value());
    const SparseT Tc = order->permute(Ts);
    const SparseZ Zc = order->permute(Zs);
    const SlidingCovariance cov(Tc, Zc, *order, ss.selection, ss.state_cov, request.snapshots[0].cov);
    const LowRankSystem sys{Tc, Zc, order->permute(Vector(ss.selection.col(0))), order->position.data(),
                            order->copies_previous.data()};
    // (Where it may apply, the rounding of the diffuse start still decides; only the refusal is sure.)
    if (!shape.low_rank) {
      EXPECT_FALSE(low_rank_handover(ss, sys, cov).has_value()) << shape.theta;
    }
  }
}

TEST(LowRank, LikelihoodEqualsTheFullRecursion) {
  for (const Case& c : stationary_cases()) {
    for (bool concentrate : {false, true}) {
      SarimaxConfig config;
      config.order = c.order;
      config.trend = c.trend;
      config.concentrate_scale = concentrate;
      const std::vector<double> y = testing::gaussian_noise(c.n, 17);
      const auto ss = StateSpace::build(config, c.params, c.n, nullptr).value();
      const KalmanInit init = KalmanInit::from_config_default(ss, config);
      const auto fast = kalman_core(y, ss, init, concentrate, false, nullptr).value();
      for (const auto kind : {KalmanStrategy::Kind::Dense, KalmanStrategy::Kind::Sparse}) {
        const auto full = kalman_core(y, ss, init, concentrate, false, nullptr, kind).value();
        EXPECT_NEAR(fast.loglike, full.loglike, 1e-11 * std::abs(full.loglike)) << c.name;
        EXPECT_NEAR(fast.scale, full.scale, 1e-11 * full.scale) << c.name;
        for (std::size_t t = 0; t < y.size(); ++t) {
          ASSERT_NEAR(fast.residuals[t], full.residuals[t], 1e-9 * (1.0 + std::abs(full.residuals[t])))
              << c.name << " t=" << t;
        }
      }
    }
  }
}

std::vector<Case> differencing_cases() {
  // Weekly and monthly seasonal models with differencing states. Whether the change at the burn
  // is of small numerical rank depends on the rounding the 1e6 diffuse start leaves in P (about
  // 1e6 * eps): in the diffuse block it is of small rank for some parameters and of full rank
  // for others (then the full recursion keeps the run).
  auto with_sigma2 = [](SarimaxParams p, double sigma2) {
    p.sigma2 = sigma2;
    return p;
  };
  return {
      {"(1,0,1)(1,1,1,52)", {1, 0, 1, 1, 1, 1, 52}, Trend::None, make({0.5}, {0.3}, {0.4}, {-0.6}), 520},
      {"(0,1,1)(0,1,1,52)", {0, 1, 1, 0, 1, 1, 52}, Trend::None, with_sigma2(make({}, {-0.4}, {}, {-0.6}), 1.0),
       520},
      {"(0,1,1)(0,1,1,52) other scale", {0, 1, 1, 0, 1, 1, 52}, Trend::None, make({}, {-0.4}, {}, {-0.6}), 520},
      {"(1,1,1)(1,1,1,12) small scale", {1, 1, 1, 1, 1, 1, 12}, Trend::None,
       with_sigma2(make({0.3}, {-0.5}, {0.4}, {-0.6}), 0.0014), 300},
      {"(0,1,1)(0,1,1,12) large scale with drift", {0, 1, 1, 0, 1, 1, 12}, Trend::Constant,
       with_sigma2(make({}, {-0.4}, {}, {-0.95}, {0.3}), 2.5e4), 400},
      {"(2,1,1)(1,1,0,52)", {2, 1, 1, 1, 1, 0, 52}, Trend::None, make({0.3, -0.2}, {0.4}, {-0.5}, {}), 400},
      {"(1,1,0)(1,1,0,52)", {1, 1, 0, 1, 1, 0, 52}, Trend::None, make({0.3}, {}, {0.4}, {}), 400},
  };
}

TEST(LowRankHandover, FactorsTheNextCovarianceChange) {
  // The factor taken from the filter's covariance at the burn against P_{t+1} - P_t from two
  // snapshots of the full recursion.
  int handed_over = 0, declined = 0;
  for (const Case& c : differencing_cases()) {
    SarimaxConfig config;
    config.order = c.order;
    config.trend = c.trend;
    const std::vector<double> y = testing::gaussian_noise(c.n, 5);
    const auto ss = StateSpace::build(config, c.params, c.n, nullptr).value();
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    const std::size_t t = init.n_diffuse;
    SnapshotRequest request{{t, t + 1}, {}};
    ASSERT_TRUE(kalman_core(y, ss, init, false, false, &request).has_value());
    const Matrix& P0 = request.snapshots[0].cov;
    const Matrix change = request.snapshots[1].cov - P0;

    const SparseT Ts = SparseT::from_dense(ss.transition, ss.k_states);
    const SparseZ Zs = SparseZ::from_dense(ss.design, ss.k_states);
    const auto order = ChainOrder::find(Ts);
    ASSERT_TRUE(order.has_value()) << c.name;
    const SparseT Tc = order->permute(Ts);
    const SparseZ Zc = order->permute(Zs);
    const SlidingCovariance cov(Tc, Zc, *order, ss.selection, ss.state_cov, P0);
    const LowRankSystem sys{Tc, Zc, order->permute(Vector(ss.selection.col(0))), order->position.data(),
                            order->copies_previous.data()};
    const auto start = low_rank_handover(ss, sys, cov);
    if (!start) {
      ++declined;
      continue;
    }
    ++handed_over;
    EXPECT_LE(start->W.cols(), 8) << c.name;
    // Back to the original order: row position[i] of the factor is state i.
    Matrix W(start->W.rows(), start->W.cols());
    for (std::size_t i = 0; i < ss.k_states; ++i) W.row(static_cast<Eigen::Index>(i)) = start->W.row(static_cast<Eigen::Index>(order->position[i]));
    const Matrix factored = W * start->M * W.transpose();
    EXPECT_LE((factored - change).cwiseAbs().maxCoeff(), 1e-12 * P0.cwiseAbs().maxCoeff()) << c.name;
    EXPECT_NEAR(start->F, ss.design.dot(P0 * ss.design), 1e-12 * start->F) << c.name;
  }
  // Both outcomes occur in the table (pure AR seasonal models always decline here).
  EXPECT_GE(handed_over, 3);
  EXPECT_GE(declined, 2);
}

TEST(LowRankHandover, LikelihoodAndResidualsEqualTheFullRecursion) {
  for (const Case& c : differencing_cases()) {
    for (bool concentrate : {false, true}) {
      SarimaxConfig config;
      config.order = c.order;
      config.trend = c.trend;
      config.concentrate_scale = concentrate;
      std::vector<double> y = testing::gaussian_noise(c.n, 23);
      const double scale = std::sqrt(c.params.sigma2.value());
      for (std::size_t t = 1; t < y.size(); ++t) y[t] = y[t - 1] + scale * y[t];  // a level that wanders
      const auto ss = StateSpace::build(config, c.params, c.n, nullptr).value();
      const KalmanInit init = KalmanInit::from_config_default(ss, config);
      const auto fast = kalman_core(y, ss, init, concentrate, false, nullptr).value();
      const auto full = kalman_core(y, ss, init, concentrate, false, nullptr, KalmanStrategy::Kind::Sparse).value();
      EXPECT_NEAR(fast.loglike, full.loglike, 1e-12 * std::abs(full.loglike)) << c.name;
      EXPECT_NEAR(fast.scale, full.scale, 1e-11 * full.scale) << c.name;
      ASSERT_EQ(fast.residuals.size(), y.size()) << c.name;
      for (std::size_t t = 0; t < y.size(); ++t) {
        ASSERT_NEAR(fast.residuals[t], full.residuals[t], 1e-9 * (scale + std::abs(full.residuals[t])))
            << c.name << " t=" << t;
      }
    }
  }
}

}  // namespace
}  // namespace pelmora
