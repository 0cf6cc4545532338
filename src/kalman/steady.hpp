#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "types/linalg.hpp"

namespace pelmora {

// Steady-state switch, shared by every filter. The covariance recursion has reached its fixed
// point only when the whole predicted P repeats: P Z alone can stand still for a whole season
// while the rest of P is still moving (a seasonal AR(1) keeps P Z fixed for its first s steps).
// The relative change ||P_new - P_old||_F / max(||P_old||_F, 1e-15) must stay below the tolerance
// on 3 consecutive checks, which begin 5 observations after the burn. The tolerance is set where a
// seasonal MA near the unit circle (airline model, Theta = -0.95, 10,000 observations) still
// agrees with the never-freezing filter to about 1e-10 relative; 1e-9 left 2e-7 there.
inline constexpr double kSteadyTolerance = 1e-13;
inline constexpr int kSteadyChecks = 3;
inline constexpr std::size_t kSteadyDelay = 5;
inline constexpr double kSteadyNormFloor = 1e-15;

// Sum of squared differences and of squared reference entries, for the relative change.
struct ChangeSums {
  double diff2 = 0.0;
  double ref2 = 0.0;
  double relative() const { return std::sqrt(diff2) / std::max(std::sqrt(ref2), kSteadyNormFloor); }
};

// The previous value of a dense filter's covariance, kept for the whole-P test. Sized once.
class DenseReference {
 public:
  explicit DenseReference(const Matrix& watched) : P_(watched), ref_(watched.rows(), watched.cols()) {}
  // Relative change of the watched P against the kept one, then keeps P.
  double exchange() {
    ChangeSums sums;
    const double* p = P_.data();
    double* r = ref_.data();
    for (Eigen::Index i = 0; i < P_.size(); ++i) {
      const double d = p[i] - r[i];
      sums.diff2 += d * d;
      sums.ref2 += r[i] * r[i];
      r[i] = p[i];
    }
    return sums.relative();
  }

 private:
  const Matrix& P_;
  Matrix ref_;
};

// Counts the consecutive checks at which the filter's covariance stood still. P Z is compared
// first, at O(k) cost; only while it holds still is the whole P compared (O(k^2) through the
// covariance's `exchange`), so the test costs nothing while P Z is still moving.
class SteadyStateWatch {
 public:
  explicit SteadyStateWatch(Eigen::Index k) : pz_old_(Vector::Zero(k)) {}

  // One check on the just-predicted covariance, whose P Z is `pz_new`; true when the filter may
  // switch to its frozen gain (the caller still requires a finite, positive F).
  template <class Covariance>
  bool converged(const Vector& pz_new, Covariance& cov) {
    const double rel_pz = (pz_new - pz_old_).norm() / std::max(pz_old_.norm(), kSteadyNormFloor);
    pz_old_ = pz_new;
    if (!(rel_pz < kSteadyTolerance)) {
      count_ = 0;
      have_reference_ = false;
      return false;
    }
    const double rel = cov.exchange();
    const bool still = have_reference_ && rel < kSteadyTolerance;
    have_reference_ = true;
    count_ = still ? count_ + 1 : 0;
    return count_ >= kSteadyChecks;
  }

  // Remembers P Z without a check (the tangent-linear pass starts its reference at the burn).
  void remember(const Vector& pz_new) { pz_old_ = pz_new; }

 private:
  Vector pz_old_;
  int count_ = 0;
  bool have_reference_ = false;
};

}  // namespace pelmora
