#include "score/score.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "kalman/kalman.hpp"
#include "kalman/low_rank.hpp"
#include "kalman/sliding_covariance.hpp"
#include "kalman/steady.hpp"
#include "polynomial/polynomial.hpp"

namespace pelmora {

namespace {

// Polynomial coefficients at or below this magnitude do not enter dT or dR.
constexpr double kCoefficientFloor = 1e-15;
// Inverse variance recorded for an observation whose prediction variance is not positive
// (the filter counts it with variance 1e10).
constexpr double kSubstituteInverseVariance = 1e-10;

using Index = Eigen::Index;

// c = L^shift * poly, as a coefficient list.
std::vector<double> shifted(const std::vector<double>& poly, std::size_t shift) {
  std::vector<double> c(shift + poly.size(), 0.0);
  for (std::size_t j = 0; j < poly.size(); ++j) c[shift + j] = poly[j];
  return c;
}

std::vector<SparseT::Entry> ar_derivative(const std::vector<double>& c, std::size_t k_diff, std::size_t r) {
  std::vector<SparseT::Entry> entries;
  for (std::size_t j = 1; j <= r && j < c.size(); ++j) {
    if (std::abs(c[j]) > kCoefficientFloor) entries.push_back({k_diff + j - 1, k_diff, c[j]});
  }
  return entries;
}

// dR for an MA coefficient whose polynomial derivative is c.
Vector ma_selection_derivative(const std::vector<double>& c, std::size_t k_diff, std::size_t r, std::size_t k) {
  Vector dR = Vector::Zero(static_cast<Index>(k));
  for (std::size_t j = 0; j < r && j < c.size(); ++j) {
    if (std::abs(c[j]) > kCoefficientFloor) dR[static_cast<Index>(k_diff + j)] = c[j];
  }
  return dR;
}

// X = dT * P (rows of P scaled into the rows of dT's entries).
void sparse_left_product(const std::vector<SparseT::Entry>& dT, const Matrix& P, Matrix& X) {
  X.setZero();
  for (const auto& e : dT) X.row(static_cast<Index>(e.row)) += e.value * P.row(static_cast<Index>(e.col));
}

// y += a x over n values.
inline void axpy(std::size_t n, double a, const double* __restrict x, double* __restrict y) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// out = dT x.
void sparse_vector_product(const std::vector<SparseT::Entry>& dT, const Vector& x, Vector& out) {
  for (const auto& e : dT) out[static_cast<Index>(e.row)] += e.value * x[static_cast<Index>(e.col)];
}

}  // namespace

Matrix compute_drqr(double q, const Vector& dR, const Vector& R) {
  return q * (R * dR.transpose() + dR * R.transpose());
}

void compute_dp_predict(const KalmanStrategy& strategy, const Matrix& T, const Matrix& Tt, const SparseT& Ts,
                        const SystemDerivatives::Param& derivative, const Matrix& P_f, const Matrix& zero_kk,
                        Matrix& dP, Matrix& W, Matrix& X, Matrix& M) {
  strategy.predict_cov(T, Tt, Ts, dP, derivative.d_rqr ? *derivative.d_rqr : zero_kk, W);
  if (!derivative.d_transition.empty()) {
    sparse_left_product(derivative.d_transition, P_f, X);
    strategy.right_multiply_transpose(X, Tt, Ts, M);
    dP += M + M.transpose();
  }
}

SystemDerivatives precompute_derivatives(const SarimaxConfig& config, const SarimaxParams& params,
                                         const StateSpace& ss, std::size_t n, const Columns* exog) {
  const SarimaxOrder& o = config.order;
  const std::size_t k = ss.k_states;
  const std::size_t k_diff = ss.k_diff;
  const std::size_t r = k - k_diff;
  const double q0 = ss.state_cov(0, 0);
  const Vector R = ss.selection.col(0);
  SystemDerivatives d;

  const std::size_t kt = config.k_trend();
  for (std::size_t j = 0; j < kt; ++j) {
    SystemDerivatives::Param p;
    p.d_state_intercept.assign(n * k, 0.0);
    const bool is_time = config.trend == Trend::Linear || (config.trend == Trend::ConstantLinear && j == 1);
    for (std::size_t t = 0; t < n; ++t) p.d_state_intercept[t * k + k_diff] = is_time ? static_cast<double>(t) : 1.0;
    d.params.push_back(std::move(p));
  }
  for (std::size_t j = 0; j < config.n_exog; ++j) {
    SystemDerivatives::Param p;
    if (exog != nullptr && j < exog->size()) p.d_obs_intercept = (*exog)[j];
    d.params.push_back(std::move(p));
  }
  const std::vector<double> sar = make_seasonal_ar_poly(params.seasonal_ar, o.s);
  const std::vector<double> sma = make_seasonal_ma_poly(params.seasonal_ma, o.s);
  const std::vector<double> ar = make_ar_poly(params.ar, o.p);
  const std::vector<double> ma = make_ma_poly(params.ma, o.q);
  for (std::size_t i = 1; i <= o.p; ++i) {
    SystemDerivatives::Param p;
    p.d_transition = ar_derivative(shifted(sar, i), k_diff, r);
    d.params.push_back(std::move(p));
  }
  auto ma_param = [&](const std::vector<double>& c) {
    SystemDerivatives::Param p;
    Vector dR = ma_selection_derivative(c, k_diff, r, k);
    p.d_rqr = compute_drqr(q0, dR, R);
    p.d_rqr_factors = std::make_pair(Vector(q0 * R), std::move(dR));
    d.params.push_back(std::move(p));
  };
  for (std::size_t i = 1; i <= o.q; ++i) ma_param(shifted(sma, i));
  for (std::size_t i = 1; i <= o.P; ++i) {
    SystemDerivatives::Param p;
    p.d_transition = ar_derivative(shifted(ar, i * o.s), k_diff, r);
    d.params.push_back(std::move(p));
  }
  for (std::size_t i = 1; i <= o.Q; ++i) ma_param(shifted(ma, i * o.s));
  if (!config.concentrate_scale) {
    SystemDerivatives::Param p;
    p.d_rqr = R * R.transpose();
    p.d_rqr_factors = std::make_pair(Vector(0.5 * R), R);
    d.params.push_back(std::move(p));
  }
  d.n_params = d.params.size();
  return d;
}

void ScoreSums::record(std::span<const double> dv, std::span<const double> dF, double v, double g) {
  for (std::size_t i = 0; i < s1.size(); ++i) {
    s1[i] += v * g * dv[i];
    s2[i] += v * v * g * g * dF[i];
    s3[i] += g * dF[i];
  }
}

void ObsRecords::record(std::span<const double> dv_, std::span<const double> dF_, double v_, double g_) {
  v.push_back(v_);
  g.push_back(g_);
  dv.emplace_back(dv_.begin(), dv_.end());
  dF.emplace_back(dF_.begin(), dF_.end());
}

namespace {

// The tail of the series below is dropped once its terms fall below this share of the sum.
constexpr double kSeriesTolerance = 1e-18;

// dP_0 Z for every parameter when all states start from the stationary covariance P_0. dP_0
// solves dP = T dP T' + Q_i with Q_i = dT P_0 T' + T P_0 dT' + d(RQR'), so
//   dP_0 Z = sum_j T^j Q_i (T')^j Z.
// dT = c e_0' (the AR coefficients enter the first column) and d(RQR') = u w' + w u' make each
// Q_i a sum of rank-one terms x y' whose products need only x pushed through T and (T')^j Z:
// O(k) per term instead of a k x k Lyapunov solve per parameter.
std::optional<std::vector<Vector>> stationary_cov_derivative_times_z(const SparseT& Ts, const Vector& Z,
                                                                     const Matrix& P0,
                                                                     const SystemDerivatives& derivs) {
  const Index kk = static_cast<Index>(Ts.k);
  Vector p = Vector::Zero(kk);  // T P_0 e_0
  for (const auto& e : Ts.entries) p[static_cast<Index>(e.row)] += e.value * P0(static_cast<Index>(e.col), 0);
  struct Term {
    std::size_t param;
    Vector left;  // T^j x
    Vector right;  // y
  };
  std::vector<Term> terms;
  for (std::size_t i = 0; i < derivs.n_params; ++i) {
    const auto& d = derivs.params[i];
    if (!d.d_transition.empty()) {
      Vector c = Vector::Zero(kk);
      for (const auto& e : d.d_transition) {
        if (e.col != 0) return std::nullopt;
        c[static_cast<Index>(e.row)] += e.value;
      }
      terms.push_back({i, c, p});
      terms.push_back({i, p, c});
    }
    if (d.d_rqr) {
      if (!d.d_rqr_factors) return std::nullopt;
      const auto& [u, w] = *d.d_rqr_factors;
      terms.push_back({i, u, w});
      terms.push_back({i, w, u});
    }
  }
  std::vector<Vector> g(derivs.n_params, Vector::Zero(kk));
  if (terms.empty()) return g;
  Vector z = Z, next(kk);
  std::vector<double> right_norm(terms.size());
  for (std::size_t m = 0; m < terms.size(); ++m) right_norm[m] = terms[m].right.norm();
  const std::size_t cap = 100 * Ts.k + 10000;
  int quiet = 0;
  for (std::size_t j = 0; j < cap; ++j) {
    const double z_norm = z.norm();
    double largest = 0.0, scale = 0.0;
    for (std::size_t m = 0; m < terms.size(); ++m) {
      Term& t = terms[m];
      g[t.param] += t.left * t.right.dot(z);
      largest = std::max(largest, t.left.norm() * right_norm[m] * z_norm);
    }
    for (const auto& gi : g) scale = std::max(scale, gi.norm());
    if (!std::isfinite(largest) || !std::isfinite(scale)) return std::nullopt;
    quiet = largest <= kSeriesTolerance * scale ? quiet + 1 : 0;
    if (quiet >= 2) return g;
    // z <- T' z, every x <- T x.
    next.setZero();
    for (const auto& e : Ts.entries) next[static_cast<Index>(e.col)] += e.value * z[static_cast<Index>(e.row)];
    z.swap(next);
    for (Term& t : terms) {
      next.setZero();
      for (const auto& e : Ts.entries) next[static_cast<Index>(e.row)] += e.value * t.left[static_cast<Index>(e.col)];
      t.left.swap(next);
    }
  }
  return std::nullopt;
}

// What the low-rank attempt recorded, handed on to the caller's sink only once it completes.
struct Recorded {
  std::size_t n_params = 0;
  std::vector<double> v, g, dv, dF;
};

// The tangent-linear pass on the rank-one recursion of a stationary start (see kalman/low_rank),
// differentiated: per parameter the derivatives of the state, of K, of the factor w and m, and of
// F, at O(n_params k) per step. Nothing when the model does not have that shape or a prediction
// variance is not positive: the full pass then runs.
std::optional<double> tlkf_low_rank(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                                    const SystemDerivatives& derivs, Recorded& rec) {
  const std::size_t n = y.size(), k = ss.k_states, np = derivs.n_params, burn = init.n_diffuse;
  const SparseT Ts = SparseT::from_dense(ss.transition, k);
  const SparseZ Zs = SparseZ::from_dense(ss.design, k);
  auto start = low_rank_start(ss, init, Ts, Zs);
  if (!start || start->W.cols() != 1) return std::nullopt;
  auto gz = stationary_cov_derivative_times_z(Ts, ss.design, init.initial_cov, derivs);
  if (!gz) return std::nullopt;
  const Index kk = static_cast<Index>(k);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;
  auto times_T = [&](const Vector& x, Vector& out) {
    out.setZero();
    for (const auto& e : Ts.entries) out[static_cast<Index>(e.row)] += e.value * x[static_cast<Index>(e.col)];
  };
  auto z_dot = [&](const Vector& x) {
    double s = 0.0;
    for (const auto& e : Zs.entries) s += e.value * x[static_cast<Index>(e.index)];
    return s;
  };

  Vector a = init.initial_state, a_next(kk), K = start->K, w = start->W.col(0), u(kk), tmp(kk);
  double F = start->F, m = start->M(0, 0);
  std::vector<Vector> da(np, Vector::Zero(kk)), dK(np), dw(np), du(np, Vector(kk));
  std::vector<double> dF(np), dm(np), dv(np), dx(np);
  // Initial derivatives: dK_0 = dT P_0 Z + T dP_0 Z, dF_0 = Z' dP_0 Z, w_0 = K_0, m_0 = -1 / F_0.
  Vector PZ0 = Vector::Zero(kk);
  for (const auto& e : Zs.entries) PZ0 += e.value * init.initial_cov.col(static_cast<Index>(e.index));
  for (std::size_t i = 0; i < np; ++i) {
    dK[i] = Vector::Zero(kk);
    times_T((*gz)[i], dK[i]);
    sparse_vector_product(derivs.params[i].d_transition, PZ0, dK[i]);
    dF[i] = z_dot((*gz)[i]);
    dw[i] = dK[i];
    dm[i] = dF[i] / (F * F);
  }
  // The mean of a stationary start moves with the AR coefficients and the constant.
  if (init.stationary_block) {
    std::optional<Eigen::FullPivLU<Matrix>> lu;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& p = derivs.params[i];
      Vector rhs = Vector::Zero(kk);
      if (p.d_state_intercept.size() >= k) rhs = Eigen::Map<const Vector>(p.d_state_intercept.data(), kk);
      sparse_vector_product(p.d_transition, init.initial_state, rhs);
      if (rhs.isZero(0.0)) continue;
      if (!lu) lu.emplace(Matrix::Identity(kk, kk) - ss.transition);
      const Vector mean = lu->solve(rhs);
      if (mean.allFinite()) da[i] = mean;
    }
  }

