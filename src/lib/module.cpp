// The CPython module `pelmora`: registration and the Python-facing functions. Every function
// has the same shape: bind, convert, validate in the documented order, copy, release the lock,
// call the core on plain vectors, re-acquire, convert the value or raise the error.

#define PELMORA_IMPORT_NUMPY
#include "lib/numpy_api.hpp"

#include <array>
#include <functional>
#include <vector>

#include "batch/batch.hpp"
#include "lib/batch_request.hpp"
#include "lib/binding.hpp"
#include "lib/validation.hpp"
#include "params/params.hpp"
#include "forecast/forecast.hpp"
#include "inference/diagnostics.hpp"
#include "inference/inference.hpp"
#include "optimizer/mod.hpp"
#include "pipeline/pipeline.hpp"

namespace pelmora::py {
namespace {

// One string feeds both version() and the module's __version__ attribute (set in exec_module), so
// the two always agree.
constexpr const char* kVersion = "0.3.0";

// The empty descriptor gives bind_arguments no slots to fill, so any positional or keyword
// argument is left for it to refuse with TypeError; args goes in as null because nothing is read
// from it.
PyObject* version(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 0> kParams{};
  static const FunctionSpec desc{"version", kParams, 0};
  std::array<PyObject*, 0> slots{};
  if (!bind_arguments(desc, nullptr, nargs, kwnames, slots)) return nullptr;
  return PyUnicode_FromString(kVersion);
}

// The arguments every model call shares.
struct ModelArgs {
  // Filled by convert_leading; checked for contiguity only later, in view_and_prepare.
  Array1D y;
  // convert_sizes fills exactly three entries here and four in seasonal; both are then handed to
  // prepare_single_request together.
  std::size_t order[3];
  std::size_t seasonal[4];
  // Stays null when exog is omitted or None; the request checks receive the null as is.
  PyArrayObject* exog = nullptr;
  // Each call fills these through convert_bool with its own defaults, so the struct's defaults do
  // not decide the values a caller sees.
  ModelFlags flags;
  // Null when trend is omitted; otherwise a str or None kept as the Python object, so messages can
  // quote it as given.
  PyObject* trend = nullptr;
};

// y, order and seasonal: the first three parameters of every model call, converted in order.
bool convert_leading(const std::span<PyObject*> a, ModelArgs& m) {
  // The && chain stops at the first failing converter, so exactly one Python error is pending and
  // the earliest bad parameter is the one reported: with both y and order invalid, the message
  // names y.
  return convert_array1d(a[0], "y", m.y) && convert_sizes(a[1], "order", 3, m.order) &&
         convert_sizes(a[2], "seasonal", 4, m.seasonal);
}

// Contiguous views of y and params, then the request checks.
bool view_and_prepare(const ModelArgs& m, const Array1D& params_array, std::span<const double>& y,
                      std::span<const double>& params, SingleRequest& request) {
  // Both views come before the request checks, so a non-contiguous params array is reported even
  // when the model itself would also be refused; params is only viewed here, and its length is
  // checked later by SarimaxParams::from_flat.
  return view_contiguous(m.y, y) && view_contiguous(params_array, params) &&
         prepare_single_request(y, m.exog, m.order, m.seasonal, m.flags, m.trend, request);
}

// Raises the job's fault or error, or converts its value with `convert`.
template <typename T, typename Convert>
PyObject* finish_job(Guarded<Result<T>>& outcome, Convert convert) {
  // The outer layer is guard_job's result: an error there is a fault caught inside the job,
  // reported as the internal-fault exception rather than as a model error.
  if (!outcome) {
    raise_internal_fault(outcome.error());
    return nullptr;
  }
  // The inner layer is the core's own Result: its error goes through to_pyerr (RuntimeError or
  // ValueError by kind).
  if (!*outcome) {
    to_pyerr(outcome->error());
    return nullptr;
  }
  // Both layers succeeded; convert turns the value into a new Python object, or returns null with
  // its own error set.
  return convert(**outcome);
}

// Owned copies of the two 1-D inputs, or MemoryError.
bool copy_inputs(std::span<const double> y, std::span<const double> params, std::vector<double>& y_owned,
                 std::vector<double>& params_owned) {
  // The copies are taken while the lock is still held, so the job reads vectors the interpreter
  // cannot change or free once the lock is released; a bad_alloc in either assign becomes
  // MemoryError.
  return allocate_or_raise([&] {
    y_owned.assign(y.begin(), y.end());
    params_owned.assign(params.begin(), params.end());
  });
}

// Four required parameters (y, order, seasonal, params); every other one is optional and may be
// given by position or keyword.
PyObject* sarimax_loglike(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",        "order",
                                      "seasonal", "params",
                                      "exog",     "concentrate_scale",
                                      "enforce_stationarity", "enforce_invertibility",
                                      "trend",    "simple_differencing"};
  static const FunctionSpec desc{"sarimax_loglike", kParams, 4};
  // Every slot starts null, and bind_arguments leaves omitted parameters null, which the
  // converters read as "use the default".
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ModelArgs m;
  Array1D params_array;
  // Conversion in parameter order; the flags interleave with `trend` as the signature has them.
  if (!convert_leading(a, m) || !convert_array1d(a[3], "params", params_array) ||
      !convert_optional_array2d(a[4], "exog", m.exog) ||
      !convert_bool(a[5], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_bool(a[6], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[7], "enforce_invertibility", true, m.flags.enforce_invertibility) ||
      !convert_optional_str(a[8], "trend", m.trend) ||
      !convert_bool(a[9], "simple_differencing", false, m.flags.simple_differencing)) {
    return nullptr;
  }
  // Spans over array memory; they stay valid only while the arrays in m and params_array are
  // alive, which is why they are copied before the lock is released.
  std::span<const double> y, params;
  SingleRequest request;
  if (!view_and_prepare(m, params_array, y, params, request)) return nullptr;
  std::vector<double> y_owned, params_owned;
  // Must come after view_and_prepare: copy_inputs needs the views, and nothing is copied for a
  // call the checks refuse.
  if (!copy_inputs(y, params, y_owned, params_owned)) return nullptr;
  // Runs with the lock released: only the owned vectors and the prepared request are touched
  // inside.
  auto outcome = run_without_gil([&]() -> Result<double> {
    // Splitting the flat vector by the config is where a params array of the wrong length is
    // refused; its error travels out as the job's Result error and reaches to_pyerr.
    auto split = SarimaxParams::from_flat(params_owned, request.config);
    if (!split) return std::unexpected(std::move(split.error()));
    // request.exog is optional; the core gets a pointer into it, or null for a model without
    // exogenous columns.
    auto evaluated = kalman_eval(y_owned, *split, request.config, request.exog ? &*request.exog : nullptr);
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    // Only the log-likelihood is kept; the rest of the evaluation result is discarded.
    return evaluated->loglike;
  });
  // A double is always converted with PyFloat_FromDouble; the lambda's null on allocation failure
  // passes straight out as the function's result.
  return finish_job(outcome, [](double value) { return PyFloat_FromDouble(value); });
}

// A list of floats from a vector; null with the error set on failure.
PyObject* float_list(const std::vector<double>& values) {
  // PyList_New leaves every item null; if a later float cannot be made, PyRef releases the
  // half-filled list, which the list type tolerates.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (v == nullptr) return nullptr;
    // PyList_SET_ITEM steals the reference to v, so v is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Each row becomes its own float list, so rows of different lengths are kept as they are; the
// first failed row stops the building and the outer list is released.
PyObject* nested_float_list(const std::vector<std::vector<double>>& rows) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* row = float_list(rows[i]);
    if (row == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  return list.release();
}

// A dict from (key, value maker) pairs in order. Each maker returns a new reference; the first
// failure stops the building, so no API call runs with an error pending.
using ValueMaker = std::function<PyObject*()>;
// Makers run in the listed order, which is also the key order of the resulting dict.
PyObject* dict_of(std::initializer_list<std::pair<const char*, ValueMaker>> items) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, make] : items) {
    PyRef value(make());
    // PyDict_SetItemString does not steal the value; PyRef drops this function's own reference
    // once the dict holds one, and on failure the whole dict is released.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The result dict of a fit; its warnings are then issued through the warnings module, and an
// escalated warning (an exception) is the result instead of the dict.
PyObject* fit_result_to_pydict(const FitResult& r) {
  // Decodes the raw bytes as UTF-8 strictly: a string that is not valid UTF-8 raises the decoding
  // error and fails the whole result, unlike error_text, which escapes such bytes.
  auto text = [](const std::string& t) { return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())); };
  // Key order here is the key order callers see; n_iter is a 64-bit count, hence the unsigned long
  // long conversion.
  PyRef dict(dict_of({{"params", [&] { return float_list(r.params); }},
                      {"loglike", [&] { return PyFloat_FromDouble(r.loglike); }},
                      {"scale", [&] { return PyFloat_FromDouble(r.scale); }},
                      {"aic", [&] { return PyFloat_FromDouble(r.aic); }},
                      {"bic", [&] { return PyFloat_FromDouble(r.bic); }},
                      {"n_obs", [&] { return PyLong_FromSize_t(r.n_obs); }},
                      {"n_params", [&] { return PyLong_FromSize_t(r.n_params); }},
                      {"n_iter", [&] { return PyLong_FromUnsignedLongLong(r.n_iter); }},
                      {"converged", [&] { return PyBool_FromLong(r.converged); }},
                      {"method", [&] { return text(r.method); }},
                      {"warnings", [&]() -> PyObject* {
                         // A new list of the warning texts, built the same way as float_list; one
                         // undecodable text fails the whole dict.
                         PyRef list(PyList_New(static_cast<Py_ssize_t>(r.warnings.size())));
                         if (!list) return nullptr;
                         for (std::size_t i = 0; i < r.warnings.size(); ++i) {
                           PyObject* item = text(r.warnings[i]);
                           if (item == nullptr) return nullptr;
                           PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
                         }
                         return list.release();
                       }}}));
  // The dict is complete before any warning is issued, so a failure while building it issues no
  // warnings.
  if (!dict) return nullptr;
  // Warnings are issued only for a result that has some, after the dict exists; warnings.warn with
  // only a message uses its default category, UserWarning.
  if (!r.warnings.empty()) {
    // Looked up on each call rather than cached, so a replaced warnings.warn is honoured.
    PyRef module(PyImport_ImportModule("warnings"));
    if (!module) return nullptr;
    PyRef warn(PyObject_GetAttrString(module.get(), "warn"));
    if (!warn) return nullptr;
    for (const std::string& text : r.warnings) {
      PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!message) return nullptr;
      // If the warnings filter turns warnings into errors, this call raises: the dict built so far
      // is released and the rest of the warnings are not issued. With two warnings under an
      // "error" filter, only the first is raised.
      PyRef result(PyObject_CallOneArg(warn.get(), message.get()));
      if (!result) return nullptr;
    }
  }
  // Ownership of the dict passes to the caller.
  return dict.release();
}

