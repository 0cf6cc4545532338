#include "kalman/low_rank.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "kalman/steady.hpp"

namespace pelmora {

namespace {

using Index = Eigen::Index;

// The ARMA block's initial covariance must solve P_s = A P_s A' + RQR' for the closed form to
// hold; the doubling meets it to about 1e-14, a jittered covariance misses it by far more.
constexpr double kStationaryResidual = 1e-11;
// The low-rank recursion pays when its rank is small next to the number of states.
constexpr std::size_t kRankShare = 4;

// The relative change of P for the steady-state test, from its factor: ||W M W'||_F through the
// r x r Gram matrix G = W'W, against F / ||Z||^2, which never exceeds ||P||_F. The test is then
// at least as strict as one on the whole covariance.
class FactorChange {
 public:
  FactorChange(const Matrix& W, const Matrix& M, const double& F, double z_norm2)
      : W_(W), M_(M), F_(F), z_norm2_(z_norm2), G_(W.cols(), W.cols()), MG_(W.cols(), W.cols()) {}

  double exchange() {
    G_.noalias() = W_.transpose().lazyProduct(W_);
    MG_.noalias() = M_.lazyProduct(G_);
    double trace = 0.0;
    for (Index i = 0; i < MG_.rows(); ++i)
      for (Index j = 0; j < MG_.cols(); ++j) trace += MG_(i, j) * MG_(j, i);
    const double lower = F_ / z_norm2_;
    return std::sqrt(std::max(trace, 0.0)) / std::max(lower, kSteadyNormFloor);
  }

