#include "params/params.hpp"

#include <cmath>
#include <string>

#include "error/format.hpp"

namespace pelmora {

namespace {

// The first value a model cannot use: a non-finite coefficient, or a variance that is not
// positive. Checked here because every path from a flat vector to a model passes through the
// split; inside the optimisers the error becomes the penalty of a failed evaluation.
std::optional<SarimaxError> refused_value(std::span<const double> flat, const SarimaxConfig& config) {
  const SarimaxOrder& o = config.order;
  const std::pair<const char*, std::size_t> blocks[] = {
      {"trend", config.k_trend()}, {"exog", config.n_exog},       {"ar", o.p},
      {"ma", o.q},                 {"seasonal_ar", o.P},          {"seasonal_ma", o.Q},
  };
  std::size_t at = 0;
  for (const auto& [name, count] : blocks) {
    for (std::size_t j = 0; j < count; ++j, ++at) {
      if (!std::isfinite(flat[at])) {
        return SarimaxError::data_error("parameter " + std::to_string(at) + " (" + name + "[" + std::to_string(j) +
                                        "]) must be finite, got " + format_double(flat[at]));
      }
    }
  }
  if (!config.concentrate_scale) {
    const double v = flat[at];
    if (!(v > 0.0)) return SarimaxError::data_error("variance sigma2 must be positive, got " + format_double(v));
    if (!std::isfinite(v)) {
      return SarimaxError::data_error("parameter " + std::to_string(at) + " (sigma2) must be finite, got " +
                                      format_double(v));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<SarimaxParams> SarimaxParams::from_flat(std::span<const double> flat,
                                               const SarimaxConfig& config) {
  const std::size_t expected = config.n_params();
  if (flat.size() != expected) {
    return std::unexpected(SarimaxError::param_length_mismatch(expected, flat.size()));
  }
  if (auto refused = refused_value(flat, config)) return std::unexpected(std::move(*refused));
  const SarimaxOrder& o = config.order;
  SarimaxParams params;
  std::size_t at = 0;
  auto take = [&](std::size_t count) {
    std::vector<double> block(flat.begin() + at, flat.begin() + at + count);
    at += count;
    return block;
  };
  params.trend = take(config.k_trend());
  params.exog = take(config.n_exog);
  params.ar = take(o.p);
  params.ma = take(o.q);
  params.seasonal_ar = take(o.P);
  params.seasonal_ma = take(o.Q);
  if (!config.concentrate_scale) params.sigma2 = flat[at];
  return params;
}

}  // namespace pelmora