// Three required parameters (y, order, seasonal); start_params, method and maxiter are optional.
PyObject* sarimax_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",      "order",   "seasonal",          "start_params",
                                      "exog",   "concentrate_scale", "enforce_stationarity",
                                      "enforce_invertibility", "method", "maxiter", "trend",
                                      "simple_differencing"};
  static const FunctionSpec desc{"sarimax_fit", kParams, 3};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ModelArgs m;
  Array1D start_array;
  // Borrowed from the argument slots; stays null when method is omitted or None, leaving the
  // choice to the core.
  PyObject* method = nullptr;
  // Absent when omitted or None, leaving the iteration limit to the core.
  std::optional<std::uint64_t> maxiter;
  if (!convert_leading(a, m) || !convert_optional_array1d(a[3], "start_params", start_array) ||
      !convert_optional_array2d(a[4], "exog", m.exog) ||
      !convert_bool(a[5], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_bool(a[6], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[7], "enforce_invertibility", true, m.flags.enforce_invertibility) ||
      !convert_optional_str(a[8], "method", method) || !convert_optional_u64(a[9], "maxiter", maxiter) ||
      !convert_optional_str(a[10], "trend", m.trend) ||
      !convert_bool(a[11], "simple_differencing", false, m.flags.simple_differencing)) {
    return nullptr;
  }
  std::span<const double> y;
  // Unlike view_and_prepare, y is viewed alone here because the start values are optional and
  // checked separately.
  if (!view_contiguous(m.y, y)) return nullptr;
  SingleRequest request;
  // The request checks run before the start values are viewed, so an invalid model is reported
  // ahead of a non-contiguous start_params.
  if (!prepare_single_request(y, m.exog, m.order, m.seasonal, m.flags, m.trend, request)) return nullptr;
  std::span<const double> start;
  // A null array means start_params was omitted or None; start then stays empty and is never
  // copied.
  if (start_array.array != nullptr && !view_contiguous(start_array, start)) return nullptr;

  std::vector<double> y_owned;
  std::optional<std::vector<double>> start_owned;
  std::optional<std::string> method_owned;
  // One allocate_or_raise covers all three copies, so any bad_alloc among them becomes a single
  // MemoryError.
  if (!allocate_or_raise([&] {
        y_owned.assign(y.begin(), y.end());
        if (start_array.array != nullptr) start_owned.emplace(start.begin(), start.end());
        // utf8_lenient escapes characters that cannot be encoded instead of failing, so a method
        // string with lone surrogates still reaches the core and is judged there.
        if (method != nullptr) method_owned = utf8_lenient(method);
      })) {
    return nullptr;
  }
  // Interruptible because a fit can run long: on the main thread the job polls the signal
  // handlers, and Ctrl-C stops it.
  auto outcome = run_interruptible([&]() -> Result<FitResult> {
    return fit(y_owned, request.config, start_owned, method_owned, maxiter, request.exog ? &*request.exog : nullptr);
  });
  // Nothing here means a signal handler raised (or the thread check failed); its exception is
  // already pending, so the job's outcome is dropped.
  if (!outcome) return nullptr;
  // fit_result_to_pydict may return null with an escalated warning pending; finish_job passes that
  // null on.
  return finish_job(*outcome, [](const FitResult& r) { return fit_result_to_pydict(r); });
}

// Shared by the single and batch forecast calls, so both return the same four keys in the same
// order.
PyObject* forecast_to_pydict(const ForecastResult& r) {
  return dict_of({{"mean", [&] { return float_list(r.mean); }},
                  {"variance", [&] { return float_list(r.variance); }},
                  {"ci_lower", [&] { return float_list(r.ci_lower); }},
                  {"ci_upper", [&] { return float_list(r.ci_upper); }}});
}

