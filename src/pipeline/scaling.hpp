#pragma once

#include <span>
#include <vector>

#include "params/params.hpp"
#include "types/types.hpp"

namespace pelmora {

// The approximate-diffuse variance (1e6) is fixed while the data may come at any scale. Next to
// a tiny sigma2 it leaves nothing but rounding in the first covariance updates (a sigma2 of 1e-10
// gave a log-likelihood of -1.45e9 instead of +1002); next to a huge one it is no longer diffuse,
// and a huge sigma2 overflows the filter's products. Outside a window of ordinary scales a
// problem is therefore divided by a power of two c: the series by c, the trend and regression
// coefficients by c, sigma2 by c^2. That is exact in binary floating point, and so is the way
// back (log-likelihood + N ln c, means and residuals times c, variances times c^2): the one
// thing that changes is the size of the diffuse variance relative to the data, which is the
// point. Inside the window nothing is divided, so results there are those of the filter as is.
struct ProblemScale {
  int exponent = 0;  // c = 2^exponent
  bool identity() const { return exponent == 0; }
  double log_factor() const;  // ln c
};

// From the innovation variance of given parameters.
ProblemScale scale_for_variance(double sigma2);
// From the data, for a fit: the variance of the series after the model's differencing.
ProblemScale scale_for_series(std::span<const double> y, const SarimaxConfig& config);
// The scale of a call at given parameters: from sigma2, none when the scale is concentrated out
// (the filter then runs with sigma2 = 1 whatever the data, which is already scale-free).
ProblemScale scale_for_params(const SarimaxParams& params, const SarimaxConfig& config);

// x * 2^e, element by element.
std::vector<double> times_power_of_two(std::span<const double> x, int e);
// The parameters of the problem divided by c: trend and exog / c, sigma2 / c^2.
SarimaxParams divided(const SarimaxParams& params, ProblemScale scale);
// The same on a flat vector in place, multiplied by c^sign instead (sign = +1 or -1).
void rescale_flat(std::vector<double>& flat, const SarimaxConfig& config, ProblemScale scale, int sign);

}  // namespace pelmora
