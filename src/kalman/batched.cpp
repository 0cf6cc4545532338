/*
 * Runs one Kalman filter over several equally long series that share a state space. The
 * covariance, F_t and gain are computed once per step; only the state vector and residual are kept
 * per series. Until the predicted covariance is seen to converge, each step forms P Z and F,
 * updates every series' state and predicts the shared P. After that, the frozen gain T P Z / F and
 * F_ss are reused. Only residuals, per-step F and nobs are returned; no likelihood is formed.
 */
#include "kalman/batched.hpp"

#include <cmath>
#include <string>

#include "kalman/kalman.hpp"
#include "kalman/strategy.hpp"

namespace pelmora {

Result<BatchedKalmanOutput> kalman_filter_batched(std::span<const std::span<const double>> series,
                                                  const StateSpace& ss, const KalmanInit& init) {
  auto fail = [](std::string message) { return std::unexpected(SarimaxError::data_error(std::move(message))); };
  if (series.empty()) return fail("kalman_filter_batched: observations must contain at least one series");
  const std::size_t n = series[0].size();
  for (std::size_t j = 1; j < series.size(); ++j) {
    if (series[j].size() != n) {
      return fail("kalman_filter_batched: series " + std::to_string(j) + " has length " +
                  std::to_string(series[j].size()) + " but series 0 has length " + std::to_string(n));
    }
  }
  const std::size_t burn = init.n_diffuse;
  // With n > burn, nobs is at least 1.
  if (n <= burn) return fail("Not enough observations: n=" + std::to_string(n) + " <= burn=" + std::to_string(burn));

  const std::size_t k = ss.k_states;
  const Eigen::Index kk = static_cast<Eigen::Index>(k);
  const std::size_t S = series.size();
  const Matrix& T = ss.transition;
  const Vector& Z = ss.design;
  const Matrix RQR = ss.selection * ss.state_cov * ss.selection.transpose();
  const SparseT T_sparse = SparseT::from_dense(T, k);
  const SparseZ Z_sparse = SparseZ::from_dense(Z, k);
  const KalmanStrategy strategy = KalmanStrategy::choose(T_sparse);
  CovariancePredictor predict_cov(T, T_sparse, RQR, strategy);
  // The state intercept is used only when it holds k values for each of the n steps, step by step;
  // any other size is ignored.
  const bool use_state_intercept = ss.state_intercept.size() == n * k;

  std::vector<Vector> a(S, init.initial_state);
  Matrix P = init.initial_cov;
  Vector PZ(kk), gain(kk), a_next(kk);
  SteadyStateWatch watch(kk);
  DenseReference reference(P);
  BatchedKalmanOutput out;
  out.residuals.assign(S, {});
  for (auto& r : out.residuals) r.reserve(n);
  out.innovation_variances.reserve(n);
  bool steady = false;
  double F_ss = 0.0;

  // a <- T a + c_t for one series.
  auto predict_state = [&](Vector& state, std::size_t t) {
    strategy.predict_state(T, T_sparse, state, a_next, ss.state_intercept, t, k, use_state_intercept);
    state.swap(a_next);
  };

  for (std::size_t t = 0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    if (steady) {
      out.innovation_variances.push_back(F_ss);
      for (std::size_t j = 0; j < S; ++j) {
        const double v = series[j][t] - Z.dot(a[j]) - d_t;
        out.residuals[j].push_back(v);
        predict_state(a[j], t);
        // The frozen gain already includes T, so the update comes after the prediction: a_{t+1} =
        // T a_t + c_t + T P Z v / F_ss.
        a[j] += gain * (v / F_ss);
      }
      continue;
    }
    const double F = strategy.compute_pz_and_f(P, Z, Z_sparse, PZ);
    out.innovation_variances.push_back(F);
    // A non-positive or NaN F skips the update for every series; the residual is still recorded
    // and the state is only predicted.
    const bool update = F > 0.0;
    for (std::size_t j = 0; j < S; ++j) {
      const double v = series[j][t] - Z.dot(a[j]) - d_t;
      out.residuals[j].push_back(v);
      if (update) a[j] += PZ * (v / F);
      predict_state(a[j], t);
    }
    // P <- T (P - PZ PZ' / F) T' + RQR', the update skipped for a non-positive F.
    predict_cov.run(P, PZ, update ? 1.0 / F : 0.0);
    if (!update) continue;
    // The convergence test starts kSteadyDelay steps after the burn. P Z and f are recomputed from
    // the predicted P, so the frozen gain and F_ss belong to the next step.
    if (t >= burn + kSteadyDelay) {
      const double f = strategy.compute_pz_and_f(P, Z, Z_sparse, PZ);
      if (watch.converged(PZ, reference) && std::isfinite(f) && f > 0.0) {
        steady = true;
        F_ss = f;
        strategy.apply_transition(T, T_sparse, PZ, gain);
      }
    }
  }
  out.nobs = n - burn;
  return out;
}

}  // namespace pelmora