// Four required parameters; steps, alpha, exog, future_exog and the flags are optional.
PyObject* sarimax_forecast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",           "order",         "seasonal",           "params",
                                      "steps",       "alpha",         "exog",               "future_exog",
                                      "concentrate_scale", "trend",   "simple_differencing", "enforce_stationarity",
                                      "enforce_invertibility"};
  static const FunctionSpec desc{"sarimax_forecast", kParams, 4};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ModelArgs m;
  Array1D params_array;
  // These initial values match the converters' defaults; the converters overwrite them in every
  // successful path.
  std::size_t steps = 10;
  double alpha = 0.05;
  PyArrayObject* future = nullptr;
  if (!convert_leading(a, m) || !convert_array1d(a[3], "params", params_array) ||
      !convert_size(a[4], "steps", 10, steps) || !convert_double(a[5], "alpha", 0.05, alpha) ||
      !convert_optional_array2d(a[6], "exog", m.exog) || !convert_optional_array2d(a[7], "future_exog", future) ||
      !convert_bool(a[8], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_optional_str(a[9], "trend", m.trend) ||
      !convert_bool(a[10], "simple_differencing", false, m.flags.simple_differencing) ||
      !convert_bool(a[11], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[12], "enforce_invertibility", true, m.flags.enforce_invertibility)) {
    return nullptr;
  }
  // alpha and steps are checked before any array is viewed, so a bad alpha is reported even when y
  // is not contiguous.
  if (!validate_alpha(alpha) || !validate_steps(steps)) return nullptr;
  std::span<const double> y, params;
  SingleRequest request;
  if (!view_and_prepare(m, params_array, y, params, request)) return nullptr;
  // Stays empty when future_exog is omitted or None; the core then receives a null pointer.
  std::optional<Columns> future_cols;
  if (future != nullptr) {
    // The finite check runs before the shape checks, so a future_exog holding NaN is refused with
    // that message even if its column count is also wrong.
    if (!validate_finite_array(future, "future_exog")) return nullptr;
    // Dimension 1 is the column count; it must equal the n_exog the request derived, e.g. exog
    // with 2 columns and future_exog with 3 gives "future_exog column count (3) must match exog
    // column count (2)".
    const auto given = static_cast<std::size_t>(PyArray_DIM(future, 1));
    if (given != request.config.n_exog) {
      PyErr_Format(PyExc_ValueError, "future_exog column count (%zu) must match exog column count (%zu)", given,
                   request.config.n_exog);
      return nullptr;
    }
    // Dimension 0 is the row count shared by every column of the 2-D array.
    const auto rows = static_cast<std::size_t>(PyArray_DIM(future, 0));
    // A zero-column future_exog has no column to fall short and passes at any row count; e.g.
    // steps 10 with 6 rows and 2 columns gives "column 0 has 6 rows but 10 forecast steps
    // requested".
    if (given > 0 && rows < steps) {
      // Every column has the array's row count: the first column is the first to fall short.
      PyErr_Format(PyExc_ValueError, "future_exog column %d has %zu rows but %zu forecast steps requested", 0, rows,
                   steps);
      return nullptr;
    }
    // numpy2d_to_cols copies the columns while the lock is held, honouring the array's strides;
    // bad_alloc becomes MemoryError.
    if (!allocate_or_raise([&] { future_cols = numpy2d_to_cols(future); })) return nullptr;
  } else if (request.config.n_exog > 0 && steps > 0) {
    PyErr_SetString(PyExc_ValueError, "model has exogenous variables: future_exog is required for forecasting");
    return nullptr;
  }
  // Copied last, after every check, so a refused call allocates no owned copies.
  std::vector<double> y_owned, params_owned;
  if (!copy_inputs(y, params, y_owned, params_owned)) return nullptr;
  // Not interruptible: this job goes through run_without_gil and cannot be stopped by Ctrl-C.
  auto outcome = run_without_gil([&]() -> Result<ForecastResult> {
    auto split = SarimaxParams::from_flat(params_owned, request.config);
    if (!split) return std::unexpected(std::move(split.error()));
    // Both exog pointers are null when the corresponding input was not given.
    return forecast_pipeline(y_owned, request.config, *split, steps, alpha, request.exog ? &*request.exog : nullptr,
                             future_cols ? &*future_cols : nullptr);
  });
  // forecast_to_pydict builds the four lists; a failure there leaves its error pending and returns
  // null.
  return finish_job(outcome, [](const ForecastResult& r) { return forecast_to_pydict(r); });
}

// Five required parameters: y, order, seasonal, params and start; step and horizon default to 1.
PyObject* sarimax_rolling_forecast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",     "order",   "seasonal",           "params",
                                      "start", "step",    "horizon",            "alpha",
                                      "exog",  "concentrate_scale", "trend",    "simple_differencing",
                                      "enforce_stationarity", "enforce_invertibility"};
  static const FunctionSpec desc{"sarimax_rolling_forecast", kParams, 5};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ModelArgs m;
  Array1D params_array;
  std::size_t start = 0, step = 1, horizon = 1;
  double alpha = 0.05;
  if (!convert_leading(a, m) || !convert_array1d(a[3], "params", params_array) ||
      !convert_size(a[4], "start", 0, start) || !convert_size(a[5], "step", 1, step) ||
      !convert_size(a[6], "horizon", 1, horizon) || !convert_double(a[7], "alpha", 0.05, alpha) ||
      !convert_optional_array2d(a[8], "exog", m.exog) ||
      !convert_bool(a[9], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_optional_str(a[10], "trend", m.trend) ||
      !convert_bool(a[11], "simple_differencing", false, m.flags.simple_differencing) ||
      !convert_bool(a[12], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[13], "enforce_invertibility", true, m.flags.enforce_invertibility)) {
    return nullptr;
  }
  // Only alpha is checked unconditionally; step reaches the core unchecked here.
  if (!validate_alpha(alpha)) return nullptr;
  // A horizon of 0 skips validate_steps and goes to the core as is; positive horizons are checked
  // like forecast steps.
  if (horizon > 0 && !validate_steps(horizon)) return nullptr;
  std::span<const double> y, params;
  SingleRequest request;
  if (!view_and_prepare(m, params_array, y, params, request)) return nullptr;
  std::vector<double> y_owned, params_owned;
  if (!copy_inputs(y, params, y_owned, params_owned)) return nullptr;
  // Interruptible: a rolling forecast over a long series can run long, so Ctrl-C on the main
  // thread stops it.
  auto outcome = run_interruptible([&]() -> Result<RollingForecastOutput> {
    auto split = SarimaxParams::from_flat(params_owned, request.config);
    if (!split) return std::unexpected(std::move(split.error()));
    return rolling_forecast_pipeline(y_owned, request.config, *split, start, alpha, step, horizon,
                                     request.exog ? &*request.exog : nullptr);
  });
  // A pending signal exception makes the whole call fail; no partial rows are returned.
  if (!outcome) return nullptr;
  // The origins list is built before the dict so that its failure is reported before any dict
  // exists.
  return finish_job(*outcome, [](const RollingForecastOutput& r) -> PyObject* {
    // Origins are the forecast start positions as Python ints, one per row of the nested lists
    // below.
    PyRef origins(PyList_New(static_cast<Py_ssize_t>(r.origins.size())));
    if (!origins) return nullptr;
    for (std::size_t i = 0; i < r.origins.size(); ++i) {
      PyObject* v = PyLong_FromSize_t(r.origins[i]);
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(origins.get(), static_cast<Py_ssize_t>(i), v);
    }
    // The maker hands origins' reference to dict_of; if dict_of fails before reaching this maker,
    // the PyRef still releases the list on scope exit.
    return dict_of({{"origins", [&] { return origins.release(); }},
                    {"mean", [&] { return nested_float_list(r.mean); }},
                    {"variance", [&] { return nested_float_list(r.variance); }},
                    {"ci_lower", [&] { return nested_float_list(r.ci_lower); }},
                    {"ci_upper", [&] { return nested_float_list(r.ci_upper); }}});
  });
}

// The residual and diagnostics calls take the same arguments, in one order: y, order, seasonal,
// params, exog, then the flags. Bound, converted, validated and copied here for both.
constexpr std::array kResidualParams{"y",    "order",              "seasonal", "params",
                                     "exog", "concentrate_scale",  "trend",    "simple_differencing",
                                     "enforce_stationarity", "enforce_invertibility"};

