/*
 * Computes standard errors, z statistics, p-values and confidence intervals from an information
 * matrix. That matrix is either the negated numerical Hessian of the log-likelihood or the summed
 * outer product of per-observation scores. On the Hessian route, parameters are mapped to the
 * unconstrained space, where UnconstrainedModel evaluates the log-likelihood and gradients.
 * hessian_from_gradients central-differences the gradients and falls back to SecondDifferences of
 * the log-likelihood where they fail, and the result is pulled back through the inverse of the
 * numerical transform Jacobian. inference_from_information inverts the information by cofactors up
 * to 4 x 4, by LU above that, or by an SVD pseudo-inverse when exact inversion fails.
 */
#include "inference/inference.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "inference/distributions.hpp"
#include "initialization/initialization.hpp"
#include "params/params.hpp"
#include "params/transforms.hpp"
#include "pipeline/pipeline.hpp"
#include "score/score.hpp"
#include "state_space/state_space.hpp"

namespace pelmora {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Forward-difference step of the transform Jacobian (absolute).
constexpr double kJacobianStep = 1e-7;
// Singular values at or below n * 1e-10 are dropped by the pseudo-inverse (absolute threshold).
constexpr double kPinvThresholdPerParam = 1e-10;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The model seen from the unconstrained space: log-likelihood and its gradient at any x. The
// series is prepared (differenced under simple differencing) once for the gradient passes.
class UnconstrainedModel {
 public:
  // Holds a span and references only, so endog, config and exog must outlive the model.
  UnconstrainedModel(std::span<const double> endog, const SarimaxConfig& config, const Columns* exog)
      : endog_(endog), config_(config), exog_(exog) {}
  // The prepared inputs point into storage_.
  UnconstrainedModel(const UnconstrainedModel&) = delete;
  UnconstrainedModel& operator=(const UnconstrainedModel&) = delete;

  // The raw series is passed to eval_loglike_at_unconstrained on every call; only gradient caches
  // prepared filter inputs.
  Result<double> loglike(std::span<const double> x) const {
    return eval_loglike_at_unconstrained(x, config_, endog_, exog_);
  }

  // J(x)' score(theta(x)), or nothing when any stage fails or the result is not finite.
  std::optional<std::vector<double>> gradient(std::span<const double> x) {
    // Inputs are prepared on the first gradient call and reused afterwards; a failed preparation
    // is not stored, so the next call tries again.
    if (!inputs_) {
      auto inputs = filter_inputs(endog_, config_, exog_, storage_);
      if (!inputs) return std::nullopt;
      inputs_ = *inputs;
    }
    // true maps unconstrained values to constrained ones, as in eval_loglike_at_unconstrained;
    // hessian_information passes false to go from params to x.
    auto constrained = transform_params_inner(x, config_, true);
    if (!constrained) return std::nullopt;
    auto params = SarimaxParams::from_flat(*constrained, config_);
    if (!params) return std::nullopt;
    auto ss = StateSpace::build(config_, *params, inputs_->y.size(), inputs_->exog);
    if (!ss) return std::nullopt;
    const KalmanInit init = KalmanInit::from_config_default(*ss, config_);
    // The score is taken with respect to the constrained parameters, on the prepared series and
    // regressors.
    auto g = score(inputs_->y, *ss, init, config_, *params, config_.concentrate_scale, inputs_->exog);
    if (!g || !all_finite(*g)) return std::nullopt;
    auto J = transform_jacobian(x, config_);
    if (!J) return std::nullopt;
    // Chain rule: dL/dx = J' dL/dtheta, where J = dtheta/dx has one row per constrained value and
    // one column per unconstrained coordinate.
    const Vector pulled = J->transpose() * Eigen::Map<const Vector>(g->data(), idx(g->size()));
    std::vector<double> out(pulled.data(), pulled.data() + pulled.size());
    if (!all_finite(out)) return std::nullopt;
    return out;
  }