  rec.n_params = np;
  rec.v.reserve(n);
  rec.g.reserve(n);
  rec.dv.reserve(n * np);
  rec.dF.reserve(n * np);
  double z_norm2 = 0.0;
  for (const auto& e : Zs.entries) z_norm2 += e.value * e.value;
  Matrix W1(kk, 1), M1(1, 1);
  double F_watch = F;
  struct {
    const Matrix& W;
    const Matrix& M;
    const double& F;
    double z_norm2;
    double exchange() const {
      const double ww = W.col(0).squaredNorm();
      return std::abs(M(0, 0)) * ww / std::max(F / z_norm2, kSteadyNormFloor);
    }
  } change{W1, M1, F_watch, z_norm2};
  SteadyStateWatch watch(kk);
  bool steady = false;
  double sum = 0.0;

  for (std::size_t t = 0; t < n; ++t) {
    if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    const double v = y[t] - z_dot(a) - d_t;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& obs = derivs.params[i].d_obs_intercept;
      dv[i] = -(obs.empty() ? 0.0 : obs[t]) - z_dot(da[i]);
    }
    if (t >= burn) {
      rec.v.push_back(v);
      rec.g.push_back(1.0 / F);
      rec.dv.insert(rec.dv.end(), dv.begin(), dv.end());
      rec.dF.insert(rec.dF.end(), dF.begin(), dF.end());
      sum += v * v / F;
    }
    // a <- T a + c_t + K v / F, and its derivative
    //   da <- T da + dT a + dc(t) + dK v / F + K (dv / F - v dF / F^2).
    const double vf = v / F;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& p = derivs.params[i];
      times_T(da[i], tmp);
      sparse_vector_product(p.d_transition, a, tmp);
      if (!p.d_state_intercept.empty()) tmp += Eigen::Map<const Vector>(p.d_state_intercept.data() + t * k, kk);
      tmp += dK[i] * vf + K * (dv[i] / F - v * dF[i] / (F * F));
      da[i].swap(tmp);
    }
    times_T(a, a_next);
    if (use_state_intercept) a_next += Eigen::Map<const Vector>(ss.state_intercept.data() + t * k, kk);
    a_next += K * vf;
    a.swap(a_next);
    if (steady) continue;

