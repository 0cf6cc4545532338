#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "params/params.hpp"
#include "types/types.hpp"

namespace pelmora {

// Maps between the unconstrained space the optimisers search and the constrained space the
// model uses. Autoregressive blocks go through partial autocorrelations (Monahan 1984; the
// Durbin-Levinson recursion), moving-average blocks through the same map negated, and sigma2
// through exp/log. Seasonal blocks are transformed in their own coefficients.

std::vector<double> constrain_stationary(std::span<const double> u);
// Total: partial autocorrelations of modulus >= 1 are floored (1e-15) into large finite values.
std::vector<double> unconstrain_stationary(std::span<const double> phi);
std::vector<double> constrain_invertible(std::span<const double> u);
// Whether the lag polynomial of an AR block (1 - phi_1 L - ...) or of an MA block
// (1 + theta_1 L + ...) has every root outside the unit circle, with every partial
// autocorrelation far enough from +-1 for the inverse map to be exact (1 - r^2 > 1e-15).
bool is_stationary(std::span<const double> phi);
bool is_invertible(std::span<const double> theta);
// A start that the optimisers could only reach pinned on the boundary of the region the
// enforcement flags require: InvalidInput naming the block and the flag.
std::optional<SarimaxError> start_outside_region(const SarimaxParams& params, const SarimaxConfig& config);
std::vector<double> unconstrain_invertible(std::span<const double> theta);

// The whole flat vector in either direction; ParamLengthMismatch on a wrong length, DataError
// for a non-positive sigma2 towards unconstrained.
Result<std::vector<double>> transform_params_inner(std::span<const double> x, const SarimaxConfig& config,
                                                   bool to_constrained);

// J' v with J the Jacobian of the map towards constrained at x (forward differences, h = 1e-7).
Result<std::vector<double>> transform_jacobian_t_vec(std::span<const double> x, const SarimaxConfig& config,
                                                     std::span<const double> v);

// Pulls a constrained-space gradient back to the unconstrained point x; the error is the
// display text of the failure.
std::expected<std::vector<double>, std::string> apply_transform_jacobian(std::span<const double> grad,
                                                                         std::span<const double> x,
                                                                         const SarimaxConfig& config);

}  // namespace pelmora