// Holds the prepared request and owned copies for the residual and diagnostics calls; the jobs
// read these by reference while the lock is released.
struct ResidualCall {
  SingleRequest request;
  std::vector<double> y, params;
};

// The caller supplies desc so binding errors name the calling function, while both calls share
// kResidualParams and its converter order.
bool prepare_residual_call(const FunctionSpec& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           ResidualCall& out) {
  std::array<PyObject*, kResidualParams.size()> a{};
  // Sized from kResidualParams, so the slot indices below match the shared parameter order.
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return false;
  ModelArgs m;
  Array1D params_array;
  if (!convert_leading(a, m) || !convert_array1d(a[3], "params", params_array) ||
      !convert_optional_array2d(a[4], "exog", m.exog) ||
      !convert_bool(a[5], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_optional_str(a[6], "trend", m.trend) ||
      !convert_bool(a[7], "simple_differencing", false, m.flags.simple_differencing) ||
      !convert_bool(a[8], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[9], "enforce_invertibility", true, m.flags.enforce_invertibility)) {
    return false;
  }
  std::span<const double> y, params;
  if (!view_and_prepare(m, params_array, y, params, out.request)) return false;
  // Copies last, after view_and_prepare succeeded; on false the Python error is set and out may
  // hold partial contents.
  return copy_inputs(y, params, out.y, out.params);
}

// Four required parameters, taken from the shared residual descriptor.
PyObject* sarimax_residuals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionSpec desc{"sarimax_residuals", kResidualParams, 4};
  ResidualCall call;
  // On failure the error is already set by binding, conversion, the request checks or the copy.
  if (!prepare_residual_call(desc, args, nargs, kwnames, call)) return nullptr;
  // Aliases only, so the job body reads like the other single-series calls.
  SingleRequest& request = call.request;
  const std::vector<double>& y_owned = call.y;
  const std::vector<double>& params_owned = call.params;
  // Not interruptible: run_without_gil, with no signal polling.
  auto outcome = run_without_gil([&]() -> Result<ResidualOutput> {
    auto split = SarimaxParams::from_flat(params_owned, request.config);
    if (!split) return std::unexpected(std::move(split.error()));
    // A wrong-length params vector fails in from_flat above and surfaces through to_pyerr;
    // otherwise the pipeline's result or error is returned as is.
    return residuals_pipeline(y_owned, request.config, *split, request.exog ? &*request.exog : nullptr);
  });
  // Three float lists, in this key order.
  return finish_job(outcome, [](const ResidualOutput& r) {
    return dict_of({{"residuals", [&] { return float_list(r.residuals); }},
                    {"standardized_residuals", [&] { return float_list(r.standardized_residuals); }},
                    {"prediction_variances", [&] { return float_list(r.prediction_variances); }}});
  });
}

// Text fields decode strictly as UTF-8, as in fit_result_to_pydict.
PyObject* inference_to_pydict(const InferenceResult& r) {
  auto text = [](const std::string& t) { return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())); };
  return dict_of({{"method", [&] { return text(r.method); }},
                  {"std_err", [&] { return float_list(r.std_err); }},
                  {"z_stat", [&] { return float_list(r.z_stat); }},
                  {"p_value", [&] { return float_list(r.p_value); }},
                  {"ci_lower", [&] { return float_list(r.ci_lower); }},
                  {"ci_upper", [&] { return float_list(r.ci_upper); }},
                  {"cov_params", [&] { return float_list(r.cov_params); }},
                  {"n_params", [&] { return PyLong_FromSize_t(r.n_params); }},
                  {"status", [&] { return text(r.status); }},
                  {"message", [&]() -> PyObject* {
                     // message is optional in the core result; a present message becomes a str.
                     if (r.message) return text(*r.message);
                     // None gets a new reference because dict_of's PyRef releases whatever the
                     // maker returns.
                     Py_INCREF(Py_None);
                     return Py_None;
                   }}});
}

// Four required parameters; method and alpha follow params here, unlike the residual calls.
PyObject* sarimax_inference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",      "order",   "seasonal",          "params",
                                      "method", "alpha",   "exog",              "concentrate_scale",
                                      "enforce_stationarity", "enforce_invertibility", "trend",
                                      "simple_differencing"};
  static const FunctionSpec desc{"sarimax_inference", kParams, 4};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ModelArgs m;
  Array1D params_array;
  // convert_str refuses None as well as other types; an omitted method leaves this null, which
  // means "hessian" below.
  PyObject* method = nullptr;
  double alpha = 0.05;
  if (!convert_leading(a, m) || !convert_array1d(a[3], "params", params_array) ||
      !convert_str(a[4], "method", method) || !convert_double(a[5], "alpha", 0.05, alpha) ||
      !convert_optional_array2d(a[6], "exog", m.exog) ||
      !convert_bool(a[7], "concentrate_scale", false, m.flags.concentrate_scale) ||
      !convert_bool(a[8], "enforce_stationarity", true, m.flags.enforce_stationarity) ||
      !convert_bool(a[9], "enforce_invertibility", true, m.flags.enforce_invertibility) ||
      !convert_optional_str(a[10], "trend", m.trend) ||
      !convert_bool(a[11], "simple_differencing", false, m.flags.simple_differencing)) {
    return nullptr;
  }
  // Checked before any array is viewed, so a bad alpha is reported first.
  if (!validate_alpha(alpha)) return nullptr;
  std::span<const double> y, params;
  SingleRequest request;
  if (!view_and_prepare(m, params_array, y, params, request)) return nullptr;
  // The parameter count is refused here, before any numerical work; the split itself is dropped.
  std::optional<Result<SarimaxParams>> split;
  // from_flat may allocate, so it runs inside allocate_or_raise; the split is made from the view,
  // before any copy, so a wrong parameter count costs no copies.
  if (!allocate_or_raise([&] { split.emplace(SarimaxParams::from_flat(params, request.config)); })) return nullptr;
  // A refused split raises the core error (ValueError or RuntimeError by kind) with the lock still
  // held.
  if (!*split) {
    to_pyerr(split->error());
    return nullptr;
  }
  // The split is dropped: compute_inference takes the flat vector, not the split parameters.
  split.reset();
  std::vector<double> y_owned, params_owned;
  std::string method_owned;
  // The method is copied only after the inputs; an omitted method becomes "hessian", the default
  // the docstring lists.
  if (!copy_inputs(y, params, y_owned, params_owned) ||
      !allocate_or_raise([&] { method_owned = method != nullptr ? utf8_lenient(method) : std::string("hessian"); })) {
    return nullptr;
  }
  // Not interruptible; it runs through run_without_gil.
  auto outcome = run_without_gil([&]() -> Result<InferenceResult> {
    return compute_inference(y_owned, request.config, params_owned, alpha, method_owned,
                             request.exog ? &*request.exog : nullptr);
  });
  return finish_job(outcome, [](const InferenceResult& r) { return inference_to_pydict(r); });
}