    // The rank-one recursion and its derivative (u = T w):
    //   F+ = F + m x^2, K+ = K + u m x, w+ = u - K+ x / F+, m+ = m + m^2 x^2 / F.
    const double x = z_dot(w);
    times_T(w, u);
    const double F_next = F + m * x * x;
    const double m_next = m + m * m * x * x / F;
    for (std::size_t i = 0; i < np; ++i) {
      dx[i] = z_dot(dw[i]);
      times_T(dw[i], du[i]);
      sparse_vector_product(derivs.params[i].d_transition, w, du[i]);
    }
    K += u * (m * x);
    for (std::size_t i = 0; i < np; ++i) {
      const double dF_next = dF[i] + dm[i] * x * x + 2.0 * m * x * dx[i];
      dK[i] += du[i] * (m * x) + u * (dm[i] * x + m * dx[i]);
      dw[i] = du[i] - dK[i] * (x / F_next) - K * (dx[i] / F_next) + K * (x * dF_next / (F_next * F_next));
      dm[i] += (2.0 * m * dm[i] * x * x + 2.0 * m * m * x * dx[i]) / F - m * m * x * x * dF[i] / (F * F);
      dF[i] = dF_next;
    }
    w = u - K * (x / F_next);
    m = m_next;
    F = F_next;
    if (t >= burn + kSteadyDelay) {
      W1.col(0) = w;
      M1(0, 0) = m;
      F_watch = F;
      if (watch.converged(K, change) && std::isfinite(F) && F > 0.0) steady = true;
    }
  }
  return sum;
}

}  // namespace

namespace {

// Derivatives of the initial state and covariance, each k-vector and k x k matrix zero unless
// the ARMA block starts from its stationary distribution: then the covariance solves
// dP = A dP A' + dA P A' + A P dA' + dB, the mean da0 = (I - A)^{-1} (dc0 + dA a0).
void initial_derivatives(const StateSpace& ss, const KalmanInit& init, const SystemDerivatives& derivs,
                         std::vector<Vector>& da, std::vector<Matrix>& dP, bool covariances = true) {
  const std::size_t k = ss.k_states;
  const Index kk = static_cast<Index>(k);
  const std::size_t np = derivs.n_params;
  const Matrix& T = ss.transition;
  da.assign(np, Vector::Zero(kk));
  dP.assign(np, Matrix::Zero(kk, kk));
  if (init.stationary_block) {
    const auto [start, size] = *init.stationary_block;
    const Index U = static_cast<Index>(start), m = static_cast<Index>(size);
    const Matrix A = T.block(U, U, m, m);
    const Matrix Pb = init.initial_cov.block(U, U, m, m);
    const Vector a0 = init.initial_state.segment(U, m);
    std::optional<Eigen::FullPivLU<Matrix>> lu;  // factorised only when a mean moves
    for (std::size_t i = 0; i < np; ++i) {
      const auto& p = derivs.params[i];
      Matrix dA = Matrix::Zero(m, m);
      bool has_dA = false;
      for (const auto& e : p.d_transition) {
        const Index row = static_cast<Index>(e.row) - U, col = static_cast<Index>(e.col) - U;
        if (row >= 0 && row < m && col >= 0 && col < m) {
          dA(row, col) += e.value;
          has_dA = true;
        }
      }
      Matrix rhs = Matrix::Zero(m, m);
      if (has_dA) {
        const Matrix M = dA * Pb * A.transpose();
        rhs += M + M.transpose();
      }
      if (p.d_rqr) rhs += p.d_rqr->block(U, U, m, m);
      if (covariances && (has_dA || p.d_rqr)) {
        if (auto X = solve_lyapunov_general(A, rhs)) dP[i].block(U, U, m, m) = *X;
      }
      Vector dc0 = Vector::Zero(m);
      if (p.d_state_intercept.size() >= k) dc0 = Eigen::Map<const Vector>(p.d_state_intercept.data() + U, m);
      const Vector rhs_mean = dc0 + dA * a0;
      if (!rhs_mean.isZero(0.0)) {
        if (!lu) lu.emplace(Matrix::Identity(m, m) - A);
        const Vector mean = lu->solve(rhs_mean);
        if (mean.allFinite()) da[i].segment(U, m) = mean;
      }
    }
  }
}

// The covariance part of the start, tr(N dP_0) for every parameter, through the adjoint of the
// Lyapunov equation: with dP_0 = A dP_0 A' + Q_i on the stationary block and Y = A' Y A + N on
// it, tr(N dP_0) = tr(Y Q_i). One solve for all parameters instead of one each. N is given in
// the original order of the states.
void add_initial_covariance_terms(const StateSpace& ss, const KalmanInit& init, const SystemDerivatives& derivs,
                                  const Matrix& N, std::vector<double>& grad) {
  if (!init.stationary_block) return;
  const auto [start, size] = *init.stationary_block;
  const Index U = static_cast<Index>(start), m = static_cast<Index>(size);
  const Matrix A = ss.transition.block(U, U, m, m);
  const Matrix Pb = init.initial_cov.block(U, U, m, m);
  std::optional<Matrix> Y;
  bool solved = false;
  for (std::size_t i = 0; i < derivs.n_params; ++i) {
    const auto& p = derivs.params[i];
    Matrix dA = Matrix::Zero(m, m);
    bool has_dA = false;
    for (const auto& e : p.d_transition) {
      const Index row = static_cast<Index>(e.row) - U, col = static_cast<Index>(e.col) - U;
      if (row >= 0 && row < m && col >= 0 && col < m) {
        dA(row, col) += e.value;
        has_dA = true;
      }
    }
    if (!has_dA && !p.d_rqr) continue;
    if (!solved) {
      const Matrix Nb = N.block(U, U, m, m);
      Y = solve_lyapunov_general(A.transpose(), Nb);
      solved = true;
    }
    if (!Y) return;
    Matrix rhs = Matrix::Zero(m, m);
    if (has_dA) {
      const Matrix M = dA * Pb * A.transpose();
      rhs += M + M.transpose();
    }
    if (p.d_rqr) rhs += p.d_rqr->block(U, U, m, m);
    grad[i] += Y->cwiseProduct(rhs).sum();
  }
}

// The adjoint N of the covariance derivatives, for a transition in chain order: full symmetric
// storage that slides forward by k+1 places per step. In T' N T every entry whose row and column
// are both filled by a copy row of T (t_j = e_{j+1}) is the entry one place down and right of
// it in N, k+1 places further on in column-major storage; only the columns that no copy row
// fills or that general rows of T read are formed, each as T' (N t_j), and mirrored into their
// rows. Every buffer is sized at construction.
class SlidingAdjoint {
 public:
  SlidingAdjoint(const SparseT& T, const ChainOrder& order) : k_(T.k), shifts_(T.k, 0), by_col_begin_(T.k + 1, 0) {
    const std::size_t k = k_;
    for (std::size_t j = 0; j + 1 < k; ++j) shifts_[j] = order.copies_previous[j + 1];
    for (const auto& e : T.entries) {
      if (!order.copies_previous[e.row]) ++by_col_begin_[e.col + 1];
    }
    for (std::size_t j = 0; j < k; ++j) by_col_begin_[j + 1] += by_col_begin_[j];
    by_col_.resize(by_col_begin_[k]);
    std::vector<std::size_t> fill(by_col_begin_.begin(), by_col_begin_.end() - 1);
    for (const auto& e : T.entries) {
      if (!order.copies_previous[e.row]) by_col_[fill[e.col]++] = {e.row, e.value};
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (!shifts_[j] || by_col_begin_[j + 1] > by_col_begin_[j]) special_.push_back(j);
    }
    m_.assign(k * special_.size(), 0.0);
    c_.assign(k * special_.size(), 0.0);
    buffer_.assign(k * k + kSteps * (k + 1), 0.0);
  }

