/*
 * Computes the univariate Kalman filter's residuals and exact Gaussian log-likelihood through one
 * of three routes. With no per-step results, snapshots or forced strategy, kalman_core first tries
 * the low-rank recursion. If that does not apply, a sparse transition with a chain order runs
 * filter_loop on a SlidingCovariance in permuted order, and may hand the rest of the run back to
 * the low-rank recursion at the burn. Every other case runs filter_loop on a dense
 * MatrixCovariance. Each route sums ln F_t and v_t^2 / F_t after the burn, and loglike_from_sums
 * turns those sums into the likelihood and scale.
 */
#include "kalman/kalman.hpp"

#include <cmath>
#include <string>
#include <type_traits>

#include "kalman/low_rank.hpp"
#include "kalman/sliding_covariance.hpp"
#include "kalman/strategy.hpp"

namespace pelmora {

namespace {

// Keeps the log of the concentrated variance finite when every residual is zero.
constexpr double kScaleFloor = 1e-300;
// The low-rank handover pays from this many states on, with this many steps left after it.
constexpr std::size_t kHandoverStates = 24;
constexpr std::size_t kHandoverRemaining = 160;


// Formats origins for the error message, e.g. {3, 1} becomes "[3, 1]".
std::string origin_list(std::span<const std::size_t> origins) {
  std::string out = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(origins[i]);
  }
  return out + "]";
}

}  // namespace

namespace {

// The covariance as a dense matrix, predicted by CovariancePredictor (dense transitions, and
// sparse ones without a chain order).
class MatrixCovariance {
 public:
  MatrixCovariance(const Matrix& T, const SparseT& Ts, const Vector& Z, const Matrix& RQR, const Matrix& P0,
                   KalmanStrategy strategy)
      : P_(P0), T_(T), Ts_(Ts), Z_(Z), strategy_(strategy), predictor_(T, Ts, RQR, strategy), reference_(P_) {}

  double pz_and_f(const SparseZ& Zs, Vector& PZ) const { return strategy_.compute_pz_and_f(P_, Z_, Zs, PZ); }
  void predict(const Vector& PZ, double s) { predictor_.run(P_, PZ, s); }
  // Subtracts s PZ PZ' from the whole k x k matrix; called only when per-step results are kept.
  void downdate(const Vector& PZ, double s) {
    const Eigen::Index k = P_.rows();
    for (Eigen::Index j = 0; j < k; ++j) {
      for (Eigen::Index i = 0; i < k; ++i) P_(i, j) -= (PZ[i] * PZ[j]) * s;
    }
  }
  void apply_transition(const Vector& x, Vector& out) const { strategy_.apply_transition(T_, Ts_, x, out); }
  // The order argument is ignored, since this covariance is never permuted.
  void copy_to(Matrix& out, const ChainOrder* /* never set: this path keeps the original order */) const {
    out = P_;
  }
  double exchange() { return reference_.exchange(); }

 private:
  Matrix P_;
  const Matrix& T_;
  const SparseT& Ts_;
  const Vector& Z_;
  KalmanStrategy strategy_;
  CovariancePredictor predictor_;
  DenseReference reference_;
};

// The system as the filter runs it: in the original state order, or permuted into a chain
// order (then every vector and matrix below is in that order, and results are restored).
struct FilterFrame {
  SparseT Ts;
  SparseZ Zs;
  Vector a0;
  const ChainOrder* order = nullptr;