// Shares the residual call's parameters and preparation, so its argument errors match
// sarimax_residuals exactly.
PyObject* sarimax_diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionSpec desc{"sarimax_diagnostics", kResidualParams, 4};
  ResidualCall call;
  if (!prepare_residual_call(desc, args, nargs, kwnames, call)) return nullptr;
  SingleRequest& request = call.request;
  const std::vector<double>& y_owned = call.y;
  const std::vector<double>& params_owned = call.params;
  // Residuals are computed inside the same job, so the lock is released once for both steps.
  auto outcome = run_without_gil([&]() -> Result<DiagnosticsResult> {
    auto split = SarimaxParams::from_flat(params_owned, request.config);
    if (!split) return std::unexpected(std::move(split.error()));
    // A failed residual pass ends the job with that error; no diagnostics run.
    auto residuals = residuals_pipeline(y_owned, request.config, *split, request.exog ? &*request.exog : nullptr);
    if (!residuals) return std::unexpected(std::move(residuals.error()));
    // Every entry of the flat vector counts towards the Ljung-Box degrees of freedom.
    return residual_diagnostics(residuals->standardized_residuals, params_owned.size());
  });
  // Seven entries: three Ljung-Box values, two Jarque-Bera values and two heteroskedasticity
  // values.
  return finish_job(outcome, [](const DiagnosticsResult& r) {
    return dict_of({{"ljung_box_stat", [&] { return PyFloat_FromDouble(r.ljung_box_stat); }},
                    {"ljung_box_pvalue", [&] { return PyFloat_FromDouble(r.ljung_box_pvalue); }},
                    {"ljung_box_df", [&] { return PyLong_FromSize_t(r.ljung_box_df); }},
                    {"jarque_bera_stat", [&] { return PyFloat_FromDouble(r.jarque_bera_stat); }},
                    {"jarque_bera_pvalue", [&] { return PyFloat_FromDouble(r.jarque_bera_pvalue); }},
                    {"het_stat", [&] { return PyFloat_FromDouble(r.het_stat); }},
                    {"het_pvalue", [&] { return PyFloat_FromDouble(r.het_pvalue); }}});
  });
}

// ---- Batch and grid-search calls: one dict per item, in item order; a failed item carries
// an "error" entry instead of raising.

PyObject* error_text(const SarimaxError& error) {
  // The error's display text, as to_pyerr uses for single calls.
  const std::string text = error.display();
  // backslashreplace turns invalid UTF-8 bytes into escapes, so an odd byte in an error message
  // does not fail the item's dict.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
}

// A new reference to False, as dict_of expects from every maker.
PyObject* new_false() {
  Py_INCREF(Py_False);
  return Py_False;
}

// A list of `n` items made by `make(i)` (a new reference, or null with the error set).
template <typename Make>
PyObject* list_of(std::size_t n, Make make) {
  // Same pattern as float_list: PyList_SET_ITEM steals each item, and the first null stops the
  // building with its error pending.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The outcomes of a batch job, or its internal fault raised.
template <typename T, typename Convert>
PyObject* finish_batch(Guarded<std::vector<Result<T>>>& outcome, Convert convert) {
  // Only a fault of the whole job raises; errors of single items are left to convert, which turns
  // them into error dicts.
  if (!outcome) {
    raise_internal_fault(outcome.error());
    return nullptr;
  }
  const std::vector<Result<T>>& items = *outcome;
  // Items are converted in their stored order, one dict per input.
  return list_of(items.size(), [&](std::size_t i) { return convert(items[i]); });
}

// A successful item also issues its warnings, so a warning escalated to an exception fails the
// whole list, not just this item.
PyObject* fit_item_to_pydict(const Result<FitResult>& item) {
  if (item) return fit_result_to_pydict(*item);
  // A failed item has only two keys: error and converged set to False.
  return dict_of({{"error", [&] { return error_text(item.error()); }}, {"converged", new_false}});
}

// A tuple of Python ints from count sizes; grid search uses it for the order and seasonal_order of
// each result.
PyObject* size_tuple(const std::size_t* values, std::size_t count) {
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* v = PyLong_FromSize_t(values[i]);
    if (v == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), v);
  }
  return tuple.release();
}

// Four required parameters; both enforce flags default to false here, unlike the other calls.
PyObject* sarimax_batch_loglike(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"series_list", "order",
                                      "seasonal",    "params",
                                      "exog_list",   "concentrate_scale",
                                      "enforce_stationarity", "enforce_invertibility",
                                      "trend",       "simple_differencing"};
  static const FunctionSpec desc{"sarimax_batch_loglike", kParams, 4};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  // The batch converters take a sequence of arrays; their errors are set in the same way as the
  // single-array converters.
  ArraySequence series_list;
  std::optional<ArraySequence> exog_list;
  std::size_t order[3], seasonal[4];
  Array1D params_array;
  ModelFlags flags;
  PyObject* trend = nullptr;
  if (!convert_array1d_sequence(a[0], "series_list", series_list) || !convert_sizes(a[1], "order", 3, order) ||
      !convert_sizes(a[2], "seasonal", 4, seasonal) || !convert_array1d(a[3], "params", params_array) ||
      !convert_optional_array2d_sequence(a[4], "exog_list", exog_list) ||
      !convert_bool(a[5], "concentrate_scale", false, flags.concentrate_scale) ||
      !convert_bool(a[6], "enforce_stationarity", false, flags.enforce_stationarity) ||
      !convert_bool(a[7], "enforce_invertibility", false, flags.enforce_invertibility) ||
      !convert_optional_str(a[8], "trend", trend) ||
      !convert_bool(a[9], "simple_differencing", false, flags.simple_differencing)) {
    return nullptr;
  }
  BatchRequest request;
  // Batch checks run before params is viewed, so problems with the series are reported ahead of a
  // non-contiguous params array.
  if (!prepare_batch_request(series_list, exog_list, order, seasonal, flags, trend, request)) return nullptr;
  std::span<const double> params;
  if (!view_contiguous(params_array, params)) return nullptr;
  // Split once, with the lock held: a wrong length is the caller's error, raised at once.
  std::optional<Result<SarimaxParams>> split;
  // The split is made once from the view, with the lock held; a wrong length raises at once
  // instead of failing every item.
  if (!allocate_or_raise([&] { split.emplace(SarimaxParams::from_flat(params, request.config)); })) return nullptr;
  if (!*split) {
    to_pyerr(split->error());
    return nullptr;
  }
  // Null when no exog_list was given; otherwise one column set per series.
  const std::vector<Columns>* exog = request.exog ? &*request.exog : nullptr;
  // Every series uses the same split parameters and config; not interruptible.
  auto outcome = run_without_gil([&] { return batch_loglike(request.series, **split, request.config, exog); });
  // Each item becomes a dict with a loglike key or an error key.
  return finish_batch(outcome, [](const Result<double>& item) {
    // A successful item becomes a one-key dict holding its log-likelihood.
    if (item) return dict_of({{"loglike", [&] { return PyFloat_FromDouble(*item); }}});
    return dict_of({{"error", [&] { return error_text(item.error()); }}});
  });
}

// Three required parameters; the enforce flags and concentrate_scale come before method, and
// exog_list comes later than in the single fit.
PyObject* sarimax_batch_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"series_list", "order",     "seasonal", "enforce_stationarity",
                                      "enforce_invertibility",    "concentrate_scale", "method",
                                      "maxiter",     "exog_list", "trend",    "simple_differencing"};
  static const FunctionSpec desc{"sarimax_batch_fit", kParams, 3};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ArraySequence series_list;
  std::optional<ArraySequence> exog_list;
  std::size_t order[3], seasonal[4];
  ModelFlags flags;
  PyObject* method = nullptr;
  std::optional<std::uint64_t> maxiter;
  PyObject* trend = nullptr;
  if (!convert_array1d_sequence(a[0], "series_list", series_list) || !convert_sizes(a[1], "order", 3, order) ||
      !convert_sizes(a[2], "seasonal", 4, seasonal) ||
      !convert_bool(a[3], "enforce_stationarity", true, flags.enforce_stationarity) ||
      !convert_bool(a[4], "enforce_invertibility", true, flags.enforce_invertibility) ||
      !convert_bool(a[5], "concentrate_scale", false, flags.concentrate_scale) ||
      !convert_optional_str(a[6], "method", method) || !convert_optional_u64(a[7], "maxiter", maxiter) ||
      !convert_optional_array2d_sequence(a[8], "exog_list", exog_list) ||
      !convert_optional_str(a[9], "trend", trend) ||
      !convert_bool(a[10], "simple_differencing", false, flags.simple_differencing)) {
    return nullptr;
  }
  BatchRequest request;
  // The batch request holds its own copies of the series, so the job below reads no Python
  // objects.
  if (!prepare_batch_request(series_list, exog_list, order, seasonal, flags, trend, request)) return nullptr;
  std::optional<std::string> method_owned;
  // method is converted only when given; an absent method_owned lets the core choose.
  if (method != nullptr && !allocate_or_raise([&] { method_owned = utf8_lenient(method); })) return nullptr;
  const std::vector<Columns>* exog = request.exog ? &*request.exog : nullptr;
  // Interruptible: Ctrl-C stops the items' fits and raises KeyboardInterrupt.
  auto outcome =
      run_interruptible([&] { return batch_fit(request.series, request.config, method_owned, maxiter, exog); });
  // A pending signal exception fails the whole call; no per-item results are returned.
  if (!outcome) return nullptr;
  // Dicts, and each item's warnings, in item order on this thread.
  return finish_batch(*outcome, fit_item_to_pydict);
}

