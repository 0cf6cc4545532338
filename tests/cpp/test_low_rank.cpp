// The rank-one covariance recursion of stationary starts against the full recursion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kalman/kalman.hpp"
#include "kalman/low_rank.hpp"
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

}  // namespace
}  // namespace pelmora