  // With a chain order, the vector is mapped back to the original state order; otherwise it is
  // copied.
  void export_state(const Vector& a, Vector& out) const {
    if (order != nullptr) {
      order->restore(a, out);
    } else {
      out = a;
    }
  }
};

// A step at which the hot path offers the rest of the run to the low-rank recursion, with the
// system in the original state order.
struct Handover {
  std::size_t at;
  LowRankSystem system;
};

// Cov supplies pz_and_f, predict, downdate, apply_transition and copy_to, all in the frame's
// order. The SlidingCovariance instantiation alone may hand over to the low-rank recursion.
template <class Cov>
Result<KalmanFilterOutput> filter_loop(std::span<const double> y, const StateSpace& ss, const FilterFrame& frame,
                                       Cov& cov, std::size_t burn, bool concentrate_scale, bool keep_steps,
                                       SnapshotRequest* snapshots, const Handover* handover = nullptr) {
  const std::size_t n = y.size();
  const std::size_t k = ss.k_states;
  const Eigen::Index kk = static_cast<Eigen::Index>(k);
  const SparseZ& Z_sparse = frame.Zs;
  // position[i] is where original state i sits in the chain order; it places intercept entries,
  // which arrive in original order.
  const std::size_t* position = frame.order != nullptr ? frame.order->position.data() : nullptr;

  // Work space, sized once for the call.
  Vector a = frame.a0;
  Vector PZ(kk), a_next(kk), gain(kk), PZ_ss(kk);
  SteadyStateWatch watch(kk);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;

  KalmanFilterOutput out;
  out.residuals.reserve(n);
  if (keep_steps) out.innovation_variances.reserve(n);
  if (keep_steps) {
    out.filtered_state = Vector::Zero(kk);
    out.filtered_cov = Matrix::Zero(kk, kk);
  }
  if (snapshots != nullptr) snapshots->snapshots.reserve(snapshots->origins.size());
  std::size_t cursor = 0;
  auto record = [&](std::size_t t) {
    if (snapshots == nullptr) return;
    // Each call runs before observation t is used, so a snapshot at origin t is the prediction
    // from y[0..t). A repeated origin yields one snapshot per repeat. Unsorted origins leave the
    // cursor stuck: with {3, 1}, origin 1 is never met.
    while (cursor < snapshots->origins.size() && snapshots->origins[cursor] == t) {
      StateSnapshot snap;
      snap.origin = t;
      frame.export_state(a, snap.state);
      cov.copy_to(snap.cov, frame.order);
      snapshots->snapshots.push_back(std::move(snap));
      ++cursor;
    }
  };

  double sum_log_f = 0.0;
  double sum_v2_f = 0.0;
  const double log_substitute = std::log(kNonPositiveVarianceSubstitute);
  bool steady = false;
  bool pz_ready = false;
  double f_from_pz = 0.0;
  double F_ss = 0.0, log_F_ss = 0.0;

  // a <- T a + c_t
  auto predict_state = [&](std::size_t t) {
    cov.apply_transition(a, a_next);
    if (use_state_intercept) {
      const double* c = ss.state_intercept.data() + t * k;
      for (std::size_t i = 0; i < k; ++i) a_next[static_cast<Eigen::Index>(position ? position[i] : i)] += c[i];
    }
    a.swap(a_next);
  };

  for (std::size_t t = 0; t < n; ++t) {
    if constexpr (std::is_same_v<Cov, SlidingCovariance>) {
      // The handover is tried once, at t == burn, and only while the gain is not yet frozen.
      if (handover != nullptr && t == handover->at && !steady) {
        if (auto done = continue_low_rank(y, ss, handover->system, t, burn, a, cov, sum_log_f, sum_v2_f,
                                          concentrate_scale, out)) {
          return std::move(*done);
        }
        // A failed low-rank run may already have appended residuals from t on; they are dropped.
        // a, the sums and cov were passed unchanged, so the full recursion resumes at step t.
        out.residuals.resize(t);
      }
    }
    record(t);
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    double za = 0.0;
    for (const auto& e : Z_sparse.entries) za += e.value * a[static_cast<Eigen::Index>(e.index)];
    const double v = y[t] - za - d_t;
    out.residuals.push_back(v);

    if (steady) {
      if (keep_steps) {
        out.innovation_variances.push_back(F_ss);
        // Filtered state a_{t|t} = a + P Z v / F_ss, formed in a_next before the prediction reuses
        // it.
        a_next = a + PZ_ss * (v / F_ss);  // a_next is free until the prediction below
        frame.export_state(a_next, out.filtered_state);
      }
      predict_state(t);
      a += gain * (v / F_ss);
      if (t >= burn) {
        sum_log_f += log_F_ss;
        sum_v2_f += v * v / F_ss;
      }
      continue;
    }

    // The steady-state check of the previous step already formed P Z for this P.
    const double F = pz_ready ? f_from_pz : cov.pz_and_f(Z_sparse, PZ);
    pz_ready = false;
    if (keep_steps) out.innovation_variances.push_back(F);

    // The negated test also catches NaN. Such a step counts with variance 1e10 and no update; P is
    // predicted without the downdate.
    if (!(F > 0.0)) {
      if (keep_steps) {
        frame.export_state(a, out.filtered_state);
        cov.copy_to(out.filtered_cov, frame.order);
      }
      predict_state(t);
      cov.predict(PZ, 0.0);
      if (t >= burn) {
        sum_log_f += log_substitute;
        sum_v2_f += v * v / kNonPositiveVarianceSubstitute;
      }
      continue;
    }

    const double inv_F = 1.0 / F;
    a += PZ * (v * inv_F);
    if (keep_steps) {
      // With per-step results, P becomes P_{t|t} here, so the prediction below must not subtract
      // the update again.
      cov.downdate(PZ, inv_F);
      frame.export_state(a, out.filtered_state);
      cov.copy_to(out.filtered_cov, frame.order);
    }
    predict_state(t);
    // Otherwise the measurement update is folded into the covariance prediction.
    cov.predict(PZ, keep_steps ? 0.0 : inv_F);

    if (t >= burn) {
      sum_log_f += std::log(F);
      sum_v2_f += v * v * inv_F;
    }

    // The convergence check waits kSteadyDelay steps past the burn. Its P Z is kept in PZ for the
    // next step. Once it converges, the gain T P Z is frozen and later steps skip every covariance
    // product.
    if (t >= burn + kSteadyDelay) {
      Vector& PZ_new = PZ;  // P Z of the predicted P; the next step starts from it
      f_from_pz = cov.pz_and_f(Z_sparse, PZ_new);
      pz_ready = true;
      if (watch.converged(PZ_new, cov) && std::isfinite(f_from_pz) && f_from_pz > 0.0) {
        steady = true;
        F_ss = f_from_pz;
        log_F_ss = std::log(F_ss);
        PZ_ss = PZ_new;
        cov.apply_transition(PZ_new, gain);
      }
    }
  }

  // Origins equal to n are recorded after the last observation. Any origin still pending means the
  // origins were unsorted or above n.
  record(n);
  if (snapshots != nullptr && cursor != snapshots->origins.size()) {
    return std::unexpected(SarimaxError::invalid_input(
        "snapshot origins must be sorted ascending and <= n=" + std::to_string(n) + ", got " +
        origin_list(snapshots->origins)));
  }

  // n > burn was checked by kalman_core, so N is at least 1.
  auto sums = loglike_from_sums(sum_log_f, sum_v2_f, n - burn, concentrate_scale, ss.state_cov(0, 0));
  if (!sums) return std::unexpected(std::move(sums.error()));
  if (keep_steps) {
    frame.export_state(a, out.predicted_state);
    cov.copy_to(out.predicted_cov, frame.order);
  }
  out.loglike = sums->first;
  out.scale = sums->second;
  out.nobs = n - burn;
  return out;
}

}  // namespace