// Three required parameters: one series and two parallel lists of orders.
PyObject* sarimax_grid_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"y",      "order_list", "seasonal_list",      "enforce_stationarity",
                                      "enforce_invertibility", "concentrate_scale", "method",
                                      "maxiter", "exog",      "trend",              "simple_differencing"};
  static const FunctionSpec desc{"sarimax_grid_search", kParams, 3};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  Array1D y_array;
  // Each row has four slots; for order_list only the first three are filled and read.
  std::vector<std::array<std::size_t, 4>> orders, seasonals;
  ModelFlags flags;
  PyObject* method = nullptr;
  std::optional<std::uint64_t> maxiter;
  PyArrayObject* exog_array = nullptr;
  PyObject* trend = nullptr;
  if (!convert_array1d(a[0], "y", y_array) || !convert_sizes_sequence(a[1], "order_list", 3, orders) ||
      !convert_sizes_sequence(a[2], "seasonal_list", 4, seasonals) ||
      !convert_bool(a[3], "enforce_stationarity", true, flags.enforce_stationarity) ||
      !convert_bool(a[4], "enforce_invertibility", true, flags.enforce_invertibility) ||
      !convert_bool(a[5], "concentrate_scale", false, flags.concentrate_scale) ||
      !convert_optional_str(a[6], "method", method) || !convert_optional_u64(a[7], "maxiter", maxiter) ||
      !convert_optional_array2d(a[8], "exog", exog_array) || !convert_optional_str(a[9], "trend", trend) ||
      !convert_bool(a[10], "simple_differencing", false, flags.simple_differencing)) {
    return nullptr;
  }
  // The lists pair by index, so their lengths must match: 3 orders with 2 seasonal orders raises
  // "order_list length (3) must match seasonal_list length (2)".
  if (orders.size() != seasonals.size()) {
    PyErr_Format(PyExc_ValueError, "order_list length (%zu) must match seasonal_list length (%zu)", orders.size(),
                 seasonals.size());
    return nullptr;
  }
  std::span<const double> y;
  // validate_single_inputs checks y and exog once, since the configs differ per combination and no
  // single request is prepared.
  if (!view_contiguous(y_array, y) || !validate_single_inputs(y, exog_array)) return nullptr;
  // Every combination shares this column count; 0 when exog is omitted.
  const std::size_t n_exog = exog_array != nullptr ? static_cast<std::size_t>(PyArray_DIM(exog_array, 1)) : 0;
  Trend parsed;
  // The trend is parsed once and copied into every config.
  if (!parse_trend_object(trend, parsed)) return nullptr;
  std::vector<SarimaxConfig> configs;
  // Capacity for every config is reserved here, so the push_back below stays within it.
  if (!allocate_or_raise([&] { configs.reserve(orders.size()); })) return nullptr;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const auto& o = orders[i];
    const auto& s = seasonals[i];
    // Each combination is validated before any fit starts; the first invalid one raises ValueError
    // for the whole call and no fits run.
    if (auto ok = validate_order(o[0], o[1], o[2], s[0], s[1], s[2], s[3], n_exog); !ok) {
      PyErr_SetString(PyExc_ValueError, ok.error().c_str());
      return nullptr;
    }
    SarimaxConfig c;
    // The three order entries and the four seasonal entries are combined into one order value.
    c.order = SarimaxOrder{o[0], o[1], o[2], s[0], s[1], s[2], s[3]};
    c.n_exog = n_exog;
    c.trend = parsed;
    c.enforce_stationarity = flags.enforce_stationarity;
    c.enforce_invertibility = flags.enforce_invertibility;
    c.concentrate_scale = flags.concentrate_scale;
    c.simple_differencing = flags.simple_differencing;
    // Configs keep the order of order_list, so result i matches orders[i] and seasonals[i].
    configs.push_back(c);
  }
  std::vector<double> y_owned;
  std::optional<Columns> exog;
  std::optional<std::string> method_owned;
  // All three copies are taken under the lock, and any bad_alloc among them becomes one
  // MemoryError.
  if (!allocate_or_raise([&] {
        if (exog_array != nullptr) exog = numpy2d_to_cols(exog_array);
        if (method != nullptr) method_owned = utf8_lenient(method);
        y_owned.assign(y.begin(), y.end());
      })) {
    return nullptr;
  }
  // Interruptible: the fits of all combinations stop on Ctrl-C on the main thread.
  auto interruptible = run_interruptible(
      [&] { return grid_search_fit(y_owned, configs, method_owned, maxiter, exog ? &*exog : nullptr); });
  // Null means a signal exception is already pending.
  if (!interruptible) return nullptr;
  auto& outcome = *interruptible;
  // A fault of the whole job raises the internal-fault exception, as finish_batch does for the
  // other batch calls.
  if (!outcome) {
    raise_internal_fault(outcome.error());
    return nullptr;
  }
  const std::vector<Result<FitResult>>& items = *outcome;
  // Each dict carries the combination's order and seasonal_order tuples, so results can be matched
  // without relying on list position.
  return list_of(items.size(), [&](std::size_t i) -> PyObject* {
    const std::size_t* o = orders[i].data();
    const std::size_t* s = seasonals[i].data();
    // Each maker is called at most once per item, in either branch.
    auto order_value = [&] { return size_tuple(o, 3); };
    auto seasonal_value = [&] { return size_tuple(s, 4); };
    // A failed combination's dict has order, seasonal_order, error and converged set to False, in
    // that key order.
    if (!items[i]) {
      return dict_of({{"order", order_value},
                      {"seasonal_order", seasonal_value},
                      {"error", [&] { return error_text(items[i].error()); }},
                      {"converged", new_false}});
    }
    // A successful fit dict issues its warnings first; order and seasonal_order are then added, so
    // they come last in its key order.
    PyRef dict(fit_result_to_pydict(*items[i]));
    if (!dict) return nullptr;
    PyRef order_tuple(order_value());
    // PyDict_SetItemString does not steal the tuple; PyRef releases this function's reference.
    if (!order_tuple || PyDict_SetItemString(dict.get(), "order", order_tuple.get()) < 0) return nullptr;
    PyRef seasonal_tuple(seasonal_value());
    if (!seasonal_tuple || PyDict_SetItemString(dict.get(), "seasonal_order", seasonal_tuple.get()) < 0) return nullptr;
    return dict.release();
  });
}

