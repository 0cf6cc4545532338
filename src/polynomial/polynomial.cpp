/*
 * Builds the lag polynomials of a seasonal ARMA model as coefficient vectors in increasing powers
 * of L, multiplies the nonseasonal and seasonal factors into the reduced AR and MA polynomials,
 * and finds the eigenvalues of a companion matrix. lag_poly and seasonal_poly fix the layout, the
 * four make_ functions only choose the sign, and reduced_ar and reduced_ma join the factors
 * through polymul.
 */
#include "polynomial/polynomial.hpp"

#include <algorithm>
#include <cmath>

#include "types/linalg.hpp"

namespace pelmora {

namespace {

// Takes at most order coefficients: extra ones are ignored, missing ones stay 0. With coefs {0.5,
// 0.2}, order 2 and sign -1 the result is [1, -0.5, -0.2].
std::vector<double> lag_poly(std::span<const double> coefs, std::size_t order, double sign) {
  std::vector<double> poly(order + 1, 0.0);
  poly[0] = 1.0;
  const std::size_t m = std::min(order, coefs.size());
  for (std::size_t i = 0; i < m; ++i) poly[i + 1] = sign * coefs[i];
  return poly;
}

// Coefficient i sits at power (i+1)*s with zeros between, so s = 4 and one coefficient 0.3 with
// sign +1 give [1, 0, 0, 0, 0.3]. No coefficients give the constant polynomial 1.
std::vector<double> seasonal_poly(std::span<const double> coefs, std::size_t s, double sign) {
  if (coefs.empty()) return {1.0};
  std::vector<double> poly(coefs.size() * s + 1, 0.0);
  poly[0] = 1.0;
  for (std::size_t i = 0; i < coefs.size(); ++i) poly[(i + 1) * s] = sign * coefs[i];
  return poly;
}

}  // namespace

std::vector<double> make_ar_poly(std::span<const double> ar, std::size_t p) {
  return lag_poly(ar, p, -1.0);
}

std::vector<double> make_ma_poly(std::span<const double> ma, std::size_t q) {
  return lag_poly(ma, q, 1.0);
}

std::vector<double> make_seasonal_ar_poly(std::span<const double> seasonal_ar, std::size_t s) {
  return seasonal_poly(seasonal_ar, s, -1.0);
}

std::vector<double> make_seasonal_ma_poly(std::span<const double> seasonal_ma, std::size_t s) {
  return seasonal_poly(seasonal_ma, s, 1.0);
}

// A plain convolution in which out[i+j] collects a[i]*b[j], so factors of lengths 3 and 5 give 7
// coefficients. An empty factor gives an empty product.
std::vector<double> polymul(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return {};
  std::vector<double> out(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
  }
  return out;
}

std::vector<double> reduced_ar(const SarimaxParams& params, const SarimaxOrder& order) {
  return polymul(make_ar_poly(params.ar, order.p), make_seasonal_ar_poly(params.seasonal_ar, order.s));
}

std::vector<double> reduced_ma(const SarimaxParams& params, const SarimaxOrder& order) {
  return polymul(make_ma_poly(params.ma, order.q), make_seasonal_ma_poly(params.seasonal_ma, order.s));
}

std::vector<std::complex<double>> polynomial_roots(std::span<const double> c) {
  const std::size_t m = c.size();
  if (m == 0) return {};
  // The 1 x 1 companion matrix is just [c[0]], so its one eigenvalue is c[0].
  if (m == 1) return {{c[0], 0.0}};
  constexpr double kSubdiagonalTolerance = 1e-12;
  const Eigen::Index mm = static_cast<Eigen::Index>(m);
  Matrix C = Matrix::Zero(mm, mm);
  for (Eigen::Index j = 0; j < mm; ++j) C(0, j) = c[static_cast<std::size_t>(j)];
  for (Eigen::Index i = 1; i < mm; ++i) C(i, i - 1) = 1.0;
  Eigen::RealSchur<Matrix> schur(mm);
  // Allows 100 iterations per row, counting at least 10 rows even for small matrices.
  schur.setMaxIterations(100 * std::max<Eigen::Index>(mm, 10));
  schur.compute(C, /*computeU=*/false);
  if (schur.info() != Eigen::Success) return {};
  const Matrix& T = schur.matrixT();
  std::vector<std::complex<double>> roots;
  roots.reserve(m);
  for (Eigen::Index i = 0; i < mm;) {
    // A subdiagonal entry above the tolerance marks a 2 x 2 block of the quasi-triangular Schur
    // form. Its eigenvalues are a conjugate pair with real part half the trace, and the square
    // root is clamped at zero so rounding cannot give NaN.
    if (i + 1 < mm && std::abs(T(i + 1, i)) > kSubdiagonalTolerance) {
      const double a = T(i, i), b = T(i, i + 1), cc = T(i + 1, i), d = T(i + 1, i + 1);
      const double re = (a + d) / 2.0;
      const double im = std::sqrt(std::max(-(b * cc + (a - d) * (a - d) / 4.0), 0.0));
      roots.emplace_back(re, im);
      roots.emplace_back(re, -im);
      i += 2;
    } else {
      roots.emplace_back(T(i, i), 0.0);
      i += 1;
    }
  }
  return roots;
}

}  // namespace pelmora
