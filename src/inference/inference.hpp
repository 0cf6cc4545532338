#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "types/linalg.hpp"
#include "types/types.hpp"

namespace pelmora {

// Standard errors and the rest of the inference at a fitted (constrained) parameter vector.
struct InferenceResult {
  std::string method;
  std::vector<double> cov_params;  // n_params x n_params, row by row
  std::vector<double> std_err;
  std::vector<double> z_stat;
  std::vector<double> p_value;
  std::vector<double> ci_lower;
  std::vector<double> ci_upper;
  std::string status;                  // "ok", "partial" or "failed"
  std::optional<std::string> message;  // why the status is not "ok"
  std::size_t n_params = 0;
};

// Standard errors, z statistics, two-sided normal p-values, (1 - alpha) intervals and the
// covariance of the estimates, from the information matrix of `method`: "hessian" (the negative
// Hessian of the log-likelihood, differenced in the unconstrained space and mapped back through
// the transform Jacobian) or "opg" (the outer product of the per-observation scores). A model
// without parameters returns at once, whatever the method text.
Result<InferenceResult> compute_inference(std::span<const double> endog, const SarimaxConfig& config,
                                          std::span<const double> params, double alpha, std::string_view method,
                                          const Columns* exog);

// The exact log-likelihood (the filter of sarimax_loglike, simple differencing included) at the
// constrained image of the unconstrained vector x; "non-finite loglike" for a value that is not
// finite.
Result<double> eval_loglike_at_unconstrained(std::span<const double> x, const SarimaxConfig& config,
                                             std::span<const double> endog, const Columns* exog);

// The log-likelihood and its gradient at an unconstrained point; nothing where they fail.
using LoglikeAt = std::function<std::optional<double>(std::span<const double>)>;
using GradientAt = std::function<std::optional<std::vector<double>>(std::span<const double>)>;

// Step of the coordinate i of the Hessian: 1e-4 max(|x_i|, 1), at least 1e-5.
double hessian_step(double x_i);

// Hessian of the log-likelihood in the unconstrained parameters at x, from central differences
// of the analytic gradient (the tangent-linear score pulled back with the transform Jacobian),
// symmetrised. Differencing the gradient keeps the error at the score's rounding over h, where
// second differences of the likelihood divide its rounding (about 1e-6 beside the 1e6 diffuse
// variance) by h^2 = 1e-8. An entry with no gradient on either side falls back to the second
// differences of the log-likelihood, and is NaN where those fail. Fails only at the centre.
Result<Matrix> numerical_hessian(std::span<const double> x, const SarimaxConfig& config,
                                 std::span<const double> endog, const Columns* exog);

// The two differencing schemes on any function: central differences of the gradient with
// steps hessian_step(x_i), symmetrised, with second differences of `loglike` for an entry that
// no gradient row covers; and second differences alone. L0 = loglike(x). Failed evaluations
// give NaN entries.
Matrix hessian_from_gradients(std::span<const double> x, double L0, const LoglikeAt& loglike,
                              const GradientAt& gradient);
Matrix hessian_from_second_differences(std::span<const double> x, double L0, const LoglikeAt& loglike);

// The same Hessian from second differences of the log-likelihood alone (1 + 2 n^2 evaluations);
// failed evaluations away from the centre give NaN entries.
Result<Matrix> second_difference_hessian(std::span<const double> x, const SarimaxConfig& config,
                                         std::span<const double> endog, const Columns* exog);

// J[i][j] = d theta_i / d x_j of the map to constrained space, forward differences with step 1e-7.
Result<Matrix> transform_jacobian(std::span<const double> x, const SarimaxConfig& config);

// Inverse by explicit cofactor formulas for n <= 4 (none when the determinant is exactly 0) and
// LU with partial pivoting above (none on an exactly zero pivot). A near-singular matrix is
// inverted as it is.
std::optional<Matrix> invert_general(const Matrix& a);

// Moore-Penrose inverse from the full SVD; singular values at or below `threshold` count as 0.
Matrix pseudo_inverse(const Matrix& a, double threshold);

// The information matrix in the constrained parameters by either method.
Result<Matrix> hessian_information(std::span<const double> endog, const SarimaxConfig& config,
                                   std::span<const double> params, const Columns* exog);
// With simple differencing the scores are those of the differenced series and regressors (the
// series the likelihood is computed on), with N its length.
Result<Matrix> opg_information(std::span<const double> endog, const SarimaxConfig& config,
                               std::span<const double> params, const Columns* exog);

// Inverts the information (pseudo-inverse with threshold n 1e-10 when it is exactly singular)
// and derives every statistic; `method` is left empty for the caller.
InferenceResult inference_from_information(const Matrix& information, std::span<const double> params,
                                           double alpha);

}  // namespace pelmora