// Four required parameters: series_list, order, seasonal and params_list.
PyObject* sarimax_batch_forecast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array kParams{"series_list", "order",      "seasonal",           "params_list",
                                      "steps",       "alpha",      "concentrate_scale",  "exog_list",
                                      "exog_forecast_list",        "trend",              "simple_differencing",
                                      "enforce_stationarity",      "enforce_invertibility"};
  static const FunctionSpec desc{"sarimax_batch_forecast", kParams, 4};
  std::array<PyObject*, kParams.size()> a{};
  if (!bind_arguments(desc, args, nargs, kwnames, a)) return nullptr;
  ArraySequence series_list, params_list;
  std::optional<ArraySequence> exog_list, future_list;
  std::size_t order[3], seasonal[4];
  std::size_t steps = 10;
  double alpha = 0.05;
  ModelFlags flags;
  PyObject* trend = nullptr;
  if (!convert_array1d_sequence(a[0], "series_list", series_list) || !convert_sizes(a[1], "order", 3, order) ||
      !convert_sizes(a[2], "seasonal", 4, seasonal) || !convert_array1d_sequence(a[3], "params_list", params_list) ||
      !convert_size(a[4], "steps", 10, steps) || !convert_double(a[5], "alpha", 0.05, alpha) ||
      !convert_bool(a[6], "concentrate_scale", false, flags.concentrate_scale) ||
      !convert_optional_array2d_sequence(a[7], "exog_list", exog_list) ||
      !convert_optional_array2d_sequence(a[8], "exog_forecast_list", future_list) ||
      !convert_optional_str(a[9], "trend", trend) ||
      !convert_bool(a[10], "simple_differencing", false, flags.simple_differencing) ||
      !convert_bool(a[11], "enforce_stationarity", true, flags.enforce_stationarity) ||
      !convert_bool(a[12], "enforce_invertibility", true, flags.enforce_invertibility)) {
    return nullptr;
  }
  // The item count comes from series_list; every other per-item list must match it.
  const std::size_t n = series_list.arrays.size();
  // Each series needs its own parameter vector: 3 series with 2 vectors gives "must have same
  // length: 3 vs 2".
  if (params_list.arrays.size() != n) {
    PyErr_Format(PyExc_ValueError, "series_list and params_list must have same length: %zu vs %zu", n,
                 params_list.arrays.size());
    return nullptr;
  }
  // steps is checked before alpha here, the reverse of sarimax_forecast, so with both invalid the
  // steps error is the one raised.
  if (!validate_steps(steps) || !validate_alpha(alpha)) return nullptr;
  BatchRequest request;
  if (!prepare_batch_request(series_list, exog_list, order, seasonal, flags, trend, request)) return nullptr;
  std::optional<std::vector<Columns>> future;
  // Without exog_forecast_list no future columns are checked or passed; the core receives null.
  if (future_list) {
    // The future list must pair one entry with each series.
    const std::size_t given = future_list->grids.size();
    if (given != n) {
      PyErr_Format(PyExc_ValueError, "exog_forecast_list length (%zu) must match series_list length (%zu)", given, n);
      return nullptr;
    }
    // Each entry is copied into columns first; the checks below then run on the copies, not on the
    // arrays.
    if (!allocate_or_raise([&] {
          auto& columns = future.emplace();
          columns.reserve(given);
          for (PyArrayObject* array : future_list->grids) columns.push_back(numpy2d_to_cols(array));
        })) {
      return nullptr;
    }
    const std::size_t n_exog = request.config.n_exog;
    for (std::size_t i = 0; i < given; ++i) {
      // Messages name the entry by index, e.g. "exog_forecast_list[2]".
      const std::string label = "exog_forecast_list[" + std::to_string(i) + "]";
      // Finite values are checked before the column count, so an entry with NaN is refused with
      // that message first.
      if (!validate_finite_cols((*future)[i], label.c_str())) return nullptr;
      const std::size_t k = (*future)[i].size();
      // Every entry must have the model's exogenous column count n_exog, taken from the prepared
      // batch request.
      if (k != n_exog) {
        PyErr_Format(PyExc_ValueError, "exog_forecast at index %zu has %zu columns but expected %zu", i, k, n_exog);
        return nullptr;
      }
      // Each column is checked in order; all columns of one 2-D entry share its row count, so the
      // first short one is column 0. With n_exog 0 there is no column and any row count passes.
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t rows = (*future)[i][j].size();
        if (rows < steps) {
          PyErr_Format(PyExc_ValueError, "%s column %zu has %zu rows but %zu forecast steps requested", label.c_str(),
                       j, rows, steps);
          return nullptr;
        }
      }
    }
  }
  std::vector<std::vector<double>> params_owned;
  // One empty vector per series, filled below; a bad_alloc here becomes MemoryError.
  if (!allocate_or_raise([&] { params_owned.assign(n, {}); })) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::span<const double> p;
    // Parameter arrays are viewed and copied one by one; the first non-contiguous one raises and
    // stops the call.
    if (!view_contiguous(params_list.arrays[i], p)) return nullptr;
    if (!allocate_or_raise([&] { params_owned[i].assign(p.begin(), p.end()); })) return nullptr;
  }
  // Null when no exog_list was given.
  const std::vector<Columns>* exog = request.exog ? &*request.exog : nullptr;
  // Not interruptible: batch forecasts go through run_without_gil.
  auto outcome = run_without_gil([&] {
    return batch_forecast(request.series, params_owned, request.config, steps, alpha, exog, future ? &*future : nullptr);
  });
  // A successful item gets forecast_to_pydict's four keys; a failed one a single error key.
  return finish_batch(outcome, [](const Result<ForecastResult>& item) {
    if (item) return forecast_to_pydict(*item);
    return dict_of({{"error", [&] { return error_text(item.error()); }}});
  });
}

