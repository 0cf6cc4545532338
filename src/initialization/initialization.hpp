#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "state_space/state_space.hpp"
#include "types/linalg.hpp"
#include "types/types.hpp"

namespace pelmora {

// Variance given to states whose initial distribution is unknown.
inline constexpr double kApproxDiffuseVariance = 1e6;

// Initial state distribution. The first n_diffuse observations (the burn) are excluded from
// the likelihood.
struct KalmanInit {
  // (start, size) of the ARMA block when it starts from its stationary distribution.
  std::optional<std::pair<std::size_t, std::size_t>> stationary_block;
  Vector initial_state;
  Matrix initial_cov;
  std::size_t n_diffuse = 0;

  // Every state at mean 0 with variance 1e6; burn k.
  static KalmanInit approximate_diffuse(std::size_t k);

  // Differencing states approximately diffuse; the ARMA block at its stationary mean and
  // covariance when stationarity is enforced. Never fails: any numerical failure falls back to
  // approximate_diffuse.
  static KalmanInit from_config_default(const StateSpace& state_space, const SarimaxConfig& config);
};

// Solves P = A P A' + B by doubling; absent when it does not converge in 100 doublings or
// the solution is not finite.
std::optional<Matrix> lyapunov_doubling(const Matrix& A, const Matrix& B);

// Solves P = A P A' + B for a stable companion matrix A (first column phi, ones just above the
// diagonal: the ARMA block of the state space) in O(r^3 / 3) once per A and O(r^2) per B,
// instead of the doubling's O(r^3) per step. `from` declines other matrices and A whose AR
// polynomial is not clearly stable; `solve` declines (nullopt) where the linear system is too
// ill-conditioned to reproduce its own first row or for its refinement step to be negligible.
// B is symmetrised.
class CompanionLyapunov {
 public:
  static std::optional<CompanionLyapunov> from(const Matrix& A);
  std::optional<Matrix> solve(const Matrix& B) const;

 private:
  // Partial autocorrelations at least this close to 1 in magnitude leave the call to the doubling.
  static constexpr double kStableMargin = 1.0 - 1e-6;
  static constexpr double kFirstRowTolerance = 1e-12;
  // A refinement step larger than this fraction of the solution: too ill-conditioned.
  static constexpr double kRefinementTolerance = 1e-12;
  Vector phi_;
  Matrix G_;
  Eigen::PartialPivLU<Matrix> lu_;
};

// The companion route where it applies, otherwise lyapunov_doubling.
std::optional<Matrix> solve_lyapunov(const Matrix& A, const Matrix& B);

// solve_lyapunov followed by symmetrisation.
std::optional<Matrix> solve_lyapunov_general(const Matrix& A, const Matrix& B);

// True when a Cholesky factorisation of the symmetric matrix succeeds, i.e. every pivot is
// strictly positive (NaN pivots fail).
bool cholesky_succeeds(const Matrix& P);

}  // namespace pelmora
