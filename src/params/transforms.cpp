#include "params/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "error/format.hpp"

namespace pelmora {

namespace {

// Keeps 1 - r^2 away from zero so that the inverse map stays finite for non-stationary input.
constexpr double kPacfFloor = 1e-15;
// Absolute forward-difference step of the Jacobian product.
constexpr double kJacobianStep = 1e-7;

}  // namespace

std::vector<double> constrain_stationary(std::span<const double> u) {
  const std::size_t k = u.size();
  if (k == 0) return {};
  std::vector<double> prev(k, 0.0), cur(k, 0.0);
  for (std::size_t m = 0; m < k; ++m) {
    const double r = u[m] / std::sqrt(u[m] * u[m] + 1.0);
    for (std::size_t i = 0; i < m; ++i) cur[i] = prev[i] + r * prev[m - 1 - i];
    cur[m] = r;
    prev = cur;
  }
  std::vector<double> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = -prev[i];
  return out;
}

std::vector<double> unconstrain_stationary(std::span<const double> phi) {
  const std::size_t k = phi.size();
  if (k == 0) return {};
  // Row m of the Durbin-Levinson table holds the AR(m+1) coefficients; walk it backwards.
  std::vector<std::vector<double>> y(k, std::vector<double>(k, 0.0));
  for (std::size_t i = 0; i < k; ++i) y[k - 1][i] = -phi[i];
  for (std::size_t m = k - 1; m >= 1; --m) {
    const double x = y[m][m];
    const double den = std::max(1.0 - x * x, kPacfFloor);
    for (std::size_t i = 0; i < m; ++i) y[m - 1][i] = (y[m][i] - y[m][m - 1 - i] * x) / den;
  }
  std::vector<double> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double r = y[j][j];
    out[j] = r / std::sqrt(std::max(1.0 - r * r, kPacfFloor));
  }
  return out;
}

bool is_stationary(std::span<const double> phi) {
  const std::size_t k = phi.size();
  std::vector<double> row(k), next(k);
  for (std::size_t i = 0; i < k; ++i) row[i] = -phi[i];
  // The backward Durbin-Levinson walk of unconstrain_stationary, stopped at the first partial
  // autocorrelation whose transform would need the floor.
  for (std::size_t m = k; m-- > 0;) {
    const double x = row[m];
    const double den = 1.0 - x * x;
    if (!(den > kPacfFloor)) return false;
    for (std::size_t i = 0; i < m; ++i) next[i] = (row[i] - row[m - 1 - i] * x) / den;
    std::swap(row, next);
  }
  return true;
}

bool is_invertible(std::span<const double> theta) {
  std::vector<double> negated(theta.begin(), theta.end());
  for (double& v : negated) v = -v;
  return is_stationary(negated);
}

std::optional<SarimaxError> start_outside_region(const SarimaxParams& params, const SarimaxConfig& config) {
  auto refuse = [](const char* block, const char* property, const char* flag) {
    return SarimaxError::invalid_input(std::string("start_params: the ") + block + " coefficients are not " + property +
                                       " (a root of their lag polynomial lies on or inside the unit circle) but " +
                                       flag + " is set; give " + property + " start values or set " + flag + "=False");
  };
  if (config.enforce_stationarity) {
    if (!is_stationary(params.ar)) return refuse("ar", "stationary", "enforce_stationarity");
    if (!is_stationary(params.seasonal_ar)) return refuse("seasonal_ar", "stationary", "enforce_stationarity");
  }
  if (config.enforce_invertibility) {
    if (!is_invertible(params.ma)) return refuse("ma", "invertible", "enforce_invertibility");
    if (!is_invertible(params.seasonal_ma)) return refuse("seasonal_ma", "invertible", "enforce_invertibility");
  }
  return std::nullopt;
}

std::vector<double> constrain_invertible(std::span<const double> u) {
  std::vector<double> out = constrain_stationary(u);
  for (double& v : out) v = -v;
  return out;
}

std::vector<double> unconstrain_invertible(std::span<const double> theta) {
  std::vector<double> negated(theta.begin(), theta.end());
  for (double& v : negated) v = -v;
  return unconstrain_stationary(negated);
}

