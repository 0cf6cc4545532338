#include "kalman/low_rank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kalman/steady.hpp"

namespace pelmora {

namespace {

using Index = Eigen::Index;

// The initial covariance must solve P_0 = T P_0 T' + RQR' for the closed form to hold; the
// doubling meets it to about 1e-14, a jittered covariance misses it by far more.
constexpr double kStationaryResidual = 1e-11;
// The rank-one recursion pays from this many states on; below, the full one is as cheap.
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
  const std::size_t k = ss.k_states;
  if (ss.k_diff != 0 || init.n_diffuse != 0 || !init.stationary_block) return std::nullopt;
  if (init.stationary_block->first != 0 || init.stationary_block->second != k) return std::nullopt;
  if (kRankShare > k) return std::nullopt;
  const Index kk = static_cast<Index>(k);

  // P_0 must be the stationary solution: T P_0 T' + RQR' - P_0 ~ 0.
  const Matrix& P0 = init.initial_cov;
  {
    Matrix Y = Matrix::Zero(kk, kk);  // P_0 T'
    for (const auto& e : Ts.entries) Y.col(static_cast<Index>(e.row)) += e.value * P0.col(static_cast<Index>(e.col));
    Matrix X = Matrix::Zero(kk, kk);  // T P_0 T'
    for (Index l = 0; l < kk; ++l) {
      for (const auto& e : Ts.entries) X(static_cast<Index>(e.row), l) += e.value * Y(static_cast<Index>(e.col), l);
    }
    const Vector R = ss.selection.col(0);
    X.noalias() += ss.state_cov(0, 0) * R * R.transpose();
    X -= P0;
    const double scale = P0.cwiseAbs().maxCoeff();
    if (!(X.cwiseAbs().maxCoeff() <= kStationaryResidual * scale)) return std::nullopt;
  }

  LowRankStart s;
  Vector PZ0 = Vector::Zero(kk);
  for (const auto& e : Zs.entries) PZ0 += e.value * P0.col(static_cast<Index>(e.index));
  for (const auto& e : Zs.entries) s.F += e.value * PZ0[static_cast<Index>(e.index)];
  if (!(s.F > 0.0) || !std::isfinite(s.F)) return std::nullopt;
  s.K = Vector::Zero(kk);
  for (const auto& e : Ts.entries) s.K[static_cast<Index>(e.row)] += e.value * PZ0[static_cast<Index>(e.col)];
  s.W = s.K;
  s.M = Matrix::Constant(1, 1, -1.0 / s.F);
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