 private:
  std::span<const double> endog_;
  const SarimaxConfig& config_;
  const Columns* exog_;
  std::optional<PreparedEndog> storage_;
  std::optional<FilterInputs> inputs_;
};

// Second differences of the log-likelihood, evaluated on demand: L(x +- h_i e_i) once per
// coordinate, the four corners once per pair. Failed evaluations are NaN.
class SecondDifferences {
 public:
  // Steps h_i come from hessian_step at the centre point. plus_ and minus_ cache the
  // single-coordinate shifts, so diagonal(i) costs two evaluations however often it is asked for.
  SecondDifferences(const LoglikeAt& loglike, std::span<const double> x, double L0)
      : loglike_(loglike), point_(x.begin(), x.end()), L0_(L0), plus_(x.size()), minus_(x.size()) {
    for (double v : x) h_.push_back(hessian_step(v));
  }

  double diagonal(std::size_t i) {
    if (!plus_[i]) {
      plus_[i] = at({{i, h_[i]}});
      minus_[i] = at({{i, -h_[i]}});
    }
    // Central second difference. For L = -x^2 at x = 0 with h = 1e-4: (-h^2 - 0 - h^2) / h^2 = -2.
    // A NaN from a failed evaluation carries through to the entry.
    return (*plus_[i] - 2.0 * L0_ + *minus_[i]) / (h_[i] * h_[i]);
  }

  // The four corners are not cached, because each pair is requested at most once by the callers in
  // this file.
  double cross(std::size_t i, std::size_t j) {
    const double pp = at({{i, h_[i]}, {j, h_[j]}});
    const double pm = at({{i, h_[i]}, {j, -h_[j]}});
    const double mp = at({{i, -h_[i]}, {j, h_[j]}});
    const double mm = at({{i, -h_[i]}, {j, -h_[j]}});
    // For L = x_i x_j at the origin the corners are h_i h_j, -h_i h_j, -h_i h_j and h_i h_j, so
    // the numerator is 4 h_i h_j and the result is 1.
    return (pp - pm - mp + mm) / (4.0 * h_[i] * h_[j]);
  }

 private:
  // Shifts point_ in place and undoes the shifts after the call, so the stored centre is reused
  // without copying it for every evaluation.
  double at(std::initializer_list<std::pair<std::size_t, double>> shifts) {
    for (const auto& [i, s] : shifts) point_[i] += s;
    const std::optional<double> L = loglike_(point_);
    for (const auto& [i, s] : shifts) point_[i] -= s;
    return L ? *L : kNaN;
  }