 private:
  const Matrix& W_;
  const Matrix& M_;
  const double& F_;
  double z_norm2_;
  Matrix G_, MG_;
};

}  // namespace

void sparse_times(const SparseT& Ts, const Matrix& X, Matrix& out) {
  out.setZero();
  for (Index c = 0; c < X.cols(); ++c) {
    const double* x = X.data() + c * X.rows();
    double* o = out.data() + c * out.rows();
    for (const auto& e : Ts.entries) o[e.row] += e.value * x[e.col];
  }
}

std::optional<LowRankStart> low_rank_start(const StateSpace& ss, const KalmanInit& init, const SparseT& Ts,
                                           const SparseZ& Zs) {
  const std::size_t k = ss.k_states, kd = ss.k_diff;
  if (!init.stationary_block || init.n_diffuse != kd) return std::nullopt;
  if (init.stationary_block->first != kd || init.stationary_block->second + kd != k || kd >= k) return std::nullopt;
  const std::size_t rr = k - kd;
  const Index KD = static_cast<Index>(kd), RR = static_cast<Index>(rr);

  // The standard form: ARMA rows read only ARMA states, differencing rows reach the ARMA block
  // through its first state alone, Z reads the first ARMA state with weight 1, R is zero on the
  // differencing states, and those start at kappa I, uncorrelated with the rest.
  Vector L = Vector::Zero(KD);
  for (const auto& e : Ts.entries) {
    if (e.row >= kd && e.col < kd) return std::nullopt;
    if (e.row < kd && e.col >= kd) {
      if (e.col != kd) return std::nullopt;
      L[static_cast<Index>(e.row)] = e.value;
    }
  }
  bool reads_first = false;
  for (const auto& e : Zs.entries) {
    if (e.index < kd) continue;
    if (e.index != kd || e.value != 1.0) return std::nullopt;
    reads_first = true;
  }
  if (!reads_first) return std::nullopt;
  if (!ss.selection.topRows(KD).isZero(0.0)) return std::nullopt;
  const Matrix& P0 = init.initial_cov;
  for (Index j = 0; j < KD; ++j) {
    for (Index i = 0; i < static_cast<Index>(k); ++i) {
      if (P0(i, j) != (i == j ? kApproxDiffuseVariance : 0.0)) return std::nullopt;
    }
  }

  // T_d T_d' - I on the differencing states, through the rows that share each column.
  std::map<std::pair<std::size_t, std::size_t>, double> E0;
  {
    std::vector<std::vector<std::pair<std::size_t, double>>> by_col(kd);
    for (const auto& e : Ts.entries) {
      if (e.row < kd && e.col < kd) by_col[e.col].push_back({e.row, e.value});
    }
    for (const auto& rows : by_col) {
      for (const auto& [i, vi] : rows)
        for (const auto& [j, vj] : rows) E0[{i, j}] += vi * vj;
    }
    for (std::size_t i = 0; i < kd; ++i) E0[{i, i}] -= 1.0;
  }
  LowRankStart s;
  std::vector<std::uint8_t> in_J(kd, 0);
  for (const auto& [ij, v] : E0) {
    if (v != 0.0) in_J[ij.first] = 1;
  }
  for (std::size_t i = 0; i < kd; ++i) {
    if (L[static_cast<Index>(i)] != 0.0) in_J[i] = 1;
    if (in_J[i]) s.J.push_back(i);
  }
  const std::size_t r = s.J.empty() ? 1 : s.J.size() + 2;
  if (kRankShare * r > k) return std::nullopt;
  // With differencing states the factor carries the diffuse variance (1e6) in M while the
  // change it stands for falls to the scale of sigma2 after the burn: the cancellation costs
  // about 6 digits, and unlike the full recursion, which contracts its rounding errors away,
  // the factor keeps them (1e-5 to 1e-4 log-likelihood units on the airline model). Only the
  // stationary start, rank 1, is exact to rounding.
  if (!s.J.empty()) return std::nullopt;

  // P_s must be the stationary solution: A P_s A' + RQR' - P_s ~ 0.
  const Matrix Ps = P0.block(KD, KD, RR, RR);
  std::vector<SparseT::Entry> A;
  for (const auto& e : Ts.entries) {
    if (e.row >= kd) A.push_back({e.row - kd, e.col - kd, e.value});
  }
  {
    Matrix Y = Matrix::Zero(RR, RR);  // P_s A'
    for (const auto& e : A) Y.col(static_cast<Index>(e.row)) += e.value * Ps.col(static_cast<Index>(e.col));
    Matrix X = Matrix::Zero(RR, RR);  // A P_s A'
    for (Index l = 0; l < RR; ++l) {
      for (const auto& e : A) X(static_cast<Index>(e.row), l) += e.value * Y(static_cast<Index>(e.col), l);
    }
    const Vector R = ss.selection.col(0).tail(RR);
    X.noalias() += ss.state_cov(0, 0) * R * R.transpose();
    X -= Ps;
    const double scale = Ps.cwiseAbs().maxCoeff();
    if (!(X.cwiseAbs().maxCoeff() <= kStationaryResidual * scale)) return std::nullopt;
  }

  const Index kk = static_cast<Index>(k), m = static_cast<Index>(s.J.size());
  Vector PZ0 = Vector::Zero(kk);
  for (const auto& e : Zs.entries) PZ0 += e.value * P0.col(static_cast<Index>(e.index));
  s.F = 0.0;
  for (const auto& e : Zs.entries) s.F += e.value * PZ0[static_cast<Index>(e.index)];
  if (!(s.F > 0.0) || !std::isfinite(s.F)) return std::nullopt;
  s.K = Vector::Zero(kk);
  for (const auto& e : Ts.entries) s.K[static_cast<Index>(e.row)] += e.value * PZ0[static_cast<Index>(e.col)];

  s.gamma0 = Ps(0, 0);
  s.p = Vector::Zero(kk);
  for (const auto& e : A) s.p[KD + static_cast<Index>(e.row)] += e.value * Ps(static_cast<Index>(e.col), 0);
  s.L.resize(m);
  s.E.resize(m, m);
  for (Index a = 0; a < m; ++a) {
    s.L[a] = L[static_cast<Index>(s.J[static_cast<std::size_t>(a)])];
    for (Index b = 0; b < m; ++b) {
      const auto it = E0.find({s.J[static_cast<std::size_t>(a)], s.J[static_cast<std::size_t>(b)]});
      s.E(a, b) = it == E0.end() ? 0.0 : it->second;
    }
  }

  const Index R = static_cast<Index>(r);
  s.W = Matrix::Zero(kk, R);
  s.M = Matrix::Zero(R, R);
  s.W.col(R - 1) = s.K;
  s.M(R - 1, R - 1) = -1.0 / s.F;
  if (m > 0) {
    for (Index a = 0; a < m; ++a) s.W(static_cast<Index>(s.J[static_cast<std::size_t>(a)]), a) = 1.0;
    s.W.col(m) = s.p;
    s.M.topLeftCorner(m, m) = kApproxDiffuseVariance * s.E + s.gamma0 * s.L * s.L.transpose();
    s.M.block(0, m, m, 1) = s.L;
    s.M.block(m, 0, 1, m) = s.L.transpose();
  }
  return s;
}

std::optional<Result<KalmanFilterOutput>> kalman_low_rank(std::span<const double> y, const StateSpace& ss,
                                                          const KalmanInit& init, bool concentrate_scale,
                                                          const SparseT& Ts, const SparseZ& Zs) {
  const std::size_t n = y.size(), k = ss.k_states, burn = init.n_diffuse;
  auto start = low_rank_start(ss, init, Ts, Zs);
  if (!start) return std::nullopt;
  const Index kk = static_cast<Index>(k), r = start->W.cols();

  // Work space, sized once for the call.
  Matrix W = std::move(start->W), M = std::move(start->M), U(kk, r);
  Vector K = std::move(start->K), K_next(kk), a = init.initial_state, a_next(kk), x(r), mx(r);
  double F = start->F;
  double z_norm2 = 0.0;
  for (const auto& e : Zs.entries) z_norm2 += e.value * e.value;
  SteadyStateWatch watch(kk);
  FactorChange change(W, M, F, z_norm2);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;

  KalmanFilterOutput out;
  out.residuals.reserve(n);
  double sum_log_f = 0.0, sum_v2_f = 0.0;
  bool steady = false;
  for (std::size_t t = 0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    double za = 0.0;
    for (const auto& e : Zs.entries) za += e.value * a[static_cast<Index>(e.index)];
    const double v = y[t] - za - d_t;
    out.residuals.push_back(v);
    if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;

    // a <- T a + c_t + K v / F
    a_next.setZero();
    for (const auto& e : Ts.entries) a_next[static_cast<Index>(e.row)] += e.value * a[static_cast<Index>(e.col)];
    if (use_state_intercept) a_next += Eigen::Map<const Vector>(ss.state_intercept.data() + t * k, kk);
    a_next += K * (v / F);
    a.swap(a_next);
    if (t >= burn) {
      sum_log_f += std::log(F);
      sum_v2_f += v * v / F;
    }
    if (steady) continue;

    x.setZero();
    for (const auto& e : Zs.entries) x += e.value * W.row(static_cast<Index>(e.index)).transpose();
    sparse_times(Ts, W, U);
    mx.noalias() = M.lazyProduct(x);
    const double F_next = F + x.dot(mx);
    K_next.noalias() = K + U.lazyProduct(mx);
    for (Index c = 0; c < r; ++c) W.col(c) = U.col(c) - K_next * (x[c] / F_next);
    for (Index j = 0; j < r; ++j)
      for (Index i = 0; i < r; ++i) M(i, j) += mx[i] * mx[j] / F;
    K.swap(K_next);
    F = F_next;
    if (t >= burn + kSteadyDelay && watch.converged(K, change) && std::isfinite(F) && F > 0.0) steady = true;
  }
  if (!std::isfinite(sum_log_f) || !std::isfinite(sum_v2_f)) return std::nullopt;
  auto sums = loglike_from_sums(sum_log_f, sum_v2_f, n - burn, concentrate_scale, ss.state_cov(0, 0));
  if (!sums) return Result<KalmanFilterOutput>(std::unexpected(std::move(sums.error())));
  out.loglike = sums->first;
  out.scale = sums->second;
  out.nobs = n - burn;
  return Result<KalmanFilterOutput>(std::move(out));
}

}  // namespace pelmora
