#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "initialization/initialization.hpp"
#include "kalman/kalman.hpp"
#include "kalman/sliding_covariance.hpp"
#include "kalman/strategy.hpp"
#include "state_space/state_space.hpp"
#include "types/linalg.hpp"

namespace pelmora {

// Low-rank (Chandrasekhar-type) covariance recursion for a time-invariant model (Morf, Sidhu and
// Kailath 1974; Herbst 2015). With dP_t = P_{t+1} - P_t = W_t M_t W_t', K_t = T P_t Z and
// F_t = Z' P_t Z, the Riccati recursion P_{t+1} = T P_t T' + RQR' - K_t K_t' / F_t is the same as
//   x = W_t' Z,   F_{t+1} = F_t + x' M_t x,   K_{t+1} = K_t + T W_t M_t x,
//   W_{t+1} = T W_t - K_{t+1} x' / F_{t+1},   M_{t+1} = M_t + M_t x x' M_t / F_t,
// at O(k r) per step instead of O(k^2): the rank r of the first change never grows.
//
// When every state starts from the stationary covariance (P_0 = T P_0 T' + RQR'), the first
// change is P_1 - P_0 = -K_0 K_0' / F_0: rank one, W_0 = K_0, M_0 = -1 / F_0. With differencing
// states started at 1e6 I the first change is also of small rank, but its factor then carries the
// 1e6 in M while the change it stands for falls to the scale of sigma2 after the burn; unlike
// the full recursion, which contracts its rounding errors away, the factor keeps them (1e-5 to
// 1e-4 log-likelihood units on the airline model), so those models keep the full recursion.
struct LowRankStart {
  Matrix W;        // k x r
  Matrix M;        // r x r, symmetric
  Vector K;        // T P_0 Z
  double F = 0.0;  // Z' P_0 Z
};

// The closed-form first change, or nothing when the model does not have that shape (differencing
// states, no stationary block, an initial covariance that is not the stationary solution to
// within 1e-11, e.g. after jitter) or when k is too small for the recursion to pay.
std::optional<LowRankStart> low_rank_start(const StateSpace& ss, const KalmanInit& init, const SparseT& Ts,
                                           const SparseZ& Zs);

// The log-likelihood through the low-rank recursion; the same numbers as kalman_core without
// per-step results, to rounding. Nothing when it does not apply or meets a prediction variance
// that is not positive and finite: the caller then runs the full recursion, which owns the
// treatment of such steps.
std::optional<Result<KalmanFilterOutput>> kalman_low_rank(std::span<const double> y, const StateSpace& ss,
                                                          const KalmanInit& init, bool concentrate_scale,
                                                          const SparseT& Ts, const SparseZ& Zs);

// The system as the low-rank recursion runs it, in the filter's state order: T and Z, the
// selection column R, where each original state sits (null: the original order) and, by
// position, which rows of T copy the state before them (null: none known).
struct LowRankSystem {
  const SparseT& Ts;
  const SparseZ& Zs;
  Vector R;
  const std::size_t* position = nullptr;
  const std::uint8_t* copies = nullptr;
};

// The factor of P_{t+1} - P_t for a predicted covariance P_t in the middle of a run of the full
// recursion, when that change has small rank, as it has once the diffuse start of differencing
// states is absorbed: the change's rank never grows, and after the burn its factor is at the
// scale of the data, not of the diffuse variance. Nothing when the change is not of small rank
// or the factor misses it by more than rounding.
std::optional<LowRankStart> low_rank_handover(const StateSpace& ss, const LowRankSystem& sys,
                                              const SlidingCovariance& cov);

// The rest of a run from step t0 on through the low-rank recursion, given the state a_{t0}, the
// predicted covariance P_{t0} (the system's order) and the likelihood sums of the steps before; out holds the
// residuals of those steps. Nothing when the handover does not apply or meets a prediction
// variance that is not positive and finite (out.residuals may then hold extra entries).
std::optional<Result<KalmanFilterOutput>> continue_low_rank(std::span<const double> y, const StateSpace& ss,
                                                            const LowRankSystem& sys, std::size_t t0,
                                                            std::size_t burn, const Vector& a,
                                                            const SlidingCovariance& cov, double sum_log_f,
                                                            double sum_v2_f, bool concentrate_scale,
                                                            KalmanFilterOutput& out);


}  // namespace pelmora