  double* col(std::size_t j) { return buffer_.data() + base_ + j * k_; }
  const double* col(std::size_t j) const { return buffer_.data() + base_ + j * k_; }
  double at(std::size_t i, std::size_t j) const { return col(j)[i]; }
  Eigen::Map<const Matrix> view() const {
    return Eigen::Map<const Matrix>(buffer_.data() + base_, static_cast<Index>(k_), static_cast<Index>(k_));
  }
  void set_zero() { std::fill(col(0), col(0) + k_ * k_, 0.0); }

  // N <- T' N T.
  void transform() {
    const std::size_t k = k_, ns = special_.size();
    for (std::size_t s = 0; s < ns; ++s) {
      const std::size_t j = special_[s];
      double* m = m_.data() + s * k;
      if (shifts_[j]) {
        std::copy(col(j + 1), col(j + 1) + k, m);
      } else {
        std::fill(m, m + k, 0.0);
      }
      for (std::size_t e = by_col_begin_[j]; e < by_col_begin_[j + 1]; ++e) axpy(k, by_col_[e].value, col(by_col_[e].row), m);
    }
    for (std::size_t s = 0; s < ns; ++s) {
      const double* m = m_.data() + s * k;
      double* c = c_.data() + s * k;
      for (std::size_t i = 0; i < k; ++i) {
        double v = shifts_[i] ? m[i + 1] : 0.0;
        for (std::size_t e = by_col_begin_[i]; e < by_col_begin_[i + 1]; ++e) v += by_col_[e].value * m[by_col_[e].row];
        c[i] = v;
      }
    }
    if (base_ + (k + 1) + k * k > buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + base_, k * k * sizeof(double));
      base_ = 0;
    }
    base_ += k + 1;
    for (std::size_t s = 0; s < ns; ++s) {
      const std::size_t j = special_[s];
      const double* c = c_.data() + s * k;
      std::copy(c, c + k, col(j));
      for (std::size_t l = 0; l < k; ++l) col(l)[j] = c[l];
    }
  }

 private:
  static constexpr std::size_t kSteps = 32;  // steps between two moves back to the front
  struct Term {
    std::size_t row;
    double value;
  };
  std::size_t k_;
  std::vector<std::uint8_t> shifts_;        // row j + 1 of T copies state j
  std::vector<std::size_t> by_col_begin_;   // the general rows' entries, by column
  std::vector<Term> by_col_;
  std::vector<std::size_t> special_;        // columns formed as T' (N t_j)
  std::vector<double> m_, c_;
  std::vector<double> buffer_;
  std::size_t base_ = 0;
};

// Each parameter's dT as c e_link' and d(RQR') as u w' + w u', in the chain order (link: the
// first ARMA state, the column every dT sits in).
struct ChainShape {
  std::vector<std::size_t> c_support;
  Vector c;
  std::vector<std::size_t> u_support, w_support;
  Vector u, w;
};
struct ChainShapes {
  std::size_t link = 0;
  std::vector<ChainShape> shape;
  bool any_dT = false;
};

// Nothing when a derivative lacks that shape.
std::optional<ChainShapes> chain_shapes(const ChainOrder& order, const StateSpace& ss, const SystemDerivatives& derivs) {
  const std::size_t k = ss.k_states, np = derivs.n_params;
  const Index kk = static_cast<Index>(k);
  const std::size_t* pos = order.position.data();
  ChainShapes out;
  out.link = pos[ss.k_diff];
  out.shape.resize(np);
  auto permuted_support = [&](const Vector& x, Vector& to, std::vector<std::size_t>& support) {
    to = Vector::Zero(kk);
    for (Index i = 0; i < kk; ++i) {
      if (x[i] != 0.0) {
        to[static_cast<Index>(pos[i])] = x[i];
        support.push_back(pos[i]);
      }
    }
  };
  for (std::size_t i = 0; i < np; ++i) {
    const auto& d = derivs.params[i];
    ChainShape& sh = out.shape[i];
    sh.c = Vector::Zero(kk);
    for (const auto& e : d.d_transition) {
      if (pos[e.col] != out.link) return std::nullopt;
      sh.c[static_cast<Index>(pos[e.row])] += e.value;
      sh.c_support.push_back(pos[e.row]);
      out.any_dT = true;
    }
    if (d.d_rqr) {
      if (!d.d_rqr_factors) return std::nullopt;
      permuted_support(d.d_rqr_factors->first, sh.u, sh.u_support);
      permuted_support(d.d_rqr_factors->second, sh.w, sh.w_support);
    }
  }
  return out;
}

// The chain-ordered system both sliding score passes run in: nothing where the transition is
// too dense for the sliding covariance, has no chain order, or a derivative lacks the shapes
// they handle.
struct SlidingFrame {
  ChainOrder order;
  ChainShapes shapes;
  SparseT Ts;
  SparseZ Zs;
};