// Both forms drop constants only through the variance. Concentrated example: N=100, S_F=0, S_v=200
// gives sigma2=2 and loglike = -91.894 - 34.657 - 50 = -176.55.
Result<std::pair<double, double>> loglike_from_sums(double sum_log_f, double sum_v2_f, std::size_t nobs,
                                                    bool concentrate_scale, double q) {
  if (!std::isfinite(sum_log_f) || !std::isfinite(sum_v2_f)) {
    return std::unexpected(SarimaxError::data_error(
        "non-finite Kalman statistics encountered (possible NaN/Inf in inputs)"));
  }
  const double N = static_cast<double>(nobs);
  double loglike = 0.0;
  double scale = 0.0;
  if (concentrate_scale) {
    // This is the maximum-likelihood scale given the residuals; below 1e-300, its log is taken at
    // the floor.
    const double sigma2 = sum_v2_f / N;
    loglike = -0.5 * sum_log_f - 0.5 * N * kLog2Pi - 0.5 * N * std::log(std::max(sigma2, kScaleFloor)) -
              0.5 * N;
    scale = sigma2;
  } else {
    loglike = -0.5 * N * kLog2Pi - 0.5 * sum_log_f - 0.5 * sum_v2_f;
    // When not concentrated, the reported scale is the state-noise variance itself.
    scale = q;
  }
  if (!std::isfinite(loglike) || !std::isfinite(scale)) {
    return std::unexpected(SarimaxError::data_error("non-finite loglike/scale produced by Kalman filter"));
  }
  return std::make_pair(loglike, scale);
}