  const LoglikeAt& loglike_;
  std::vector<double> point_;
  std::vector<double> h_;
  double L0_;
  std::vector<std::optional<double>> plus_, minus_;
};

// Inverse of an n x n matrix, n <= 4, as the transposed cofactor matrix over the determinant.
std::optional<Matrix> invert_small(const Matrix& a) {
  const Eigen::Index n = a.rows();
  if (n == 0) return Matrix(0, 0);
  if (n == 1) {
    if (a(0, 0) == 0.0) return std::nullopt;
    return Matrix::Constant(1, 1, 1.0 / a(0, 0));
  }
  // Determinant of the minor without row r and column c, by cofactor expansion (at most 3 x 3).
  auto minor_det = [&](Eigen::Index r, Eigen::Index c) {
    Eigen::Index rows[3], cols[3], m = 0;
    for (Eigen::Index i = 0; i < n; ++i)
      if (i != r) rows[m++] = i;
    m = 0;
    for (Eigen::Index j = 0; j < n; ++j)
      if (j != c) cols[m++] = j;
    auto e = [&](int i, int j) { return a(rows[i], cols[j]); };
    switch (n - 1) {
      case 1:
        return e(0, 0);
      case 2:
        return e(0, 0) * e(1, 1) - e(0, 1) * e(1, 0);
      default:
        return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
               e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    }
  };
  Matrix cof(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    // Cofactor C_ij = (-1)^(i+j) M_ij. For [[2,1],[1,1]] this gives C = [[1,-1],[-1,2]] and det =
    // 2*1 + 1*(-1) = 1, so the inverse C'/det is [[1,-1],[-1,2]].
    for (Eigen::Index j = 0; j < n; ++j) cof(i, j) = ((i + j) % 2 == 0 ? 1.0 : -1.0) * minor_det(i, j);
  }
  double det = 0.0;
  // The determinant is the expansion along row 0, reusing the cofactors already computed; only an
  // exact zero counts as singular.
  for (Eigen::Index j = 0; j < n; ++j) det += a(0, j) * cof(0, j);
  if (det == 0.0) return std::nullopt;
  return Matrix(cof.transpose() / det);
}

// Doolittle LU with partial pivoting, then n solves against the identity.
std::optional<Matrix> invert_lu(const Matrix& a) {
  const Eigen::Index n = a.rows();
  Matrix lu = a;
  std::vector<Eigen::Index> perm(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) perm[static_cast<std::size_t>(i)] = i;
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Index pivot = k;
    // Partial pivoting: the entry of largest magnitude in column k, at or below the diagonal,
    // becomes the pivot.
    double best = std::abs(lu(k, k));
    for (Eigen::Index i = k + 1; i < n; ++i) {
      if (std::abs(lu(i, k)) > best) {
        best = std::abs(lu(i, k));
        pivot = i;
      }
    }
    // Only an exactly zero pivot is rejected; a very small one still proceeds.
    if (lu(pivot, k) == 0.0) return std::nullopt;
    if (pivot != k) {
      // perm[i] records which original row now sits in position i, so the right-hand sides can be
      // permuted during the solves.
      lu.row(k).swap(lu.row(pivot));
      std::swap(perm[static_cast<std::size_t>(k)], perm[static_cast<std::size_t>(pivot)]);
    }
    for (Eigen::Index i = k + 1; i < n; ++i) {
      // The multipliers of L are stored below the diagonal, U on and above it; L has an implicit
      // unit diagonal.
      lu(i, k) /= lu(k, k);
      for (Eigen::Index j = k + 1; j < n; ++j) lu(i, j) -= lu(i, k) * lu(k, j);
    }
  }
  Matrix inv(n, n);
  Vector col(n);
  for (Eigen::Index c = 0; c < n; ++c) {
    // P A = L U: solve L U x = P e_c.
    for (Eigen::Index i = 0; i < n; ++i) col[i] = perm[static_cast<std::size_t>(i)] == c ? 1.0 : 0.0;
    // Forward substitution with L, using no division because its diagonal is unit.
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < i; ++j) col[i] -= lu(i, j) * col[j];
    }
    // Back substitution with U; Eigen::Index is signed, so the loop ends once i drops below 0.
    for (Eigen::Index i = n - 1; i >= 0; --i) {
      for (Eigen::Index j = i + 1; j < n; ++j) col[i] -= lu(i, j) * col[j];
      col[i] /= lu(i, i);
    }
    inv.col(c) = col;
  }
  return inv;
}

}  // namespace

// Fails when the transform, the split into parameter groups or the Kalman evaluation fails. A
// non-finite log-likelihood is also turned into an error, so callers receive only finite values.
Result<double> eval_loglike_at_unconstrained(std::span<const double> x, const SarimaxConfig& config,
                                             std::span<const double> endog, const Columns* exog) {
  auto constrained = transform_params_inner(x, config, true);
  if (!constrained) return std::unexpected(std::move(constrained.error()));
  auto params = SarimaxParams::from_flat(*constrained, config);
  if (!params) return std::unexpected(std::move(params.error()));
  auto out = kalman_eval(endog, *params, config, exog);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!std::isfinite(out->loglike)) return std::unexpected(SarimaxError::data_error("non-finite loglike"));
  return out->loglike;
}

double hessian_step(double x_i) { return std::max(1e-4 * std::max(std::abs(x_i), 1.0), 1e-5); }