std::optional<SlidingFrame> sliding_frame(const StateSpace& ss, const SystemDerivatives& derivs) {
  const std::size_t k = ss.k_states;
  const SparseT Ts0 = SparseT::from_dense(ss.transition, k);
  if (KalmanStrategy::choose(Ts0).kind != KalmanStrategy::Kind::Sparse) return std::nullopt;
  auto order = ChainOrder::find(Ts0);
  if (!order) return std::nullopt;
  auto shapes = chain_shapes(*order, ss, derivs);
  if (!shapes) return std::nullopt;
  SparseT Ts = order->permute(Ts0);
  SparseZ Zs = order->permute(SparseZ::from_dense(ss.design, k));
  return SlidingFrame{std::move(*order), std::move(*shapes), std::move(Ts), std::move(Zs)};
}

// The pass for a sparse transition with a chain order: P and every dP_i are sliding covariances
// (see kalman/sliding_covariance), so a step costs O(k^2 / 2) per parameter instead of several
// dense k x k products. The measurement update of dP_i is the symmetric rank-two term
// q_i PZ' + PZ q_i' with q_i = dPZ_i / F - PZ dF_i / (2 F^2); the prediction adds
// dT P_f T' + T P_f dT' = c h' + h c' (dT = c e_j' for the first ARMA state j, h = T P_f e_j) and
// d(RQR') = u w' + w u'. Same quantities as the dense pass, in the chain order; only scalars
// leave it. Nothing when the transition has no chain order or a derivative lacks that shape.
std::optional<double> tlkf_sliding(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                                   const SystemDerivatives& derivs, TlkfSink& sink) {
  const std::size_t n = y.size(), k = ss.k_states, np = derivs.n_params, burn = init.n_diffuse;
  const Index kk = static_cast<Index>(k);
  const auto frame = sliding_frame(ss, derivs);
  if (!frame) return std::nullopt;
  const ChainOrder* order = &frame->order;
  const std::size_t* pos = order->position.data();
  const std::size_t link = frame->shapes.link;
  const std::vector<ChainShape>& shape = frame->shapes.shape;
  const bool any_dT = frame->shapes.any_dT;
  const SparseT& Ts = frame->Ts;
  const SparseZ& Zs = frame->Zs;

  std::vector<Vector> da0;
  std::vector<Matrix> dP0;
  initial_derivatives(ss, init, derivs, da0, dP0);
  const Matrix no_noise = Matrix::Zero(1, 1);
  SlidingCovariance P(Ts, Zs, *order, ss.selection, ss.state_cov, init.initial_cov);
  std::vector<SlidingCovariance> dP;
  dP.reserve(np);
  std::vector<Vector> da(np);
  for (std::size_t i = 0; i < np; ++i) {
    dP.emplace_back(Ts, Zs, *order, ss.selection, no_noise, dP0[i]);
    da[i] = order->permute(da0[i]);
  }
  Vector a = order->permute(init.initial_state);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;
  auto z_dot = [&](const Vector& x) {
    double v = 0.0;
    for (const auto& e : Zs.entries) v += e.value * x[static_cast<Index>(e.index)];
    return v;
  };
  // x <- T x + (intercept block t of `c`, in the original order)
  auto predict = [&](Vector& x, const Vector& from, const std::vector<double>* c, std::size_t t, Vector& tmp) {
    P.apply_transition(from, tmp);
    if (c != nullptr) {
      const double* ct = c->data() + t * k;
      for (std::size_t j = 0; j < k; ++j) tmp[static_cast<Index>(pos[j])] += ct[j];
    }
    x.swap(tmp);
  };

  Vector PZ(kk), PZ_ss(kk), a_f(kk), tmp(kk), h(kk), q(kk);
  std::vector<Vector> dPZ(np, Vector::Zero(kk));
  std::vector<double> dv(np, 0.0), dF(np, 0.0);
  SteadyStateWatch watch(kk);
  bool steady = false, pz_ready = false;
  double F_next = 0.0, g_ss = 0.0, sum = 0.0;

  // da_i <- T da_i + dT_i a_f + dc_i(t)
  auto predict_derivative_states = [&](std::size_t t) {
    for (std::size_t i = 0; i < np; ++i) {
      const auto& p = derivs.params[i];
      P.apply_transition(da[i], tmp);
      const double af = a_f[static_cast<Index>(link)];
      for (const std::size_t j : shape[i].c_support) tmp[static_cast<Index>(j)] += shape[i].c[static_cast<Index>(j)] * af;
      if (!p.d_state_intercept.empty()) {
        const double* ct = p.d_state_intercept.data() + t * k;
        for (std::size_t j = 0; j < k; ++j) tmp[static_cast<Index>(pos[j])] += ct[j];
      }
      da[i].swap(tmp);
    }
  };

  for (std::size_t t = 0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    const double v = y[t] - z_dot(a) - d_t;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& obs = derivs.params[i].d_obs_intercept;
      dv[i] = -(obs.empty() ? 0.0 : obs[t]) - z_dot(da[i]);
    }

    if (steady) {
      if (t >= burn) {
        sink.record(dv, dF, v, g_ss);
        sum += v * v * g_ss;
      }
      a_f = a + PZ_ss * (v * g_ss);
      for (std::size_t i = 0; i < np; ++i) {
        da[i] += dPZ[i] * (v * g_ss) + PZ_ss * (dv[i] * g_ss - dF[i] * v * g_ss * g_ss);
      }
      predict(a, a_f, use_state_intercept ? &ss.state_intercept : nullptr, t, tmp);
      predict_derivative_states(t);
      continue;
    }

    const double F = pz_ready ? F_next : P.pz_and_f(Zs, PZ);
    pz_ready = false;
    const bool update = F > 0.0;
    if (update) {
      for (std::size_t i = 0; i < np; ++i) dF[i] = dP[i].pz_and_f(Zs, dPZ[i]);
      if (t >= burn) {
        sink.record(dv, dF, v, 1.0 / F);
        sum += v * v / F;
      }
      const double vf = v / F;
      for (std::size_t i = 0; i < np; ++i) da[i] += dPZ[i] * vf + PZ * (dv[i] / F - dF[i] * v / (F * F));
      a += PZ * vf;
    } else {
      std::fill(dF.begin(), dF.end(), 0.0);
      if (t >= burn) {
        sink.record(dv, dF, v, kSubstituteInverseVariance);
        sum += v * v * kSubstituteInverseVariance;
      }
    }
    // h = T P_f e_link, with P_f the covariance after the measurement update.
    if (any_dT) {
      P.column(link, q);
      if (update) q -= PZ * (PZ[static_cast<Index>(link)] / F);
      P.apply_transition(q, h);
    }
    a_f = a;
    predict(a, a_f, use_state_intercept ? &ss.state_intercept : nullptr, t, tmp);
    predict_derivative_states(t);
    for (std::size_t i = 0; i < np; ++i) {
      if (update) {
        q = dPZ[i] / F - PZ * (dF[i] / (2.0 * F * F));
        dP[i].predict_rank2(q, PZ);
      } else {
        dP[i].predict(PZ, 0.0);
      }
      if (!shape[i].c_support.empty()) dP[i].add_symmetric(shape[i].c_support, shape[i].c, h);
      if (!shape[i].u_support.empty()) dP[i].add_symmetric(shape[i].u_support, shape[i].u, shape[i].w);
    }
    P.predict(PZ, update ? 1.0 / F : 0.0);

    if (t >= burn) {
      Vector& PZn = tmp;
      F_next = P.pz_and_f(Zs, PZn);
      if (t < burn + kSteadyDelay) {
        watch.remember(PZn);
      } else if (watch.converged(PZn, P) && std::isfinite(F_next) && F_next > 0.0) {
        steady = true;
        PZ_ss = PZn;
        g_ss = 1.0 / F_next;
      }
      PZ.swap(PZn);
      pz_ready = true;
    }
  }
  return sum;
}

}  // namespace

