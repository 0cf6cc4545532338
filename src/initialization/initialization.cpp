#include "initialization/initialization.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <vector>

namespace pelmora {

namespace {

constexpr int kMaxDoublings = 100;
constexpr double kDoublingTolerance = 1e-14;
// Jitter ladder: 1e-12 of the diagonal scale, then ten times more at each of eight steps.
constexpr double kJitterBase = 1e-12;
constexpr int kJitterSteps = 8;

bool all_finite(const Matrix& m) { return m.allFinite(); }

}  // namespace

KalmanInit KalmanInit::approximate_diffuse(std::size_t k) {
  KalmanInit init;
  init.initial_state = Vector::Zero(k);
  init.initial_cov = Matrix::Identity(k, k) * kApproxDiffuseVariance;
  init.n_diffuse = k;
  return init;
}

namespace {

// The factorisation done entry by entry: the reference for matrices with Inf or NaN entries,
// where a blocked routine may reach a different verdict (an Inf pivot passes here).
bool cholesky_by_entries(const Matrix& P) {
  const Eigen::Index k = P.rows();
  Matrix L = Matrix::Zero(k, k);
  for (Eigen::Index j = 0; j < k; ++j) {
    double pivot = P(j, j);
    for (Eigen::Index m = 0; m < j; ++m) pivot -= L(j, m) * L(j, m);
    if (!(pivot > 0.0)) return false;
    const double root = std::sqrt(pivot);
    L(j, j) = root;
    for (Eigen::Index i = j + 1; i < k; ++i) {
      double sum = P(i, j);
      for (Eigen::Index m = 0; m < j; ++m) sum -= L(i, m) * L(j, m);
      L(i, j) = sum / root;
    }
  }
  return true;
}

}  // namespace

bool cholesky_succeeds(const Matrix& P) {
  if (!P.allFinite()) return cholesky_by_entries(P);
  // Eigen's blocked factorisation stops at a pivot <= 0; with finite entries every pivot it
  // meets is finite too.
  const Eigen::LLT<Matrix> llt(P);
  if (llt.info() != Eigen::Success) return false;
  return (llt.matrixLLT().diagonal().array() > 0.0).all();
}

namespace {

struct Entry {
  Eigen::Index row, col;
  double value;
};

// The nonzero entries of M (NaN included) when there are at most `limit` of them.
bool sparse_entries(const Matrix& M, std::size_t limit, std::vector<Entry>& out) {
  out.clear();
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      const double v = M(i, j);
      if (v != 0.0 || std::isnan(v)) {
        if (out.size() == limit) return false;
        out.push_back({i, j, v});
      }
    }
  }
  return true;
}