// Two gradient calls per coordinate give a whole row of the Hessian. Rows whose gradient fails
// stay empty, and their entries are filled from log-likelihood differences.
Matrix hessian_from_gradients(std::span<const double> x, double L0, const LoglikeAt& loglike,
                              const GradientAt& gradient) {
  const std::size_t n = x.size();
  // Row i: the change of the gradient along coordinate i, d g / d x_i.
  std::vector<std::optional<Vector>> rows(n);
  std::vector<double> point(x.begin(), x.end());
  for (std::size_t i = 0; i < n; ++i) {
    const double h = hessian_step(x[i]);
    point[i] = x[i] + h;
    auto up = gradient(point);
    point[i] = x[i] - h;
    // The downward gradient is skipped once the upward one has failed, which saves an evaluation
    // that would be discarded.
    auto down = up ? gradient(point) : std::nullopt;
    point[i] = x[i];
    // A gradient of the wrong length is treated like a failed one for that row.
    if (!up || !down || up->size() != n || down->size() != n) continue;
    Vector row(idx(n));
    for (std::size_t j = 0; j < n; ++j) row[idx(j)] = ((*up)[j] - (*down)[j]) / (2.0 * h);
    rows[i] = std::move(row);
  }
  // Construction evaluates nothing; log-likelihoods are computed only when an entry with no
  // gradient row asks for them.
  SecondDifferences fallback(loglike, x, L0);
  Matrix H(idx(n), idx(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // (H + H')/2 where both rows exist, the one row there is otherwise; second differences
      // only where neither side has a gradient.
      double sum = 0.0;
      int count = 0;
      if (rows[i]) {
        sum += (*rows[i])[idx(j)];
        ++count;
      }
      if (j != i && rows[j]) {
        sum += (*rows[j])[idx(i)];
        ++count;
      }
      double value;
      if (count > 0) {
        value = sum / count;
      } else {
        value = i == j ? fallback.diagonal(i) : fallback.cross(i, j);
      }
      // Both triangles are written from the one value, so H is symmetric by construction.
      H(idx(i), idx(j)) = H(idx(j), idx(i)) = value;
    }
  }
  return H;
}

// Every entry comes from log-likelihood differences: 2n evaluations for the diagonal and 4 for
// each pair, so 2n + 2n(n-1) in all, which is 18 for n = 3.
Matrix hessian_from_second_differences(std::span<const double> x, double L0, const LoglikeAt& loglike) {
  const std::size_t n = x.size();
  SecondDifferences d(loglike, x, L0);
  Matrix H(idx(n), idx(n));
  for (std::size_t i = 0; i < n; ++i) {
    H(idx(i), idx(i)) = d.diagonal(i);
    for (std::size_t j = i + 1; j < n; ++j) H(idx(i), idx(j)) = H(idx(j), idx(i)) = d.cross(i, j);
  }
  return H;
}

namespace {

// Captures the model by reference and turns errors into nullopt; the function must not outlive the
// model, and the callers here use it only within their own scope.
LoglikeAt loglike_of(const UnconstrainedModel& model) {
  return [&model](std::span<const double> p) -> std::optional<double> {
    auto L = model.loglike(p);
    return L ? std::optional<double>(*L) : std::nullopt;
  };
}

}  // namespace

// The log-likelihood at x itself must succeed, because it is the centre value L0 of every second
// difference.
Result<Matrix> numerical_hessian(std::span<const double> x, const SarimaxConfig& config,
                                 std::span<const double> endog, const Columns* exog) {
  UnconstrainedModel model(endog, config, exog);
  auto L0 = model.loglike(x);
  if (!L0) return std::unexpected(std::move(L0.error()));
  return hessian_from_gradients(x, *L0, loglike_of(model),
                                [&model](std::span<const double> p) { return model.gradient(p); });
}

Result<Matrix> second_difference_hessian(std::span<const double> x, const SarimaxConfig& config,
                                         std::span<const double> endog, const Columns* exog) {
  UnconstrainedModel model(endog, config, exog);
  auto L0 = model.loglike(x);
  if (!L0) return std::unexpected(std::move(L0.error()));
  return hessian_from_second_differences(x, *L0, loglike_of(model));
}

// Forward differences of the unconstrained-to-constrained map cost one transform at x plus one per
// column; a failed shifted transform fails the whole Jacobian.
Result<Matrix> transform_jacobian(std::span<const double> x, const SarimaxConfig& config) {
  auto theta = transform_params_inner(x, config, true);
  if (!theta) return std::unexpected(std::move(theta.error()));
  const std::size_t n = x.size();
  Matrix J(idx(theta->size()), idx(n));
  std::vector<double> point(x.begin(), x.end());
  for (std::size_t j = 0; j < n; ++j) {
    point[j] = x[j] + kJacobianStep;
    // The step actually taken: x + 1e-7 rounds to the grid of x (1e-13 apart near 500), and
    // dividing by the nominal step would put that rounding, up to 1e-6 relative, into J. Where
    // the step vanishes (|x| beyond 1e9) the column is zero, and J singular, either way.
    const double taken = point[j] - x[j];
    const double step = taken != 0.0 ? taken : kJacobianStep;
    auto shifted = transform_params_inner(point, config, true);
    point[j] = x[j];
    if (!shifted) return std::unexpected(std::move(shifted.error()));
    for (std::size_t i = 0; i < theta->size(); ++i) J(idx(i), idx(j)) = ((*shifted)[i] - (*theta)[i]) / step;
  }
  return J;
}