namespace {

// The rank-one pass of a stationary start, handed to the sink once it completes.
std::optional<double> tlkf_low_rank_pass(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                                         const SystemDerivatives& derivs, TlkfSink& sink) {
  Recorded rec;
  auto sum = tlkf_low_rank(y, ss, init, derivs, rec);
  if (!sum) return std::nullopt;
  const std::size_t np = rec.n_params;
  for (std::size_t t = 0; t < rec.v.size(); ++t) {
    sink.record(std::span<const double>(rec.dv.data() + t * np, np),
                std::span<const double>(rec.dF.data() + t * np, np), rec.v[t], rec.g[t]);
  }
  return sum;
}

// The sliding pass where it applies, else the dense one.
double tlkf_full_pass(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                      const SystemDerivatives& derivs, TlkfSink& sink);

}  // namespace

double tlkf_pass(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                 const SystemDerivatives& derivs, TlkfSink& sink) {
  if (auto sum = tlkf_low_rank_pass(y, ss, init, derivs, sink)) return *sum;
  return tlkf_full_pass(y, ss, init, derivs, sink);
}

namespace {

double tlkf_full_pass(std::span<const double> y, const StateSpace& ss, const KalmanInit& init,
                      const SystemDerivatives& derivs, TlkfSink& sink) {
  if (auto sum = tlkf_sliding(y, ss, init, derivs, sink)) return *sum;
  const std::size_t n = y.size();
  const std::size_t k = ss.k_states;
  const Index kk = static_cast<Index>(k);
  const std::size_t np = derivs.n_params;
  const std::size_t burn = init.n_diffuse;
  const Matrix& T = ss.transition;
  const Vector& Z = ss.design;
  const Matrix Tt = T.transpose();
  const Matrix RQR = ss.selection * ss.state_cov * ss.selection.transpose();
  const SparseT Ts = SparseT::from_dense(T, k);
  const SparseZ Zs = SparseZ::from_dense(Z, k);
  const KalmanStrategy strategy = KalmanStrategy::choose(Ts);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;
  const Matrix zero_kk = Matrix::Zero(kk, kk);

  Vector a = init.initial_state;
  Matrix P = init.initial_cov;
  std::vector<Vector> da;
  std::vector<Matrix> dP;
  initial_derivatives(ss, init, derivs, da, dP);

  Vector PZ(kk), PZ_ss(kk), a_f(kk), a_next(kk), tmp(kk);
  SteadyStateWatch watch(kk);
  DenseReference reference(P);
  Matrix P_f(kk, kk), W(kk, kk), X(kk, kk), M(kk, kk);
  std::vector<Vector> dPZ(np, Vector::Zero(kk));
  std::vector<double> dv(np, 0.0), dF(np, 0.0);
  bool steady = false;
  double g_ss = 0.0;
  double sum = 0.0;

  // da_i <- T da_i + dT_i a_f + dc_i(t)
  auto predict_derivative_states = [&](std::size_t t) {
    for (std::size_t i = 0; i < np; ++i) {
      const auto& p = derivs.params[i];
      strategy.apply_transition(T, Ts, da[i], tmp);
      sparse_vector_product(p.d_transition, a_f, tmp);
      if (!p.d_state_intercept.empty()) tmp += Eigen::Map<const Vector>(p.d_state_intercept.data() + t * k, kk);
      da[i].swap(tmp);
    }
  };

  for (std::size_t t = 0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    const double v = y[t] - Z.dot(a) - d_t;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& obs = derivs.params[i].d_obs_intercept;
      dv[i] = -(obs.empty() ? 0.0 : obs[t]) - Z.dot(da[i]);
    }

    if (steady) {
      if (t >= burn) {
        sink.record(dv, dF, v, g_ss);
        sum += v * v * g_ss;
      }
      a_f = a + PZ_ss * (v * g_ss);
      for (std::size_t i = 0; i < np; ++i) {
        da[i] += dPZ[i] * (v * g_ss) + PZ_ss * (dv[i] * g_ss - dF[i] * v * g_ss * g_ss);
      }
      strategy.predict_state(T, Ts, a_f, a, ss.state_intercept, t, k, use_state_intercept);
      predict_derivative_states(t);
      continue;
    }

    const double F = strategy.compute_pz_and_f(P, Z, Zs, PZ);
    if (F > 0.0) {
      for (std::size_t i = 0; i < np; ++i) dF[i] = strategy.compute_pz_and_f(dP[i], Z, Zs, dPZ[i]);
      if (t >= burn) {
        sink.record(dv, dF, v, 1.0 / F);
        sum += v * v / F;
      }
      const double vf = v / F;
      for (std::size_t i = 0; i < np; ++i) {
        da[i] += dPZ[i] * vf + PZ * (dv[i] / F - dF[i] * v / (F * F));
        // dP_i += PZ PZ' dF_i / F^2 - (dPZ_i PZ' + PZ dPZ_i') / F
        for (Index j = 0; j < kk; ++j) {
          dP[i].col(j) += PZ * (PZ[j] * dF[i] / (F * F)) - (dPZ[i] * PZ[j] + PZ * dPZ[i][j]) / F;
        }
      }
      a += PZ * vf;
      for (Index j = 0; j < kk; ++j) P.col(j) += PZ * (-PZ[j] / F);
    } else {
      std::fill(dF.begin(), dF.end(), 0.0);
      if (t >= burn) {
        sink.record(dv, dF, v, kSubstituteInverseVariance);
        sum += v * v * kSubstituteInverseVariance;
      }
    }

    // Prediction of the state, the covariance and their derivatives.
    a_f = a;
    P_f = P;
    strategy.predict_state(T, Ts, a_f, a, ss.state_intercept, t, k, use_state_intercept);
    strategy.predict_cov(T, Tt, Ts, P, RQR, W);
    predict_derivative_states(t);
    for (std::size_t i = 0; i < np; ++i) {
      compute_dp_predict(strategy, T, Tt, Ts, derivs.params[i], P_f, zero_kk, dP[i], W, X, M);
    }

    if (t >= burn) {
      Vector& PZn = tmp;
      strategy.compute_pz_and_f(P, Z, Zs, PZn);
      if (t < burn + kSteadyDelay) {
        watch.remember(PZn);
      } else if (watch.converged(PZn, reference)) {
        const double F_ss = Z.dot(PZn);
        if (std::isfinite(F_ss) && F_ss > 0.0) {
          steady = true;
          PZ_ss = PZn;
          g_ss = 1.0 / F_ss;
        }
      }
    }
  }
  return sum;
}

}  // namespace

