/*
 * Evaluates the Kalman log-likelihood of a SARIMAX model for a series, first applying simple
 * differencing to y and each exog column when the config asks for it. kalman_eval may run the
 * filter on y and params divided by a power of two, chosen from sigma2, then map the likelihood,
 * scale and residuals back to the original units.
 */
#include "pipeline/pipeline.hpp"

#include <cmath>
#include <string>

#include "css/differencing.hpp"
#include "initialization/initialization.hpp"
#include "pipeline/scaling.hpp"
#include "state_space/state_space.hpp"

namespace pelmora {

Result<PreparedEndog> prepare_endog(std::span<const double> y, const SarimaxConfig& config,
                                    const Columns* exog) {
  PreparedEndog out;
  if (!config.simple_differencing) {
    out.y.assign(y.begin(), y.end());
    if (exog != nullptr) out.exog = *exog;
    return out;
  }
  // A series no longer than the differencing span has nothing left once differenced; the
  // differencing routine would instead skip the steps it cannot take and leave a partly
  // differenced series that the model would then score as if fully differenced.
  const SarimaxOrder& o = config.order;
  // With d = 1, D = 1 and s = 12, the series needs at least 14 observations. Otherwise y comes
  // back empty and exog comes back as the same number of empty columns.
  if (y.size() <= o.d + o.s * o.D) {
    out.y.clear();
    if (exog != nullptr) out.exog = Columns(exog->size());
    return out;
  }
  out.y = apply_differencing(y, config);
  if (exog != nullptr) {
    Columns diffed;
    diffed.reserve(exog->size());
    for (std::size_t j = 0; j < exog->size(); ++j) {
      diffed.push_back(apply_differencing((*exog)[j], config));
      // Each differenced exog column must have exactly as many rows as the differenced y.
      if (diffed.back().size() != out.y.size()) {
        return std::unexpected(SarimaxError::invalid_input(
            "exog column " + std::to_string(j) + " has " + std::to_string(diffed.back().size()) +
            " rows after simple_differencing, but y has " + std::to_string(out.y.size()) +
            " observations"));
      }
    }
    out.exog = std::move(diffed);
  }
  return out;
}

Result<FilterInputs> filter_inputs(std::span<const double> y, const SarimaxConfig& config, const Columns* exog,
                                   std::optional<PreparedEndog>& storage) {
  // Without differencing the inputs view the caller's y and exog directly and storage stays
  // untouched.
  if (!config.simple_differencing) return FilterInputs{y, exog};
  auto prepared = prepare_endog(y, config, exog);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The returned spans point into storage, so the caller must keep storage alive and unmoved while
  // it uses them.
  storage = std::move(*prepared);
  return FilterInputs{storage->y, storage->exog ? &*storage->exog : nullptr};
}

namespace {

Result<KalmanOutput> eval_as_given(std::span<const double> y, const SarimaxParams& params,
                                   const SarimaxConfig& config, const Columns* exog) {
  std::optional<PreparedEndog> storage;
  auto inputs = filter_inputs(y, config, exog, storage);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The state space is sized to the filtered length, which is the differenced length when simple
  // differencing applies.
  auto ss = StateSpace::build(config, params, inputs->y.size(), inputs->exog);
  if (!ss) return std::unexpected(std::move(ss.error()));
  const KalmanInit init = KalmanInit::from_config_default(*ss, config);
  return kalman_loglike(inputs->y, *ss, init, config.concentrate_scale);
}

}  // namespace

Result<KalmanOutput> kalman_eval(std::span<const double> y, const SarimaxParams& params,
                                 const SarimaxConfig& config, const Columns* exog) {
  // A concentrated scale, or a missing sigma2, gives the identity scale, so the problem is
  // filtered as given.
  const ProblemScale scale = scale_for_params(params, config);
  if (scale.identity()) return eval_as_given(y, params, config, exog);
  // Filtered divided by c (a power of two): the density of y is that of y / c over c^N.
  auto out = eval_as_given(times_power_of_two(y, -scale.exponent), divided(params, scale), config, exog);
  if (!out) return out;
  // Here c = 2^exponent. With exponent 3 and nobs 100, this subtracts 100·3·ln2 ≈ 207.9.
  out->loglike -= static_cast<double>(out->nobs) * scale.log_factor();
  // ldexp makes these rescalings exact: the scale grows by c² and each residual by c.
  out->scale = std::ldexp(out->scale, 2 * scale.exponent);
  for (double& v : out->residuals) v = std::ldexp(v, scale.exponent);
  if (!std::isfinite(out->loglike) || !std::isfinite(out->scale)) {
    return std::unexpected(SarimaxError::data_error("non-finite loglike/scale produced by Kalman filter"));
  }
  return out;
}

}  // namespace pelmora
