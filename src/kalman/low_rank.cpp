#include "kalman/low_rank.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <cmath>
#include <utility>

#include "kalman/steady.hpp"

namespace pelmora {

namespace {

using Index = Eigen::Index;
// The factor with each state's r entries side by side: a copy row of T then moves one row, and
// one sweep from the last state up applies T and updates the gain and the factor.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The initial covariance must solve P_0 = T P_0 T' + RQR' for the closed form to hold; the
// doubling meets it to about 1e-14, a jittered covariance misses it by far more.
constexpr double kStationaryResidual = 1e-11;
// The rank-one recursion pays from this many states on; below, the full one is as cheap.
constexpr std::size_t kRankShare = 4;
// Steps between two steady-state checks of the low-rank recursion.
constexpr std::size_t kCheckEvery = 4;
// The MA polynomial's smallest magnitude on the unit circle, relative to the sum of its
// coefficients' magnitudes, below which the low-rank recursion is not used; the grid of points
// besides +-1 and the seasonal roots of unity.
constexpr double kMaVanishing = 1e-4;
constexpr std::size_t kMaGrid = 64;
// Probe vectors for the rank of the change at a handover; eigenvalues dropped below a floor
// (this fraction of the covariance's largest entry), and the largest entry of what the factor
// may then miss, in floors.
constexpr Eigen::Index kHandoverProbes = 10;
constexpr Eigen::Index kResidualProbes = 2;
constexpr double kHandoverDrop = 1e-15;
constexpr double kHandoverResidual = 8.0;
// Far above the floor in relative terms, for the early verdict on the probes' range.
constexpr double kClearlyFullRank = 1e-13;
// A covariance whose largest entry is below this fraction of the diffuse variance has absorbed
// its diffuse start.
constexpr double kAbsorbed = 1e-3;

// The relative change of P for the steady-state test, from its factor: ||W M W'||_F through the
// r x r Gram matrix G = W'W, against F / ||Z||^2, which never exceeds ||P||_F. The test is then
// at least as strict as one on the whole covariance.
class FactorChange {
 public:
  FactorChange(const RowMatrix& W, const Matrix& M, const double& F, double z_norm2)
      : W_(W), M_(M), F_(F), z_norm2_(z_norm2), G_(W.cols(), W.cols()), MG_(W.cols(), W.cols()) {}

  double exchange() {
    // G = W'W as a sum of the rows' outer products (upper triangle, then mirrored).
    const Index k = W_.rows(), r = W_.cols();
    G_.setZero();
    for (Index i = 0; i < k; ++i) {
      const double* w = W_.data() + i * r;
      for (Index b = 0; b < r; ++b)
        for (Index a = 0; a <= b; ++a) G_(a, b) += w[a] * w[b];
    }
    for (Index b = 0; b < r; ++b)
      for (Index a = 0; a < b; ++a) G_(b, a) = G_(a, b);
    MG_.noalias() = M_.lazyProduct(G_);
    double trace = 0.0;
    for (Index i = 0; i < MG_.rows(); ++i)
      for (Index j = 0; j < MG_.cols(); ++j) trace += MG_(i, j) * MG_(j, i);
    const double lower = F_ / z_norm2_;
    return std::sqrt(std::max(trace, 0.0)) / std::max(lower, kSteadyNormFloor);
  }