// Every entry is METH_FASTCALL | METH_KEYWORDS, matching the (self, args, nargs, kwnames) shape of
// the functions; the cast through void(*)() is the usual way to store such a function in the
// PyCFunction slot. Each docstring's text before "\n--\n\n" is the signature CPython reports as
// __text_signature__. The null entry ends the table, and exec_module's loop stops there.
PyMethodDef kMethods[] = {
    {"version", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(version)),
     METH_FASTCALL | METH_KEYWORDS, "version()\n--\n\nSmoke-test function: returns the version string."},
    {"sarimax_loglike", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_loglike)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_loglike(y, order, seasonal, params, exog=None, concentrate_scale=False, "
     "enforce_stationarity=True, enforce_invertibility=True, trend=None, simple_differencing=False)"
     "\n--\n\nCompute the SARIMAX concentrated (or full) log-likelihood."},
    {"sarimax_fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_fit)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_fit(y, order, seasonal, start_params=None, exog=None, concentrate_scale=False, "
     "enforce_stationarity=True, enforce_invertibility=True, method=None, maxiter=None, trend=None, "
     "simple_differencing=False)"
     "\n--\n\nFit a SARIMAX model via MLE (L-BFGS-B default, with Nelder-Mead fallback).\n\nReturns a dict "
     "with: params, loglike, scale, aic, bic, n_obs, n_iter, converged, method."},
    {"sarimax_forecast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_forecast)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_forecast(y, order, seasonal, params, steps=10, alpha=0.05, exog=None, future_exog=None, "
     "concentrate_scale=False, trend=None, simple_differencing=False, enforce_stationarity=True, "
     "enforce_invertibility=True)"
     "\n--\n\nCompute h-step ahead forecast for a SARIMAX model.\n\nReturns a dict with: mean, variance, "
     "ci_lower, ci_upper."},
    {"sarimax_rolling_forecast",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_rolling_forecast)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_rolling_forecast(y, order, seasonal, params, start, step=1, horizon=1, alpha=0.05, exog=None, "
     "concentrate_scale=False, trend=None, simple_differencing=False, enforce_stationarity=True, "
     "enforce_invertibility=True)"
     "\n--\n\nSingle-pass rolling-origin h-step forecasts with fixed parameters.\n\nOne Kalman filter pass "
     "over the full series; forecasts are propagated\nfrom the predicted-state snapshot at each origin `start, "
     "start+step, ...`.\nO(T + N*horizon) total. Returns a dict with: origins, mean, variance,\nci_lower, "
     "ci_upper (row-per-origin nested lists)."},
    {"sarimax_residuals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_residuals)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_residuals(y, order, seasonal, params, exog=None, concentrate_scale=False, trend=None, "
     "simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True)"
     "\n--\n\nCompute residuals and standardized residuals for a SARIMAX model.\n\nReturns a dict with: "
     "residuals, standardized_residuals, prediction_variances."},
    {"sarimax_batch_loglike",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_batch_loglike)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_batch_loglike(series_list, order, seasonal, params, exog_list=None, concentrate_scale=False, "
     "enforce_stationarity=False, enforce_invertibility=False, trend=None, simple_differencing=False)"
     "\n--\n\nCompute the log-likelihood of multiple time series in parallel on the worker-thread pool.\n\n"
     "All series share the same model config and parameters.\nReturns a list of dicts (one per series), each "
     "with a loglike key or an error key."},
    {"sarimax_batch_fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_batch_fit)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_batch_fit(series_list, order, seasonal, enforce_stationarity=True, enforce_invertibility=True, "
     "concentrate_scale=False, method=None, maxiter=None, exog_list=None, trend=None, simple_differencing=False)"
     "\n--\n\nFit SARIMAX models to multiple time series in parallel on the worker-thread pool.\n\n"
     "Returns a list of dicts (one per series), each with the same keys as sarimax_fit.\nA failed series returns "
     "a dict with an error key instead."},
    {"sarimax_grid_search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_grid_search)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_grid_search(y, order_list, seasonal_list, enforce_stationarity=True, enforce_invertibility=True, "
     "concentrate_scale=False, method=None, maxiter=None, exog=None, trend=None, simple_differencing=False)"
     "\n--\n\nFit a single time series with multiple (order, seasonal_order) combinations in parallel on the "
     "worker-thread pool.\n\nReturns a list of dicts (one per combination), same structure as sarimax_fit.\n"
     "A failed combination has an error key instead."},
    {"sarimax_batch_forecast",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_batch_forecast)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_batch_forecast(series_list, order, seasonal, params_list, steps=10, alpha=0.05, "
     "concentrate_scale=False, exog_list=None, exog_forecast_list=None, trend=None, simple_differencing=False, "
     "enforce_stationarity=True, enforce_invertibility=True)"
     "\n--\n\nCompute forecasts of multiple time series in parallel on the worker-thread pool.\n\n"
     "Each series uses its own parameter vector from params_list.\nReturns a list of dicts (one per series).\n"
     "A failed series has an error key instead."},
    {"sarimax_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_inference)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_inference(y, order, seasonal, params, method=\"hessian\", alpha=0.05, exog=None, "
     "concentrate_scale=False, enforce_stationarity=True, enforce_invertibility=True, trend=None, "
     "simple_differencing=False)"
     "\n--\n\nCompute inference statistics (standard errors, z, p-values, CI) for fitted parameters.\n\nReturns a "
     "dict with: method, std_err, z_stat, p_value, ci_lower, ci_upper,\ncov_params, n_params, status, message."},
    {"sarimax_diagnostics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sarimax_diagnostics)),
     METH_FASTCALL | METH_KEYWORDS,
     "sarimax_diagnostics(y, order, seasonal, params, exog=None, concentrate_scale=False, trend=None, "
     "simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True)"
     "\n--\n\nCompute residual diagnostic tests (Ljung-Box, Jarque-Bera, heteroskedasticity).\n\nReturns a dict "
     "with: ljung_box_stat, ljung_box_pvalue, ljung_box_df,\njarque_bera_stat, jarque_bera_pvalue, het_stat, "
     "het_pvalue."},
    {nullptr, nullptr, 0, nullptr},
};

// The model layer is pure Python, in the package folder beside this extension (its __init__).
// Its public names (`__all__` of pelmora._model) are published on this module, so `import
// pelmora` reaches them. An extension loaded on its own, outside its package, has no __path__
// and stands without them.
int publish_layer(PyObject* module, PyObject* name) {
  // Only a package module has __path__; without it there is no _model submodule to import, and 0
  // means success with nothing published.
  if (!PyObject_HasAttrString(module, "__path__")) return 0;
  // The submodule name is built from the module's own name: with name "pelmora" it is
  // "pelmora._model".
  PyRef layer_name(PyUnicode_FromFormat("%U._model", name));
  if (!layer_name) return -1;
  // Any import error, including one raised inside the model layer, fails the module's execution.
  PyRef layer(PyImport_Import(layer_name.get()));
  if (!layer) return -1;
  // Only names listed in __all__ are published; a layer without __all__ fails with the
  // AttributeError.
  PyRef names(PyObject_GetAttrString(layer.get(), "__all__"));
  if (!names) return -1;
  // PySequence_Fast accepts a list or tuple directly and converts other iterables; anything else
  // raises TypeError with the given message.
  PyRef sequence(PySequence_Fast(names.get(), "pelmora._model.__all__ must be a sequence"));
  if (!sequence) return -1;
  // Names are copied in __all__ order; the first name missing from the layer or not settable on
  // the module stops with its error.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    PyObject* key = PySequence_Fast_GET_ITEM(sequence.get(), i);
    PyRef value(PyObject_GetAttr(layer.get(), key));
    // PyObject_SetAttr does not steal the value; PyRef releases the reference from getattr.
    if (!value || PyObject_SetAttr(module, key, value.get()) < 0) return -1;
  }
  // Every listed name is now an attribute of the module.
  return 0;
}

// The Py_mod_exec slot: it fills the module that CPython created from kModule; -1 always comes
// with a Python error set.
int exec_module(PyObject* module) {
  // Guards against being handed a non-module object, which could happen with a custom create slot;
  // the module API calls below require a real module.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "pelmora: execution slot received a non-module object");
    return -1;
  }
  // The numpy C API table is loaded only while still null, so running this again in the same
  // process does not reload it.
  if (PyArray_API == nullptr && _import_array() < 0) return -1;
  // Functions in registration order; the first failure leaves its error pending.
  PyRef name(PyModule_GetNameObject(module));
  // The module's name is both the __module__ of each function and the prefix of the model layer's
  // import name.
  if (!name) return -1;
  // Walks kMethods up to its null sentinel entry.
  for (PyMethodDef* def = kMethods; def->ml_name != nullptr; ++def) {
    // The module is bound as each function's self; the module name becomes its __module__.
    PyRef function(PyCFunction_NewEx(def, module, name.get()));
    if (!function) return -1;
    // PyModule_AddObjectRef does not steal the reference, so PyRef releases this function's own
    // one.
    if (PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
  }
  // The class is created on first use and shared; a null means its creation failed with the error
  // set.
  PyObject* fault = internal_fault_type();
  if (fault == nullptr || PyModule_AddObjectRef(module, "InternalFault", fault) < 0) return -1;
  // __version__ is the same kVersion string version() returns.
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  // Runs last, so the module already holds every function, InternalFault and __version__ when the
  // model layer is imported.
  return publish_layer(module, name.get());
}

// Multi-phase initialisation: exec_module is the only execution step, and the list ends with a
// zero entry.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The internal-fault class is one process-wide object.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// Size 0 means no per-module state; functions come from kMethods in exec_module, so the method
// table here is null.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelmora",
    "Python module definition.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pelmora::py

// Returns the definition rather than a module; CPython then creates the module and runs the exec
// slot.
PyMODINIT_FUNC PyInit_pelmora(void) { return PyModuleDef_Init(&pelmora::py::kModule); }