// Whether A is exactly the shift that moves each state up by one (A(i, i+1) = 1, zeros elsewhere),
// the companion matrix of a pure moving-average model.
bool is_up_shift(const Matrix& A) {
  const Eigen::Index r = A.rows();
  for (Eigen::Index j = 0; j < r; ++j) {
    for (Eigen::Index i = 0; i < r; ++i) {
      if (A(i, j) != (j == i + 1 ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Matrix> lyapunov_doubling(const Matrix& A, const Matrix& B) {
  if (A.rows() == 0) return Matrix(0, 0);
  if (is_up_shift(A)) {
    // A is nilpotent: P = sum_j A^j B A'^j, and (A X A')(i, l) = X(i+1, l+1), so each entry is
    // B's own plus the next one down its diagonal.
    const Eigen::Index r = A.rows();
    Matrix P = B;
    for (Eigen::Index d = r - 2; d >= 0; --d) {
      for (Eigen::Index i = d; i < r - 1; ++i) {
        P(i, d) += P(i + 1, d + 1);
        if (i != d) P(d, i) += P(d + 1, i + 1);
      }
    }
    if (!all_finite(P)) return std::nullopt;
    return P;
  }
  Matrix P = B;
  Matrix A_cur = A;
  Matrix P_new(P.rows(), P.cols());
  Matrix work(P.rows(), P.cols());
  // Companion matrices keep few nonzeros in their powers (an MA part shifts, an AR column
  // spreads slowly): while A_cur has at most 2r nonzeros it is kept as a list of entries, and
  // the products go by whole columns.
  const Eigen::Index r = A.rows();
  const std::size_t sparse_limit = 2 * static_cast<std::size_t>(r);
  std::vector<Entry> entries, squared;
  entries.reserve(sparse_limit);
  squared.reserve(sparse_limit);
  bool sparse = sparse_entries(A_cur, sparse_limit, entries);
  std::vector<double> row_acc(static_cast<std::size_t>(r), 0.0);
  std::vector<Eigen::Index> touched;
  std::vector<std::vector<std::pair<Eigen::Index, double>>> by_row(static_cast<std::size_t>(r));
  for (int iter = 0; iter < kMaxDoublings; ++iter) {
    if (sparse) {
      // work = A_cur P (column by column), then P_new = P + work A_cur'.
      work.setZero();
      for (Eigen::Index l = 0; l < r; ++l) {
        const double* pc = P.data() + l * r;
        double* wc = work.data() + l * r;
        for (const Entry& e : entries) wc[e.row] += e.value * pc[e.col];
      }
      P_new = P;
      for (const Entry& e : entries) P_new.col(e.row) += e.value * work.col(e.col);
      // A_cur <- A_cur A_cur from the entries, row by row.
      for (auto& row : by_row) row.clear();
      for (const Entry& e : entries) by_row[static_cast<std::size_t>(e.row)].push_back({e.col, e.value});
      squared.clear();
      bool fits = true;
      for (Eigen::Index i = 0; i < r && fits; ++i) {
        touched.clear();
        for (const auto& [j, v] : by_row[static_cast<std::size_t>(i)]) {
          for (const auto& [m, w] : by_row[static_cast<std::size_t>(j)]) {
            if (row_acc[static_cast<std::size_t>(m)] == 0.0) touched.push_back(m);
            row_acc[static_cast<std::size_t>(m)] += v * w;
          }
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (const Eigen::Index m : touched) {
          const double v = row_acc[static_cast<std::size_t>(m)];
          row_acc[static_cast<std::size_t>(m)] = 0.0;
          if (v != 0.0 || std::isnan(v)) {
            if (squared.size() == sparse_limit) fits = false;
            else squared.push_back({i, m, v});
          }
        }
      }
      if (fits) {
        // Column-major order, as sparse_entries lists them.
        std::sort(squared.begin(), squared.end(),
                  [](const Entry& x, const Entry& y) { return x.col != y.col ? x.col < y.col : x.row < y.row; });
        entries.swap(squared);
      } else {
        A_cur.setZero();
        for (const Entry& e : entries) A_cur(e.row, e.col) = e.value;
        work.noalias() = A_cur * A_cur;
        A_cur.swap(work);
        sparse = false;
      }
    } else {
      work.noalias() = A_cur * P;
      P_new.noalias() = work * A_cur.transpose();
      P_new += P;
      work.noalias() = A_cur * A_cur;
      A_cur.swap(work);
    }
    const double diff = (P_new - P).norm();
    const double norm = P.norm();
    const double tol = std::isnan(norm) ? kDoublingTolerance : kDoublingTolerance * std::max(norm, 1.0);
    if (tol > diff) {
      if (all_finite(P_new)) return P_new;
      return std::nullopt;
    }
    P.swap(P_new);
  }
  return std::nullopt;
}

std::optional<CompanionLyapunov> CompanionLyapunov::from(const Matrix& A) {
  const Eigen::Index r = A.rows();
  if (r < 2 || A.cols() != r) return std::nullopt;
  for (Eigen::Index j = 1; j < r; ++j) {
    for (Eigen::Index i = 0; i < r; ++i) {
      if (A(i, j) != (j == i + 1 ? 1.0 : 0.0)) return std::nullopt;
    }
  }
  const Vector phi = A.col(0);
  if (!phi.allFinite()) return std::nullopt;
  // Stability by the step-down recursion (partial autocorrelations inside the unit circle).
  // Near the boundary the doubling keeps the call, as it always had it.
  Vector a = phi;
  for (Eigen::Index m = r; m >= 1; --m) {
    const double pacf = a(m - 1);
    if (!(std::abs(pacf) < kStableMargin)) return std::nullopt;
    const double denom = 1.0 - pacf * pacf;
    Vector next(m - 1);
    for (Eigen::Index i = 0; i + 1 < m; ++i) next(i) = (a(i) + pacf * a(m - 2 - i)) / denom;
    a = std::move(next);
  }
  // The first row c of P solves G c = h, where h sums B along its diagonals (see solve()).
  Matrix G = Matrix::Identity(r, r);
  for (Eigen::Index j = 0; j < r; ++j) {
    for (Eigen::Index m = 0; j + m < r; ++m) {
      G(j, 0) -= phi(m) * phi(j + m);
      if (j + m + 1 < r) G(j, j + m + 1) -= phi(m);
      if (m + 1 < r) G(j, m + 1) -= phi(j + m);
    }
  }
  CompanionLyapunov out;
  out.phi_ = phi;
  out.lu_.compute(G);
  out.G_ = std::move(G);
  return out;
}

std::optional<Matrix> CompanionLyapunov::solve(const Matrix& B) const {
  // With A = [phi | up-shift], (A P A')(a, b) = phi_a phi_b P(0,0) + phi_a P(0,b+1)
  // + phi_b P(a+1,0) + P(a+1,b+1), so P(a, b) - P(a+1, b+1) = g(a, b) depends on P only
  // through its first row c; summing g down each diagonal gives r linear equations for c, and
  // then P itself in O(r^2).
  const Eigen::Index r = phi_.size();
  Vector h = Vector::Zero(r);
  for (Eigen::Index j = 0; j < r; ++j) {
    for (Eigen::Index m = 0; j + m < r; ++m) h(j) += 0.5 * (B(m, j + m) + B(j + m, m));
  }
  Vector c = lu_.solve(h);
  // One step of refinement. Its size estimates the error of the first solve, which the residual
  // check below cannot see: with two AR roots near the unit circle (e.g. 0.999 and a seasonal
  // 0.999) the system is ill-conditioned, its residual stays tiny and c is off by ~1e-8, where
  // the doubling keeps ~1e-10.
  const Vector correction = lu_.solve(h - G_ * c);
  c += correction;
  if (!c.allFinite()) return std::nullopt;
  if (!(correction.cwiseAbs().maxCoeff() <= kRefinementTolerance * c.cwiseAbs().maxCoeff())) return std::nullopt;
  const auto first = [&](Eigen::Index j) { return j < r ? c(j) : 0.0; };
  Matrix P(r, r);
  for (Eigen::Index a = r - 1; a >= 0; --a) {
    for (Eigen::Index b = r - 1; b >= a; --b) {
      double v = phi_(a) * phi_(b) * c(0) + phi_(a) * first(b + 1) + phi_(b) * first(a + 1) +
                 0.5 * (B(a, b) + B(b, a));
      if (a + 1 < r && b + 1 < r) v += P(a + 1, b + 1);
      P(a, b) = v;
      P(b, a) = v;
    }
  }
  // The first row rebuilt from the diagonals must be c again; otherwise the system was too
  // ill-conditioned for this route.
  const double scale = std::max(P.cwiseAbs().maxCoeff(), B.cwiseAbs().maxCoeff());
  const double gap = (P.row(0).transpose() - c).cwiseAbs().maxCoeff();
  if (!(gap <= kFirstRowTolerance * scale) || !P.allFinite()) return std::nullopt;
  return P;
}

std::optional<Matrix> solve_lyapunov(const Matrix& A, const Matrix& B) {
  if (auto companion = CompanionLyapunov::from(A)) {
    if (auto P = companion->solve(B)) return P;
  }
  return lyapunov_doubling(A, B);
}

std::optional<Matrix> solve_lyapunov_general(const Matrix& A, const Matrix& B) {
  auto P = solve_lyapunov(A, B);
  if (!P) return std::nullopt;
  Matrix sym = (*P + P->transpose()) * 0.5;
  return sym;
}

KalmanInit KalmanInit::from_config_default(const StateSpace& ss, const SarimaxConfig& config) {
  const std::size_t k = ss.k_states;
  if (!config.enforce_stationarity) return approximate_diffuse(k);
  const Eigen::Index k_diff = static_cast<Eigen::Index>(ss.k_diff);
  const Eigen::Index r = static_cast<Eigen::Index>(k) - k_diff;

  const Matrix A = ss.transition.block(k_diff, k_diff, r, r);
  const Matrix R_b = ss.selection.block(k_diff, 0, r, 1);
  const Matrix B = R_b * ss.state_cov * R_b.transpose();
  auto solved = solve_lyapunov(A, B);
  if (!solved) return approximate_diffuse(k);
  Matrix P = (*solved + solved->transpose()) * 0.5;

  if (!cholesky_succeeds(P)) {
    double scale = 1.0;
    for (Eigen::Index i = 0; i < r; ++i) {
      const double v = std::abs(P(i, i));
      if (!std::isnan(v)) scale = std::max(scale, v);
    }
    double jitter = kJitterBase * scale;
    bool factorised = false;
    for (int step = 0; step < kJitterSteps && !factorised; ++step, jitter *= 10.0) {
      P.diagonal().array() += jitter;
      factorised = cholesky_succeeds(P);
    }
    if (!factorised) return approximate_diffuse(k);
  }

  // The stationary mean of the ARMA block under the first period's intercept:
  // a0 = (I - A)^{-1} c0. A stationary A has no unit eigenvalue, so I - A is invertible.
  Vector a0 = Vector::Zero(static_cast<Eigen::Index>(k));
  if (ss.state_intercept.size() >= k) {
    const Vector c0 = Eigen::Map<const Vector>(ss.state_intercept.data() + k_diff, r);
    if (!c0.isZero(0.0)) {
      const Matrix I_minus_A = Matrix::Identity(r, r) - A;
      const Vector mean = I_minus_A.fullPivLu().solve(c0);
      if (!mean.allFinite()) return approximate_diffuse(k);
      a0.segment(k_diff, r) = mean;
    }
  }

  KalmanInit init;
  init.initial_state = std::move(a0);
  init.initial_cov = Matrix::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  for (Eigen::Index i = 0; i < k_diff; ++i) init.initial_cov(i, i) = kApproxDiffuseVariance;
  init.initial_cov.block(k_diff, k_diff, r, r) = P;
  init.n_diffuse = ss.k_diff;
  init.stationary_block = std::make_pair(ss.k_diff, static_cast<std::size_t>(r));
  return init;
}

}  // namespace pelmora
