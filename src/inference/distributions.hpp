#pragma once

namespace pelmora {

// Distribution functions of the tests and intervals, on Boost.Math with every error policy set
// to "return NaN" (no exceptions escape). Upper tails come from the complement, not 1 - cdf, so
// that small p-values keep their digits.

// Standard normal: Phi(x) and its upper tail 1 - Phi(x).
double normal_cdf(double x);
double normal_sf(double x);
// Phi^-1(p); -inf at 0, +inf at 1, NaN outside [0, 1].
double normal_quantile(double p);
// 1 - F_chi2(df)(x); 1 at x <= 0, 0 at +inf, NaN for a NaN x.
double chi2_sf(double df, double x);
// F_F(d1, d2)(x) and its complement; at +inf 1 and 0, NaN for a NaN x.
double f_cdf(double d1, double d2, double x);
double f_sf(double d1, double d2, double x);

}  // namespace pelmora