namespace {

Result<double> score_scale(std::size_t n, std::size_t burn, double sum, bool concentrate_scale,
                           const char* what) {
  if (!concentrate_scale) return 1.0;
  const double sigma2 = sum / static_cast<double>(n - burn);
  if (sigma2 <= 0.0) {
    return std::unexpected(
        SarimaxError::data_error(std::string("concentrated sigma^2 <= 0 in ") + what + " computation"));
  }
  return sigma2;
}

std::optional<SarimaxError> check_length(std::size_t n, std::size_t burn, const Columns* exog) {
  if (burn >= n) {
    return SarimaxError::data_error("Not enough observations: n=" + std::to_string(n) +
                                    " <= burn=" + std::to_string(burn));
  }
  // The regressors are read at every observation; the state space checked the same rule.
  if (exog != nullptr) {
    for (std::size_t j = 0; j < exog->size(); ++j) {
      if ((*exog)[j].size() != n) {
        return SarimaxError::data_error("exog column " + std::to_string(j) + " has " +
                                        std::to_string((*exog)[j].size()) + " rows but y has " +
                                        std::to_string(n) + " observations");
      }
    }
  }
  return std::nullopt;
}

// The gradient of the sliding pass's log-likelihood by its adjoint: one forward run of the
// filter that keeps v, F, P Z (and T P_f e_link) per step, then one backward sweep of
// lambda = dJ/d(da) and the symmetric N = dJ/d(dP), shared by every parameter. Every step of the
// tangent-linear recursion is linear in (da, dP) with coefficients from the filter alone:
//   dP' = L dP L' + S_i with L = T (I - PZ Z' / F), so N = T' N' T plus rank-two terms in Z;
// each parameter then costs only its sources (c h' + h c', u w' + w u', dT a_f, intercepts)
// contracted with N and lambda, instead of a k x k recursion of its own. Once the filter is
// steady its derivatives stand frozen at the last updated step (as in the forward pass), so
// the steady tail only accumulates the adjoints of that step's dF and dP Z. The same sums as
// the forward pass, in another order. Nothing where the forward pass would not run, or the
// filter turns steady on a step that skipped its update.
std::optional<Result<std::vector<double>>> score_by_adjoint(std::span<const double> y, const StateSpace& ss,
                                                            const KalmanInit& init, const SystemDerivatives& derivs,
                                                            bool concentrate_scale) {
  const std::size_t n = y.size(), k = ss.k_states, np = derivs.n_params, burn = init.n_diffuse;
  const Index kk = static_cast<Index>(k);
  const auto frame = sliding_frame(ss, derivs);
  if (!frame) return std::nullopt;
  const ChainOrder* order = &frame->order;
  const std::size_t* pos = order->position.data();
  const std::size_t link = frame->shapes.link;
  const std::vector<ChainShape>& shape = frame->shapes.shape;
  const bool any_dT = frame->shapes.any_dT;
  const SparseT& Ts = frame->Ts;
  const SparseZ& Zs = frame->Zs;
  SlidingCovariance P(Ts, Zs, *order, ss.selection, ss.state_cov, init.initial_cov);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;
  auto z_dot = [&](const Vector& x) {
    double v = 0.0;
    for (const auto& e : Zs.entries) v += e.value * x[static_cast<Index>(e.index)];
    return v;
  };

  // Forward: the filter of the tangent-linear pass, step for step.
  enum class Step : std::uint8_t { Update, Skip, Steady };
  std::vector<Step> kind(n, Step::Steady);
  std::vector<double> vs(n), Fs(n, 0.0), af_link(n);
  Matrix PZs(kk, static_cast<Index>(n));
  Matrix Hs(any_dT ? kk : 0, any_dT ? static_cast<Index>(n) : 0);
  Vector a = order->permute(init.initial_state);
  Vector PZ(kk), PZ_ss(kk), a_f(kk), tmp(kk), h(kk), q(kk);
  SteadyStateWatch watch(kk);
  bool steady = false, pz_ready = false;
  double F_next = 0.0, g_ss = 0.0, sum = 0.0;
  std::size_t t_steady = n;  // the first steady step
  auto predict = [&](std::size_t t) {
    P.apply_transition(a_f, tmp);
    if (use_state_intercept) {
      const double* ct = ss.state_intercept.data() + t * k;
      for (std::size_t j = 0; j < k; ++j) tmp[static_cast<Index>(pos[j])] += ct[j];
    }
    a.swap(tmp);
  };
  for (std::size_t t = 0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    const double v = y[t] - z_dot(a) - d_t;
    vs[t] = v;
    if (steady) {
      if (t >= burn) sum += v * v * g_ss;
      a_f = a + PZ_ss * (v * g_ss);
      af_link[t] = a_f[static_cast<Index>(link)];
      predict(t);
      continue;
    }
    const double F = pz_ready ? F_next : P.pz_and_f(Zs, PZ);
    pz_ready = false;
    const bool update = F > 0.0;
    if (update) {
      kind[t] = Step::Update;
      Fs[t] = F;
      PZs.col(static_cast<Index>(t)) = PZ;
      if (t >= burn) sum += v * v / F;
      const double vf = v / F;
      a += PZ * vf;
    } else {
      kind[t] = Step::Skip;
      if (t >= burn) sum += v * v * kSubstituteInverseVariance;
    }
    if (any_dT) {
      P.column(link, q);
      if (update) q -= PZ * (PZ[static_cast<Index>(link)] / F);
      P.apply_transition(q, h);
      Hs.col(static_cast<Index>(t)) = h;
    }
    a_f = a;
    af_link[t] = a_f[static_cast<Index>(link)];
    predict(t);
    P.predict(PZ, update ? 1.0 / F : 0.0);
    if (t >= burn) {
      Vector& PZn = tmp;
      F_next = P.pz_and_f(Zs, PZn);
      if (t < burn + kSteadyDelay) {
        watch.remember(PZn);
      } else if (watch.converged(PZn, P) && std::isfinite(F_next) && F_next > 0.0) {
        // The frozen derivatives are this step's: with its update skipped they would be older.
        if (!update) return std::nullopt;
        steady = true;
        t_steady = t + 1;
        PZ_ss = PZn;
        g_ss = 1.0 / F_next;
      }
      PZ.swap(PZn);
      pz_ready = true;
    }
  }
  auto sigma2 = score_scale(n, burn, sum, concentrate_scale, "score");
  if (!sigma2) return Result<std::vector<double>>(std::unexpected(std::move(sigma2.error())));

  // Backward: at step t, lambda and N hold the adjoints of da_{t+1} and dP_{t+1}.
  std::vector<double> grad(np, 0.0);
  Vector lambda = Vector::Zero(kk), mu(kk), psi = Vector::Zero(kk), x(kk), mp(kk), Nh(kk);
  SlidingAdjoint N(Ts, *order);
  double phi = 0.0;
  bool n_zero = true;  // N vanishes on the steady tail, where the matrix work is skipped
  for (std::size_t t = n; t-- > 0;) {
    const Step step = kind[t];
    const double v = vs[t];
    const double g = step == Step::Update ? 1.0 / Fs[t] : step == Step::Skip ? kSubstituteInverseVariance : g_ss;
    const bool recorded = t >= burn;
    const double beta = recorded ? -v * g / *sigma2 : 0.0;
    const double alpha = recorded ? 0.5 * v * v * g * g / *sigma2 - 0.5 * g : 0.0;
    // Sources of da_{t+1}: dT a_f and the state intercept.
    for (std::size_t i = 0; i < np; ++i) {
      double s = 0.0;
      for (const std::size_t j : shape[i].c_support) s += shape[i].c[static_cast<Index>(j)] * lambda[static_cast<Index>(j)];
      double add = s * af_link[t];
      const auto& dc = derivs.params[i].d_state_intercept;
      if (!dc.empty()) {
        const double* ct = dc.data() + t * k;
        for (std::size_t j = 0; j < k; ++j) add += lambda[static_cast<Index>(pos[j])] * ct[j];
      }
      grad[i] += add;
    }
    // mu = T' lambda.
    mu.setZero();
    for (const auto& e : Ts.entries) mu[static_cast<Index>(e.col)] += e.value * lambda[static_cast<Index>(e.row)];
    double gamma = beta;
    if (step == Step::Steady) {
      const double mup = mu.dot(PZ_ss);
      gamma += g_ss * mup;
      psi += (v * g_ss) * mu;
      phi += alpha - v * g_ss * g_ss * mup;
    } else {
      if (!n_zero) {
        // Sources of dP_{t+1}: 2 c' N h and 2 w' N u.
        if (any_dT) Nh.noalias() = N.view() * Hs.col(static_cast<Index>(t));
        for (std::size_t i = 0; i < np; ++i) {
          const ChainShape& sh = shape[i];
          double s = 0.0;
          for (const std::size_t j : sh.c_support) s += sh.c[static_cast<Index>(j)] * Nh[static_cast<Index>(j)];
          for (const std::size_t a_ : sh.w_support) {
            double nu = 0.0;
            for (const std::size_t b : sh.u_support) {
              nu += N.at(a_, b) * sh.u[static_cast<Index>(b)];
            }
            s += sh.w[static_cast<Index>(a_)] * nu;
          }
          grad[i] += 2.0 * s;
        }
        N.transform();  // N now holds M = T' N T
      }
      if (step == Step::Update) {
        const double F = Fs[t];
        const auto p = PZs.col(static_cast<Index>(t));
        const double mup = mu.dot(p);
        double pmp = 0.0;
        if (n_zero) {
          mp.setZero();
        } else {
          mp.noalias() = N.view() * p;
          pmp = p.dot(mp);
        }
        gamma += mup / F;
        double delta = alpha - mup * v / (F * F) + pmp / (F * F);
        x = mu * (v / F) - mp * (2.0 / F);
        if (t + 1 == t_steady) {
          delta += phi;
          x += psi;
        }
        if (n_zero) N.set_zero();
        // N = M + (Z x' + x Z') / 2 + delta Z Z'.
        for (const auto& e : Zs.entries) {
          const std::size_t zi = e.index;
          const double half = 0.5 * e.value;
          double* cz = N.col(zi);
          for (std::size_t l = 0; l < k; ++l) cz[l] += half * x[static_cast<Index>(l)];
          for (std::size_t l = 0; l < k; ++l) N.col(l)[zi] += half * x[static_cast<Index>(l)];
          for (const auto& f : Zs.entries) N.col(f.index)[zi] += delta * e.value * f.value;
        }
        n_zero = false;
      }
    }
    // lambda_t = mu - gamma Z; the observation intercept's derivative enters dv.
    lambda = mu;
    for (const auto& e : Zs.entries) lambda[static_cast<Index>(e.index)] -= gamma * e.value;
    for (std::size_t i = 0; i < np; ++i) {
      const auto& dd = derivs.params[i].d_obs_intercept;
      if (!dd.empty()) grad[i] -= gamma * dd[t];
    }
  }
  // The start: lambda_0 da_0 + tr(N_0 dP_0).
  std::vector<Vector> da0;
  std::vector<Matrix> unused;
  initial_derivatives(ss, init, derivs, da0, unused, false);
  for (std::size_t i = 0; i < np; ++i) {
    double s = 0.0;
    for (Index j = 0; j < kk; ++j) s += lambda[static_cast<Index>(pos[j])] * da0[i][j];
    grad[i] += s;
  }
  if (!n_zero) {
    Matrix N0(kk, kk);  // N_0 in the original order
    for (Index c = 0; c < kk; ++c) {
      for (Index r = 0; r < kk; ++r) N0(r, c) = N.at(pos[r], pos[c]);
    }
    add_initial_covariance_terms(ss, init, derivs, N0, grad);
  }
  return Result<std::vector<double>>(std::move(grad));
}

}  // namespace