namespace {

// The block maps with the trend copied through.
Result<std::vector<double>> transform_blocks(std::span<const double> x, const SarimaxConfig& config,
                                             bool to_constrained) {
  const std::size_t expected = config.n_params();
  if (x.size() != expected) {
    return std::unexpected(SarimaxError::param_length_mismatch(expected, x.size()));
  }
  const SarimaxOrder& o = config.order;
  std::vector<double> out;
  out.reserve(expected);
  std::size_t at = config.k_trend() + config.n_exog;
  out.insert(out.end(), x.begin(), x.begin() + at);
  auto block = [&](std::size_t len, bool transformed, bool stationary) {
    const auto in = x.subspan(at, len);
    at += len;
    if (!transformed || len == 0) {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
    const std::vector<double> mapped =
        stationary ? (to_constrained ? constrain_stationary(in) : unconstrain_stationary(in))
                   : (to_constrained ? constrain_invertible(in) : unconstrain_invertible(in));
    out.insert(out.end(), mapped.begin(), mapped.end());
  };
  block(o.p, config.enforce_stationarity, true);
  block(o.q, config.enforce_invertibility, false);
  block(o.P, config.enforce_stationarity, true);
  block(o.Q, config.enforce_invertibility, false);
  if (!config.concentrate_scale) {
    const double v = x[at];
    if (to_constrained) {
      out.push_back(std::exp(v));
    } else {
      if (!(v > 0.0)) {
        return std::unexpected(
            SarimaxError::data_error("variance sigma2 must be positive, got " + format_double(v)));
      }
      out.push_back(std::log(v));
    }
  }
  return out;
}

// The trend's internal coordinate. Under enforce_stationarity the optimisers move the mean line
// m_t = a + b t of the (differenced) process, not the state intercept c_t = b0 + b1 t: the
// intercept of a persistent level series is (mean) x phi*(1), and moving it alone moves the mean
// by 1/phi*(1), which couples it to every AR coefficient along a curved ridge. With
// phi*(B) = phi(B) Phi(B^s) = 1 - sum psi_i B^i, g = phi*(1) and w = sum i psi_i, the intercept
// entering at t + 1 gives b1 = b g and b0 = a g + b (g + w); a constant alone is b0 = a g, a
// slope alone b1 = b g. g > 0 for stationary blocks; the floor keeps the map invertible where
// rounding takes it to zero.
struct MeanMap {
  bool active = false;
  double g = 1.0, w = 0.0;
  double sum_i_phi = 0.0, sum_j_Phi = 0.0, phi1 = 1.0, Phi1 = 1.0;
};

constexpr double kMeanScaleFloor = 1e-10;

MeanMap mean_map(std::span<const double> constrained_blocks, const SarimaxConfig& config) {
  MeanMap m;
  const SarimaxOrder& o = config.order;
  if (config.k_trend() == 0 || !config.enforce_stationarity || (o.p == 0 && o.P == 0)) return m;
  m.active = true;
  const std::size_t at_ar = config.k_trend() + config.n_exog;
  const std::size_t at_sar = at_ar + o.p + o.q;
  for (std::size_t i = 0; i < o.p; ++i) {
    m.phi1 -= constrained_blocks[at_ar + i];
    m.sum_i_phi += static_cast<double>(i + 1) * constrained_blocks[at_ar + i];
  }
  for (std::size_t j = 0; j < o.P; ++j) {
    m.Phi1 -= constrained_blocks[at_sar + j];
    m.sum_j_Phi += static_cast<double>(j + 1) * constrained_blocks[at_sar + j];
  }
  const double s = o.P > 0 ? static_cast<double>(o.s) : 0.0;
  m.g = std::max(m.phi1 * m.Phi1, kMeanScaleFloor);
  m.w = m.Phi1 * m.sum_i_phi + s * m.phi1 * m.sum_j_Phi;
  return m;
}

void apply_mean_map(std::span<double> trend, Trend kind, const MeanMap& m, bool to_constrained) {
  if (!m.active) return;
  switch (kind) {
    case Trend::Constant:
    case Trend::Linear:
      trend[0] = to_constrained ? trend[0] * m.g : trend[0] / m.g;
      break;
    case Trend::ConstantLinear:
      if (to_constrained) {
        const double a = trend[0], b = trend[1];
        trend[0] = a * m.g + b * (m.g + m.w);
        trend[1] = b * m.g;
      } else {
        const double b = trend[1] / m.g;
        trend[0] = (trend[0] - b * (m.g + m.w)) / m.g;
        trend[1] = b;
      }
      break;
    case Trend::None:
      break;
  }
}

}  // namespace

Result<std::vector<double>> transform_params_inner(std::span<const double> x, const SarimaxConfig& config,
                                                   bool to_constrained) {
  auto out = transform_blocks(x, config, to_constrained);
  if (!out || config.k_trend() == 0) return out;
  // The mean map reads constrained AR blocks: the output's towards constrained, and the
  // re-constrained output's the other way, so that the two directions invert each other.
  const MeanMap m = to_constrained ? mean_map(*out, config) : [&] {
    auto back = transform_blocks(*out, config, true);
    return back ? mean_map(*back, config) : MeanMap{};
  }();
  apply_mean_map(std::span<double>(out->data(), config.k_trend()), config.trend, m, to_constrained);
  return out;
}

Result<std::vector<double>> transform_jacobian_t_vec(std::span<const double> x, const SarimaxConfig& config,
                                                     std::span<const double> v) {
  auto base = transform_blocks(x, config, true);
  if (!base) return std::unexpected(std::move(base.error()));
  // Chain rule through the mean map, in closed form (a difference quotient would scale its
  // error by the level of the series): v' = J_mean' v at the constrained blocks, then the block
  // maps' J' v' by forward differences.
  std::vector<double> w(v.begin(), v.end());
  const MeanMap m = mean_map(*base, config);
  if (m.active && w.size() == base->size()) {
    const SarimaxOrder& o = config.order;
    const std::size_t at_ar = config.k_trend() + config.n_exog;
    const std::size_t at_sar = at_ar + o.p + o.q;
    const double s = o.P > 0 ? static_cast<double>(o.s) : 0.0;
    const bool floored = m.phi1 * m.Phi1 < kMeanScaleFloor;
    // d/d(phi_i) and d/d(Phi_j) of g and w.
    const auto dg_ar = [&](std::size_t) { return floored ? 0.0 : -m.Phi1; };
    const auto dg_sar = [&](std::size_t) { return floored ? 0.0 : -m.phi1; };
    const auto dw_ar = [&](std::size_t i) { return static_cast<double>(i + 1) * m.Phi1 - s * m.sum_j_Phi; };
    const auto dw_sar = [&](std::size_t j) { return -m.sum_i_phi + s * m.phi1 * static_cast<double>(j + 1); };
    // Sensitivities of the trend outputs to g and w, and the internal trend's own Jacobian.
    double by_g = 0.0, by_w = 0.0;
    switch (config.trend) {
      case Trend::Constant:
      case Trend::Linear:
        by_g = x[0] * v[0];
        w[0] = m.g * v[0];
        break;
      case Trend::ConstantLinear: {
        const double a = x[0], b = x[1];
        by_g = (a + b) * v[0] + b * v[1];
        by_w = b * v[0];
        w[0] = m.g * v[0];
        w[1] = (m.g + m.w) * v[0] + m.g * v[1];
        break;
      }
      case Trend::None:
        break;
    }
    for (std::size_t i = 0; i < o.p; ++i) w[at_ar + i] += by_g * dg_ar(i) + by_w * dw_ar(i);
    for (std::size_t j = 0; j < o.P; ++j) w[at_sar + j] += by_g * dg_sar(j) + by_w * dw_sar(j);
  }
  std::vector<double> point(x.begin(), x.end());
  std::vector<double> out(x.size(), 0.0);
  for (std::size_t i = 0; i < point.size(); ++i) {
    const double saved = point[i];
    point[i] = saved + kJacobianStep;
    auto shifted = transform_blocks(point, config, true);
    point[i] = saved;
    if (!shifted) return std::unexpected(std::move(shifted.error()));
    for (std::size_t j = 0; j < shifted->size() && j < w.size(); ++j) {
      out[i] += (((*shifted)[j] - (*base)[j]) * w[j]) / kJacobianStep;
    }
  }
  return out;
}

std::expected<std::vector<double>, std::string> apply_transform_jacobian(std::span<const double> grad,
                                                                         std::span<const double> x,
                                                                         const SarimaxConfig& config) {
  auto pulled = transform_jacobian_t_vec(x, config, grad);
  if (!pulled) return std::unexpected(pulled.error().display());
  return std::move(*pulled);
}

}  // namespace pelmora