Result<KalmanFilterOutput> kalman_core(std::span<const double> y, const StateSpace& ss,
                                       const KalmanInit& init, bool concentrate_scale,
                                       bool keep_steps, SnapshotRequest* snapshots,
                                       std::optional<KalmanStrategy::Kind> force) {
  const std::size_t n = y.size();
  const std::size_t k = ss.k_states;
  const std::size_t burn = init.n_diffuse;
  if (n <= burn) {
    return std::unexpected(SarimaxError::data_error(
        "Not enough observations: n=" + std::to_string(n) + " <= burn=" + std::to_string(burn)));
  }
  SparseT T_sparse = SparseT::from_dense(ss.transition, k);
  SparseZ Z_sparse = SparseZ::from_dense(ss.design, k);
  // The hot path (no per-step results): the low-rank recursion where the model's first
  // covariance change is known in closed form and of small rank.
  if (!keep_steps && snapshots == nullptr && !force) {
    if (auto low = kalman_low_rank(y, ss, init, concentrate_scale, T_sparse, Z_sparse)) return std::move(*low);
  }
  // A forced kind replaces the choice that KalmanStrategy::choose would make from the sparsity of
  // T.
  const KalmanStrategy strategy = force ? KalmanStrategy{*force} : KalmanStrategy::choose(T_sparse);

  if (strategy.kind == KalmanStrategy::Kind::Sparse) {
    // Without a chain order, a sparse strategy still takes the dense-covariance path below.
    if (const auto order = ChainOrder::find(T_sparse)) {
      FilterFrame frame{order->permute(T_sparse), order->permute(Z_sparse), order->permute(init.initial_state),
                        &*order};
      SlidingCovariance cov(frame.Ts, frame.Zs, *order, ss.selection, ss.state_cov, init.initial_cov);
      // Differencing states: once their diffuse start is absorbed, the covariance changes by a
      // term of small rank, and the rest of a long run goes through the low-rank recursion.
      const std::size_t at = burn;
      const Handover handover{at, {frame.Ts, frame.Zs, order->permute(Vector(ss.selection.col(0))),
                                   order->position.data(), order->copies_previous.data()}};
      // The handover is offered only on the hot path, with at least 24 states and 160 steps from
      // the burn on. For example, k=30 and burn=13 need n >= 173.
      const bool offer = !keep_steps && snapshots == nullptr && !force && k >= kHandoverStates &&
                         n >= at + kHandoverRemaining;
      return filter_loop(y, ss, frame, cov, burn, concentrate_scale, keep_steps, snapshots,
                         offer ? &handover : nullptr);
    }
  }
  // RQR' is formed once per call.
  const Matrix RQR = (ss.selection * ss.state_cov).lazyProduct(ss.selection.transpose());
  FilterFrame frame{std::move(T_sparse), std::move(Z_sparse), init.initial_state, nullptr};
  MatrixCovariance cov(ss.transition, frame.Ts, ss.design, RQR, init.initial_cov, strategy);
  return filter_loop(y, ss, frame, cov, burn, concentrate_scale, keep_steps, snapshots);
}

Result<KalmanOutput> kalman_loglike(std::span<const double> y, const StateSpace& ss,
                                    const KalmanInit& init, bool concentrate_scale) {
  // Runs the hot path: no per-step results, no snapshots, strategy chosen automatically.
  auto filtered = kalman_core(y, ss, init, concentrate_scale, false, nullptr);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  return KalmanOutput{std::move(filtered->residuals), filtered->loglike, filtered->scale,
                      filtered->nobs};
}

Result<std::pair<KalmanFilterOutput, std::vector<StateSnapshot>>> kalman_filter_with_snapshots(
    std::span<const double> y, const StateSpace& ss, const KalmanInit& init, bool concentrate_scale,
    std::span<const std::size_t> origins) {
  // The origins are copied into a request that kalman_core fills in place. Its snapshots are moved
  // out beside the filter output, which keeps per-step results.
  SnapshotRequest request{std::vector<std::size_t>(origins.begin(), origins.end()), {}};
  auto filtered = kalman_core(y, ss, init, concentrate_scale, true, &request);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  return std::make_pair(std::move(*filtered), std::move(request.snapshots));
}

}  // namespace pelmora