 private:
  const RowMatrix& W_;
  const Matrix& M_;
  const double& F_;
  double z_norm2_;
  Matrix G_, MG_;
};

// Whether the MA polynomial of the ARMA block nearly vanishes somewhere on the unit circle,
// relative to the sum of its coefficients' magnitudes: at z = +-1, the seasonal period's roots of
// unity, and a grid. With two MA roots near the same point there, an error in the gain of the
// low-rank recursion is amplified roughly by the inverse of that product instead of dying out
// as in the full recursion (1e-9 relative off at n = 20,000 for an airline model with MA
// parameters -0.9999 and -0.99), so such models keep the full recursion.
bool ma_nearly_vanishes_on_unit_circle(const StateSpace& ss) {
  const std::size_t k = ss.k_states, r = k - ss.k_diff;
  if (r < 2) return false;
  std::vector<double> theta(r);
  double total = 0.0;
  for (std::size_t j = 0; j < r; ++j) {
    theta[j] = ss.selection(static_cast<Index>(ss.k_diff + j), 0);
    total += std::abs(theta[j]);
  }
  double smallest = std::numeric_limits<double>::infinity();
  const auto at = [&](double angle) {
    const std::complex<double> z = std::polar(1.0, angle);
    std::complex<double> v = 0.0;
    for (std::size_t j = r; j-- > 0;) v = v * z + theta[j];
    smallest = std::min(smallest, std::abs(v));
  };
  for (std::size_t j = 0; j < kMaGrid; ++j) at(2.0 * std::numbers::pi * static_cast<double>(j) / kMaGrid);
  if (ss.period > 1) {
    for (std::size_t j = 0; j < ss.period; ++j) at(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(ss.period));
  }
  return smallest < kMaVanishing * total;
}

}  // namespace

std::optional<LowRankStart> low_rank_start(const StateSpace& ss, const KalmanInit& init, const SparseT& Ts,
                                           const SparseZ& Zs) {
  const std::size_t k = ss.k_states;
  if (ss.k_diff != 0 || init.n_diffuse != 0 || !init.stationary_block) return std::nullopt;
  if (init.stationary_block->first != 0 || init.stationary_block->second != k) return std::nullopt;
  if (kRankShare > k) return std::nullopt;
  if (ma_nearly_vanishes_on_unit_circle(ss)) return std::nullopt;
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

namespace {

// T as the sweep uses it: per row, either a copy of the state before it, or a general row,
// whose value (from the entries) is formed before the sweep overwrites anything.
class ChainTransition {
 public:
  ChainTransition(const SparseT& Ts, const std::uint8_t* copies) : slot_(Ts.k, kCopy) {
    for (std::size_t i = 0; i < Ts.k; ++i) {
      // Row 0 has no state before it: a copy there is a chain head fed by nothing but entries.
      if (copies == nullptr || copies[i] == 0 || i == 0) {
        slot_[i] = static_cast<Index>(rows_.size());
        rows_.push_back(i);
      }
    }
    for (const auto& e : Ts.entries) {
      if (slot_[e.row] != kCopy) general_.push_back({static_cast<Index>(slot_[e.row]), static_cast<Index>(e.col), e.value});
    }
  }

  Index n_general() const { return static_cast<Index>(rows_.size()); }
  std::size_t k() const { return slot_.size(); }
  // The general rows of T X, into out (n_general() x r, row-major like X).
  template <class X, class Out>
  void general_rows(const X& x, Out& out) const {
    out.setZero();
    for (const auto& e : general_) out.row(e.slot) += e.value * x.row(e.col);
  }
  // Where row i of T X comes from: slot >= 0 in the general rows, kCopy for row i-1 of X.
  Index slot(std::size_t i) const { return slot_[i]; }
  static constexpr Index kCopy = -1;

 private:
  struct Term {
    Index slot, col;
    double value;
  };
  std::vector<Index> slot_;
  std::vector<std::size_t> rows_;
  std::vector<Term> general_;
};

// One sweep from the last state up: u = row i of T W (a row of W, or of UG for general rows),
// K_i += u mx, W_i = u - K_i xs'. Rows are overwritten only after the row below read them.
template <int R>
void sweep(const ChainTransition& T, Index r_dynamic, const double* UG, const double* mx, const double* xs,
           double* W, double* K) {
  const Index r = R > 0 ? R : r_dynamic;
  const std::size_t k = T.k();
  for (std::size_t i = k; i-- > 0;) {
    const Index sl = T.slot(i);
    double* w = W + static_cast<Index>(i) * r;
    const double* u = sl == ChainTransition::kCopy ? w - r : UG + sl * r;
    double kn = K[i];
    for (Index j = 0; j < r; ++j) kn += u[j] * mx[j];
    K[i] = kn;
    for (Index j = 0; j < r; ++j) w[j] = u[j] - kn * xs[j];
  }
}

// The sweep with its inner length fixed at compile time for the usual ranks.
void sweep_for_rank(const ChainTransition& T, Index r, const double* UG, const double* mx, const double* xs,
                    double* W, double* K) {
  switch (r) {
    case 1: return sweep<1>(T, r, UG, mx, xs, W, K);
    case 2: return sweep<2>(T, r, UG, mx, xs, W, K);
    case 3: return sweep<3>(T, r, UG, mx, xs, W, K);
    case 4: return sweep<4>(T, r, UG, mx, xs, W, K);
    case 5: return sweep<5>(T, r, UG, mx, xs, W, K);
    case 6: return sweep<6>(T, r, UG, mx, xs, W, K);
    case 7: return sweep<7>(T, r, UG, mx, xs, W, K);
    case 8: return sweep<8>(T, r, UG, mx, xs, W, K);
    default: return sweep<0>(T, r, UG, mx, xs, W, K);
  }
}

// The recursion from step t0 on, given P_{t0} Z (as F and K), the factor of P_{t0+1} - P_{t0},
// the state a_{t0} and the sums of the steps before; residuals are appended to out.
std::optional<Result<KalmanFilterOutput>> low_rank_loop(std::span<const double> y, const StateSpace& ss,
                                                        const LowRankSystem& sys, std::size_t t0, std::size_t burn,
                                                        LowRankStart start, Vector a, double sum_log_f,
                                                        double sum_v2_f, bool concentrate_scale,
                                                        KalmanFilterOutput& out) {
  const std::size_t n = y.size(), k = ss.k_states;
  const Index kk = static_cast<Index>(k), r = start.W.cols();
  const SparseZ& Zs = sys.Zs;

  // Work space, sized once for the call.
  const ChainTransition T(sys.Ts, sys.copies);
  const Index g = T.n_general();
  RowMatrix W = start.W, UG(g, r);
  Matrix M = std::move(start.M);
  Vector K = std::move(start.K), aG(g), x(r), mx(r), xs(r);
  double F = start.F;
  double z_norm2 = 0.0;
  for (const auto& e : Zs.entries) z_norm2 += e.value * e.value;
  SteadyStateWatch watch(kk);
  FactorChange change(W, M, F, z_norm2);
  const bool use_state_intercept = ss.state_intercept.size() == n * k;
  std::vector<double> c_t(use_state_intercept ? k : 0, 0.0);  // c_t in the system's order

  out.residuals.reserve(n);
  bool steady = false;
  for (std::size_t t = t0; t < n; ++t) {
    const double d_t = t < ss.obs_intercept.size() ? ss.obs_intercept[t] : 0.0;
    double za = 0.0;
    for (const auto& e : Zs.entries) za += e.value * a[static_cast<Index>(e.index)];
    const double v = y[t] - za - d_t;
    out.residuals.push_back(v);
    if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;

    // a <- T a + c_t + K v / F, in place from the last state up.
    if (use_state_intercept) {
      const double* c = ss.state_intercept.data() + t * k;
      for (std::size_t i = 0; i < k; ++i) c_t[sys.position ? sys.position[i] : i] = c[i];
    }
    T.general_rows(a, aG);
    const double gain = v / F;
    for (std::size_t i = k; i-- > 0;) {
      const Index ii = static_cast<Index>(i), sl = T.slot(i);
      const double moved = sl == ChainTransition::kCopy ? a[ii - 1] : aG[sl];
      a[ii] = moved + (use_state_intercept ? c_t[i] : 0.0) + K[ii] * gain;
    }
    if (t >= burn) {
      sum_log_f += std::log(F);
      sum_v2_f += v * v / F;
    }
    if (steady) continue;

    // x = W' Z, F_{t+1} = F + x' M x, then one sweep: u = row i of T W, K_i += u mx,
    // W_i = u - K_i x' / F_{t+1}.
    x.setZero();
    for (const auto& e : Zs.entries) x += e.value * W.row(static_cast<Index>(e.index)).transpose();
    mx.noalias() = M.lazyProduct(x);
    const double F_next = F + x.dot(mx);
    xs = x / F_next;
    T.general_rows(W, UG);
    sweep_for_rank(T, r, UG.data(), mx.data(), xs.data(), W.data(), K.data());
    for (Index j = 0; j < r; ++j)
      for (Index i = 0; i < r; ++i) M(i, j) += mx[i] * mx[j] / F;
    F = F_next;
    // The whole-change test costs k r^2 against the step's k r: taken every few steps, its three
    // consecutive passes then span a longer stretch than those of the full recursion.
    if (t >= burn + kSteadyDelay && (t - t0) % kCheckEvery == 0 && watch.converged(K, change) &&
        std::isfinite(F) && F > 0.0) {
      steady = true;
    }
  }
  if (!std::isfinite(sum_log_f) || !std::isfinite(sum_v2_f)) return std::nullopt;
  auto sums = loglike_from_sums(sum_log_f, sum_v2_f, n - burn, concentrate_scale, ss.state_cov(0, 0));
  if (!sums) return Result<KalmanFilterOutput>(std::unexpected(std::move(sums.error())));
  out.loglike = sums->first;
  out.scale = sums->second;
  out.nobs = n - burn;
  return Result<KalmanFilterOutput>(std::move(out));
}

}  // namespace

std::optional<Result<KalmanFilterOutput>> kalman_low_rank(std::span<const double> y, const StateSpace& ss,
                                                          const KalmanInit& init, bool concentrate_scale,
                                                          const SparseT& Ts, const SparseZ& Zs) {
  auto start = low_rank_start(ss, init, Ts, Zs);
  if (!start) return std::nullopt;
  KalmanFilterOutput out;
  const LowRankSystem sys{Ts, Zs, ss.selection.col(0), nullptr, nullptr};
  return low_rank_loop(y, ss, sys, 0, init.n_diffuse, std::move(*start), init.initial_state, 0.0, 0.0,
                       concentrate_scale, out);
}

std::optional<LowRankStart> low_rank_handover(const StateSpace& ss, const LowRankSystem& sys,
                                              const SlidingCovariance& cov) {
  const Index kk = static_cast<Index>(ss.k_states);
  const SparseT& Ts = sys.Ts;
  const SparseZ& Zs = sys.Zs;
  // A diffuse direction not yet observed would put the 1e6 into the factor.
  const double p_scale = cov.max_diagonal();
  if (!(p_scale > 0.0) || !(p_scale < kAbsorbed * kApproxDiffuseVariance)) return std::nullopt;
  if (ma_nearly_vanishes_on_unit_circle(ss)) return std::nullopt;
  LowRankStart s;
  Vector PZ = Vector::Zero(kk), column(kk);
  for (const auto& e : Zs.entries) {
    cov.column(e.index, column);
    PZ += e.value * column;
  }
  for (const auto& e : Zs.entries) s.F += e.value * PZ[static_cast<Index>(e.index)];
  if (!(s.F > 0.0) || !std::isfinite(s.F)) return std::nullopt;
  s.K = Vector::Zero(kk);
  for (const auto& e : Ts.entries) s.K[static_cast<Index>(e.row)] += e.value * PZ[static_cast<Index>(e.col)];

  // D = P_{t+1} - P_t = T (P - PZ PZ' / F) T' + RQR' - P, only ever applied to a few columns:
  // D X = T (P T'X - PZ K'X / F) + R q R'X - P X, two products with P, no k x k matrix.
  const double q = ss.state_cov(0, 0);
  Matrix V, A;
  const auto apply_D = [&](const Matrix& X, Matrix& out) {
    V.setZero(kk, X.cols());
    for (const auto& e : Ts.entries) V.row(static_cast<Index>(e.col)) += e.value * X.row(static_cast<Index>(e.row));
    cov.multiply(V, A);
    A.noalias() -= PZ * ((s.K.transpose() * X) / s.F);
    out.setZero(kk, X.cols());
    for (const auto& e : Ts.entries) out.row(static_cast<Index>(e.row)) += e.value * A.row(static_cast<Index>(e.col));
    out.noalias() += (q * sys.R) * (sys.R.transpose() * X);
    cov.multiply(X, A);
    out -= A;
  };
  // Fixed probe vectors, entries in [-1/2, 1/2).
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto probes = [&](Index m) {
    Matrix out(kk, m);
    for (Index j = 0; j < m; ++j) {
      for (Index i = 0; i < kk; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        out(i, j) = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      }
    }
    return out;
  };

  // The range of D from the probes, then the eigenpairs of D on that range. A change of larger
  // rank than the probes can show is left to the full recursion.
  const Index m = std::min<Index>(kHandoverProbes, kk);
  Matrix range;
  apply_D(probes(m), range);
  if (!range.allFinite()) return std::nullopt;
  const Eigen::HouseholderQR<Matrix> qr(range);
  // A range whose last two directions are still well above rounding is not of small rank: the
  // usual verdict for a full-rank change, reached before the larger products below.
  const auto R_diag = qr.matrixQR().diagonal().cwiseAbs();
  if (R_diag.tail(2).minCoeff() > kClearlyFullRank * R_diag[0]) return std::nullopt;
  const Matrix Q = qr.householderQ() * Matrix::Identity(kk, m);
  Matrix DQ;
  apply_D(Q, DQ);
  const Matrix B = Q.transpose() * DQ;
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(0.5 * (B + B.transpose()));
  if (eig.info() != Eigen::Success) return std::nullopt;
  // Eigenvalues below the floor are rounding of D itself. The rounding that the 1e6 diffuse
  // start leaves in P (about 1e6 * eps) is kept: the full recursion carries it too, and at small
  // scales of the data it is not smaller than parts of the change that matter.
  const double drop = kHandoverDrop * p_scale;
  std::vector<Index> kept;
  for (Index j = 0; j < m; ++j) {
    if (std::abs(eig.eigenvalues()[j]) > drop) kept.push_back(j);
  }
  if (kept.empty() || static_cast<Index>(kept.size()) > m - 2) return std::nullopt;
  const Index r = static_cast<Index>(kept.size());
  s.W.resize(kk, r);
  s.M = Matrix::Zero(r, r);
  for (Index j = 0; j < r; ++j) {
    s.W.col(j) = Q * eig.eigenvectors().col(kept[static_cast<std::size_t>(j)]);
    s.M(j, j) = eig.eigenvalues()[kept[static_cast<std::size_t>(j)]];
  }
  // What the factor misses, seen through fresh probes: (D - W M W') X at rounding level.
  const Matrix check = probes(kResidualProbes);
  Matrix missed;
  apply_D(check, missed);
  missed.noalias() -= s.W * (s.M * (s.W.transpose() * check));
  const double residual = missed.cwiseAbs().maxCoeff();
  if (!(residual <= kHandoverResidual * drop * std::sqrt(static_cast<double>(kk)))) return std::nullopt;
  return s;
}

std::optional<Result<KalmanFilterOutput>> continue_low_rank(std::span<const double> y, const StateSpace& ss,
                                                            const LowRankSystem& sys, std::size_t t0,
                                                            std::size_t burn, const Vector& a,
                                                            const SlidingCovariance& cov, double sum_log_f,
                                                            double sum_v2_f, bool concentrate_scale,
                                                            KalmanFilterOutput& out) {
  auto start = low_rank_handover(ss, sys, cov);
  if (!start) return std::nullopt;
  return low_rank_loop(y, ss, sys, t0, burn, std::move(*start), a, sum_log_f, sum_v2_f, concentrate_scale, out);
}

}  // namespace pelmora
