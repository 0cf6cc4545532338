/*
 * Checks the inputs of a single-series request from Python and turns them into a model
 * configuration. Each check sets a Python ValueError and returns false at the first failure.
 * prepare_single_request runs the stages in order: finiteness of y, then the exog values and row
 * count, then the order limits and trend through build_config. Only after all of these pass does
 * it copy exog into columns, so a rejected request never makes that copy.
 */
#include "lib/validation.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "error/format.hpp"
#include "lib/binding.hpp"

namespace pelmora::py {

namespace {

bool fail(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

}  // namespace

namespace {

// Column and row are zero-based, as the loops count them.
bool fail_non_finite(const char* name, std::size_t c, std::size_t r) {
  return fail(std::string(name) + " contains NaN or Inf at column " + std::to_string(c) + ", row " +
              std::to_string(r));
}

}  // namespace

bool validate_finite_cols(const Columns& columns, const char* name) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < columns[c].size(); ++r) {
      if (!std::isfinite(columns[c][r])) return fail_non_finite(name, c, r);
    }
  }
  return true;
}

bool validate_finite_array(PyArrayObject* array, const char* name) {
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp cols = PyArray_DIM(array, 1);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp col_stride = PyArray_STRIDE(array, 1);
  // Strides are in bytes, so each element's address is computed from the base pointer, and memcpy
  // reads the double without needing an aligned pointer.
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  // Columns in order, rows within a column, as the columns will be read.
  for (npy_intp c = 0; c < cols; ++c) {
    for (npy_intp r = 0; r < rows; ++r) {
      double v;
      std::memcpy(&v, base + r * row_stride + c * col_stride, sizeof v);
      if (!std::isfinite(v)) return fail_non_finite(name, static_cast<std::size_t>(c), static_cast<std::size_t>(r));
    }
  }
  return true;
}

bool validate_single_inputs(std::span<const double> y, PyArrayObject* exog) {
  for (double v : y) {
    if (!std::isfinite(v)) return fail("input time series contains NaN or Inf values");
  }
  // A null exog means no regressors and passes.
  if (exog == nullptr) return true;
  if (!validate_finite_array(exog, "exog")) return false;
  // The row count is compared only after the values, so a NaN is reported before a shape mismatch.
  const auto rows = static_cast<std::size_t>(PyArray_DIM(exog, 0));
  if (rows != y.size()) {
    return fail("exog has " + std::to_string(rows) + " rows but endog has " + std::to_string(y.size()) +
                " observations; they must match");
  }
  return true;
}

bool parse_trend_object(PyObject* trend, Trend& out) {
  std::optional<std::string> text;
  if (trend != nullptr) {
    text = utf8_of(trend);
    // A placeholder text keeps the value present, so parse_trend reports it as unknown instead of
    // falling back to the null default.
    if (!text) text = std::string("\xff");  // not encodable: unknown, reported from the object below
  }
  // A null trend passes nullopt, and parse_trend chooses the result.
  auto parsed = parse_trend(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (parsed) {
    out = *parsed;
    return true;
  }
  // Formatted from the object, so that embedded NULs and surrogates appear as given.
  PyErr_Format(PyExc_ValueError, "unknown trend '%U', expected one of: 'n', 'c', 't', 'ct'", trend);
  return false;
}

bool validate_alpha(double alpha) {
  // Both ends are excluded, and NaN fails both comparisons, so 0.05 passes while 0.0, 1.0 and NaN
  // are rejected.
  if (alpha > 0.0 && alpha < 1.0) return true;
  return fail("alpha must be in (0, 1), got " + format_double(alpha));
}

bool validate_steps(std::size_t steps) {
  // 10000 passes and 10001 is rejected.
  if (steps <= 10000) return true;
  return fail("steps must be <= 10000, got " + std::to_string(steps));
}

bool build_config(const std::size_t order[3], const std::size_t seasonal[4], std::size_t n_exog,
                  const ModelFlags& flags, PyObject* trend, SarimaxConfig& out) {
  if (auto ok = validate_order(order[0], order[1], order[2], seasonal[0], seasonal[1], seasonal[2],
                               seasonal[3], n_exog);
      !ok) {
    // The message from validate_order becomes the ValueError text.
    return fail(ok.error());
  }
  Trend parsed;
  if (!parse_trend_object(trend, parsed)) return false;
  // Fields of out are written only after both checks pass, so a failure leaves out unchanged.
  out.order = SarimaxOrder{order[0], order[1], order[2], seasonal[0], seasonal[1], seasonal[2], seasonal[3]};
  out.n_exog = n_exog;
  out.trend = parsed;
  out.enforce_stationarity = flags.enforce_stationarity;
  out.enforce_invertibility = flags.enforce_invertibility;
  out.concentrate_scale = flags.concentrate_scale;
  out.simple_differencing = flags.simple_differencing;
  return true;
}

bool prepare_single_request(std::span<const double> y, PyArrayObject* exog, const std::size_t order[3],
                            const std::size_t seasonal[4], const ModelFlags& flags, PyObject* trend,
                            SingleRequest& out) {
  if (!validate_single_inputs(y, exog)) return false;
  // The exog column count becomes n_exog, so the order limits take the regressors into account.
  const std::size_t n_exog = exog ? static_cast<std::size_t>(PyArray_DIM(exog, 1)) : 0;
  if (!build_config(order, seasonal, n_exog, flags, trend, out.config)) return false;
  // Clears columns left from an earlier use of the same request.
  out.exog.reset();
  if (exog != nullptr) return allocate_or_raise([&] { out.exog = numpy2d_to_cols(exog); });
  return true;
}

}  // namespace pelmora::py
