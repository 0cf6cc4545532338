/*
 * Evaluates the normal, chi-squared and F distribution functions through Boost.Math, using a
 * policy that turns library errors into NaN or infinity rather than exceptions. Each function
 * first settles NaN, infinite and out-of-range arguments itself, and only then calls Boost, so
 * Boost sees finite values inside the support. Upper tails go through boost::math::complement.
 */
#include "inference/distributions.hpp"

#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>

namespace pelmora {

namespace {

namespace bp = boost::math::policies;
// Quiet policies: a domain or evaluation error gives NaN, an overflow gives inf; never a throw.
using Quiet = bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                         bp::overflow_error<bp::ignore_error>, bp::underflow_error<bp::ignore_error>,
                         bp::evaluation_error<bp::ignore_error>, bp::rounding_error<bp::ignore_error>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double normal_cdf(double x) {
  if (std::isnan(x)) return kNaN;
  // Infinities are answered here, so their result does not depend on how Boost handles them.
  if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
  return boost::math::cdf(boost::math::normal_distribution<double, Quiet>(), x);
}

double normal_sf(double x) {
  if (std::isnan(x)) return kNaN;
  if (std::isinf(x)) return x > 0 ? 0.0 : 1.0;
  return boost::math::cdf(boost::math::complement(boost::math::normal_distribution<double, Quiet>(), x));
}

double normal_quantile(double p) {
  // Written as a negated range test so that a NaN p, which fails both comparisons, also returns
  // NaN.
  if (!(p >= 0.0 && p <= 1.0)) return kNaN;
  // The endpoints map straight to the infinities instead of being passed to the quantile.
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  return boost::math::quantile(boost::math::normal_distribution<double, Quiet>(), p);
}

double chi2_sf(double df, double x) {
  // The negated test also rejects a NaN df, which would fail a plain df <= 0 check.
  if (std::isnan(x) || !(df > 0.0)) return kNaN;
  // The chi-squared has no mass below 0, so the upper tail is 1 there, and a negative x never
  // reaches Boost's domain check.
  if (x <= 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  return boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double, Quiet>(df), x));
}

double f_cdf(double d1, double d2, double x) {
  if (std::isnan(x) || !(d1 > 0.0) || !(d2 > 0.0)) return kNaN;
  // The F distribution also lives on x > 0, so the cdf is 0 at and below 0, the mirror of f_sf
  // below.
  if (x <= 0.0) return 0.0;
  if (std::isinf(x)) return 1.0;
  return boost::math::cdf(boost::math::fisher_f_distribution<double, Quiet>(d1, d2), x);
}

double f_sf(double d1, double d2, double x) {
  if (std::isnan(x) || !(d1 > 0.0) || !(d2 > 0.0)) return kNaN;
  if (x <= 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  return boost::math::cdf(boost::math::complement(boost::math::fisher_f_distribution<double, Quiet>(d1, d2), x));
}

}  // namespace pelmora