Result<std::vector<double>> score(std::span<const double> endog, const StateSpace& ss, const KalmanInit& init,
                                  const SarimaxConfig& config, const SarimaxParams& params,
                                  bool concentrate_scale, const Columns* exog) {
  const std::size_t n = endog.size();
  if (auto e = check_length(n, init.n_diffuse, exog)) return std::unexpected(std::move(*e));
  const SystemDerivatives derivs = precompute_derivatives(config, params, ss, n, exog);
  if (derivs.n_params == 0) return std::vector<double>{};
  ScoreSums sums(derivs.n_params);
  std::optional<double> low_rank = tlkf_low_rank_pass(endog, ss, init, derivs, sums);
  if (!low_rank) {
    if (auto adjoint = score_by_adjoint(endog, ss, init, derivs, concentrate_scale)) {
      if (!*adjoint) return std::unexpected(std::move(adjoint->error()));
      return std::move(**adjoint);
    }
  }
  const double X = low_rank ? *low_rank : tlkf_full_pass(endog, ss, init, derivs, sums);
  auto sigma2 = score_scale(n, init.n_diffuse, X, concentrate_scale, "score");
  if (!sigma2) return std::unexpected(std::move(sigma2.error()));
  std::vector<double> grad(derivs.n_params);
  for (std::size_t i = 0; i < grad.size(); ++i) {
    grad[i] = 0.5 * sums.s2[i] / *sigma2 - sums.s1[i] / *sigma2 - 0.5 * sums.s3[i];
  }
  return grad;
}

Result<std::vector<std::vector<double>>> score_obs(std::span<const double> endog, const StateSpace& ss,
                                                   const KalmanInit& init, const SarimaxConfig& config,
                                                   const SarimaxParams& params, bool concentrate_scale,
                                                   const Columns* exog) {
  const std::size_t n = endog.size();
  if (auto e = check_length(n, init.n_diffuse, exog)) return std::unexpected(std::move(*e));
  const SystemDerivatives derivs = precompute_derivatives(config, params, ss, n, exog);
  if (derivs.n_params == 0) return std::vector<std::vector<double>>(n - init.n_diffuse);
  ObsRecords records;
  const double X = tlkf_pass(endog, ss, init, derivs, records);
  auto sigma2 = score_scale(n, init.n_diffuse, X, concentrate_scale, "score_obs");
  if (!sigma2) return std::unexpected(std::move(sigma2.error()));
  std::vector<std::vector<double>> out(records.v.size(), std::vector<double>(derivs.n_params));
  for (std::size_t t = 0; t < records.v.size(); ++t) {
    const double v = records.v[t], g = records.g[t];
    for (std::size_t i = 0; i < derivs.n_params; ++i) {
      const double dF = records.dF[t][i];
      out[t][i] = 0.5 * (v * v * g * g * dF / *sigma2 - g * dF) - g * v * records.dv[t][i] / *sigma2;
    }
  }
  return out;
}

}  // namespace pelmora