// Non-square input returns nothing; square matrices up to 4 x 4 use cofactors and larger ones use
// LU.
std::optional<Matrix> invert_general(const Matrix& a) {
  if (a.rows() != a.cols()) return std::nullopt;
  return a.rows() <= 4 ? invert_small(a) : invert_lu(a);
}

// Singular values at or below threshold are treated as zero, so the result inverts a only along
// its larger directions. The full U and V are computed, but only the first r = min(rows, cols)
// columns are used.
Matrix pseudo_inverse(const Matrix& a, double threshold) {
  Eigen::JacobiSVD<Matrix> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Vector& sv = svd.singularValues();
  Vector inv_sv(sv.size());
  for (Eigen::Index i = 0; i < sv.size(); ++i) inv_sv[i] = sv[i] > threshold ? 1.0 / sv[i] : 0.0;
  const Eigen::Index r = sv.size();
  return svd.matrixV().leftCols(r) * inv_sv.asDiagonal() * svd.matrixU().leftCols(r).transpose();
}

// params are constrained values. They are mapped to x first because the Hessian is taken in the
// unconstrained space and then pulled back.
Result<Matrix> hessian_information(std::span<const double> endog, const SarimaxConfig& config,
                                   std::span<const double> params, const Columns* exog) {
  auto x = transform_params_inner(params, config, false);
  if (!x) return std::unexpected(std::move(x.error()));
  auto H = numerical_hessian(*x, config, endog, exog);
  if (!H) return std::unexpected(std::move(H.error()));
  auto J = transform_jacobian(*x, config);
  if (!J) return std::unexpected(std::move(J.error()));
  // The inverse exists only where the transform is locally invertible. The result is negated, so
  // at a maximum it is the observed information, not the Hessian.
  auto J_inv = invert_general(*J);
  if (!J_inv) {
    return std::unexpected(
        SarimaxError::data_error("transform Jacobian is singular; cannot map the Hessian to constrained space"));
  }
  // theta = theta(x): H_x = J' H_theta J at a stationary point, so H_theta = J^-T H_x J^-1.
  return Matrix(-(J_inv->transpose() * *H * *J_inv));
}

Result<Matrix> opg_information(std::span<const double> endog, const SarimaxConfig& config,
                               std::span<const double> params, const Columns* exog) {
  auto split = SarimaxParams::from_flat(params, config);
  if (!split) return std::unexpected(std::move(split.error()));
  // The series the likelihood is computed on: differenced, with its regressors, under simple
  // differencing (the form has no differencing states then).
  std::optional<PreparedEndog> storage;
  auto inputs = filter_inputs(endog, config, exog, storage);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const std::size_t n = inputs->y.size();
  auto ss = StateSpace::build(config, *split, n, inputs->exog);
  if (!ss) return std::unexpected(std::move(ss.error()));
  const KalmanInit init = KalmanInit::from_config_default(*ss, config);
  auto scores = score_obs(inputs->y, *ss, init, config, *split, config.concentrate_scale, inputs->exog);
  if (!scores) return std::unexpected(std::move(scores.error()));
  const std::size_t k = params.size();
  Matrix I = Matrix::Zero(idx(k), idx(k));
  for (const auto& s : *scores) {
    const Eigen::Map<const Vector> v(s.data(), idx(s.size()));
    // rankUpdate adds v v' to the lower triangle only; the assignment after the loop copies it
    // into the full symmetric matrix.
    I.selfadjointView<Eigen::Lower>().rankUpdate(v);
  }
  I = I.selfadjointView<Eigen::Lower>();
  const SarimaxOrder& o = config.order;
  const std::size_t k_diff = config.simple_differencing ? 0 : o.d + o.D * o.s;
  // Without simple differencing, the first d + D s observations feed the differencing states. For
  // example, d = 1, D = 1 and s = 12 give 13, so a series of 13 filtered points is rejected.
  if (n <= k_diff) {
    return std::unexpected(
        SarimaxError::data_error("n=" + std::to_string(n) + " <= burn=" + std::to_string(k_diff)));
  }
  // The mean outer product over the N scored observations, scaled to the n - k_diff
  // observations past the differencing states (the plain sum when the burn is k_diff).
  const double N = static_cast<double>(scores->size());
  // For n = 100 and k_diff = 13, the factor is 1 when 87 scores are returned and 0.87 when all 100
  // are.
  I *= static_cast<double>(n - k_diff) / N;
  return I;
}

// The covariance is the inverse of the information. When exact inversion fails, the pseudo-inverse
// with threshold n * 1e-10 is used instead, and the status records that.
InferenceResult inference_from_information(const Matrix& information, std::span<const double> params,
                                           double alpha) {
  const std::size_t n = params.size();
  InferenceResult r;
  r.n_params = n;
  bool pseudo = false;
  std::optional<Matrix> C = invert_general(information);
  if (!C) {
    C = pseudo_inverse(information, static_cast<double>(n) * kPinvThresholdPerParam);
    pseudo = true;
  }
  // From the tail probability alpha/2 itself: 1 - alpha/2 rounds to 1 for alpha below about 1e-16,
  // which would make the bounds infinite.
  const double crit = -normal_quantile(alpha / 2.0);
  std::size_t non_finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A variance that is zero, negative or NaN gives a NaN standard error, and so NaN z, p and
    // bounds, rather than an error.
    const double var = (*C)(idx(i), idx(i));
    const double se = var > 0.0 ? std::sqrt(var) : kNaN;
    const double z = std::isfinite(se) && se > 0.0 ? params[i] / se : kNaN;
    // 2 (1 - Phi(|z|)), the upper tail taken directly so that small p-values keep their digits.
    const double p = std::isfinite(z) ? 2.0 * normal_sf(std::abs(z)) : kNaN;
    r.std_err.push_back(se);
    r.z_stat.push_back(z);
    r.p_value.push_back(p);
    // With alpha = 0.05 the critical value is about 1.96. A parameter of 0.5 with se 0.1 then gets
    // bounds 0.304 and 0.696 and z = 5.
    r.ci_lower.push_back(params[i] - crit * se);
    r.ci_upper.push_back(params[i] + crit * se);
    if (!std::isfinite(se)) ++non_finite;
  }
  r.cov_params.reserve(n * n);
  // Row-major flattening: entry (i, j) is stored at position i * n + j.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) r.cov_params.push_back((*C)(idx(i), idx(j)));
  }
  // The status is failed when every standard error is non-finite, and partial when some are or
  // when the pseudo-inverse was needed; otherwise it is ok. With n = 0 it can never be failed.
  if (n > 0 && non_finite == n) {
    r.status = "failed";
    r.message = "all standard errors are non-finite; information matrix may be singular";
  } else if (non_finite == 0 && pseudo) {
    r.status = "partial";
    r.message = "information matrix is near-singular; standard errors may be unreliable. Consider inference='opg'.";
  } else if (non_finite == 0) {
    r.status = "ok";
  } else {
    r.status = "partial";
    r.message = std::to_string(non_finite) + " of " + std::to_string(n) +
                " parameters have non-finite SE (singular information matrix)";
  }
  return r;
}

Result<InferenceResult> compute_inference(std::span<const double> endog, const SarimaxConfig& config,
                                          std::span<const double> params, double alpha, std::string_view method,
                                          const Columns* exog) {
  // With no parameters there is nothing to invert, so an empty ok result is returned without
  // evaluating the model.
  if (params.empty()) {
    InferenceResult r;
    r.method = std::string(method);
    r.status = "ok";
    return r;
  }
  // The method name must match exactly; any other string becomes an invalid-input error before any
  // computation.
  Result<Matrix> information = [&]() -> Result<Matrix> {
    if (method == "hessian") return hessian_information(endog, config, params, exog);
    if (method == "opg") return opg_information(endog, config, params, exog);
    return std::unexpected(SarimaxError::invalid_input("unknown inference method '" + std::string(method) +
                                                       "', expected 'hessian' or 'opg'"));
  }();
  if (!information) return std::unexpected(std::move(information.error()));
  InferenceResult r = inference_from_information(*information, params, alpha);
  r.method = std::string(method);
  return r;
}

}  // namespace pelmora
