/*
 * Turns the Python arguments of the batch and grid-search calls into C++ data. Each sequence
 * argument is first frozen into a tuple by sequence_items, and then every item goes through the
 * single-array converter under a label such as "name[3]". prepare_batch_request then copies each
 * series after checking that it is contiguous and finite. It converts the optional per-series exog
 * arrays into columns and checks their count, values, column count and row count against the
 * series. It ends with build_config. Every function here returns false with a Python exception
 * set, stopping at the first fault it meets.
 */
#include "lib/batch_request.hpp"

#include <cmath>
#include <string>

namespace pelmora::py {

namespace {

// Sets ValueError and returns false, so a check can end in a single `return fail(...)`.
bool fail(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// The items of a sequence (not a str) as a tuple of their own; TypeError naming `what` otherwise.
bool sequence_items(PyObject* object, const char* name, const char* what, OwnedRef& out) {
  // A str passes PySequence_Check, so it is refused here by name. A null object means the argument
  // was omitted, and the message then says "nothing".
  if (object == nullptr || PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of %s, not %s", name, what,
                 object == nullptr ? "nothing" : Py_TYPE(object)->tp_name);
    return false;
  }
  // PySequence_Tuple returns null with its own error set when it fails, and the comparison passes
  // that on as false. The tuple owned by `out` keeps every item alive while the borrowed
  // PyTuple_GET_ITEM references are used.
  out.reset(PySequence_Tuple(object));
  return out != nullptr;
}

std::string item_name(const char* name, std::size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

}  // namespace

bool convert_array1d_sequence(PyObject* object, const char* name, ArraySequence& out) {
  if (!sequence_items(object, name, "1-D numpy.ndarray of float64", out.items)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(out.items.get());
  // The vector is sized before conversion, so each item is converted in place at its own index.
  out.arrays.assign(static_cast<std::size_t>(n), Array1D{});
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string label = item_name(name, static_cast<std::size_t>(i));
    if (!convert_array1d(PyTuple_GET_ITEM(out.items.get(), i), label.c_str(), out.arrays[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

bool convert_optional_array2d_sequence(PyObject* object, const char* name, std::optional<ArraySequence>& out) {
  // The optional is cleared first, so None or an omitted argument leaves it empty and never holds
  // a leftover value.
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  ArraySequence& seq = out.emplace();
  if (!sequence_items(object, name, "2-D numpy.ndarray of float64", seq.items)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.items.get());
  seq.grids.assign(static_cast<std::size_t>(n), nullptr);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(seq.items.get(), i);
    // None is a valid "no regressors" for a single array, not for an entry of the list.
    if (item == Py_None) {
      PyErr_Format(PyExc_TypeError, "argument '%s[%zd]' must be a 2-D numpy.ndarray of float64, not None", name, i);
      return false;
    }
    const std::string label = item_name(name, static_cast<std::size_t>(i));
    if (!convert_optional_array2d(item, label.c_str(), seq.grids[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

bool convert_sizes_sequence(PyObject* object, const char* name, std::size_t count,
                            std::vector<std::array<std::size_t, 4>>& out) {
  OwnedRef items;
  const char* what = count == 3 ? "tuples of 3 integers" : "tuples of 4 integers";
  if (!sequence_items(object, name, what, items)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  // Each entry has room for four sizes; with count 3, the fourth stays zero.
  out.assign(static_cast<std::size_t>(n), std::array<std::size_t, 4>{});
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string label = item_name(name, static_cast<std::size_t>(i));
    if (!convert_sizes(PyTuple_GET_ITEM(items.get(), i), label.c_str(), count, out[static_cast<std::size_t>(i)].data())) {
      return false;
    }
  }
  return true;
}

bool prepare_batch_request(const ArraySequence& series_list, const std::optional<ArraySequence>& exog_list,
                           const std::size_t order[3], const std::size_t seasonal[4], const ModelFlags& flags,
                           PyObject* trend, BatchRequest& out) {
  const std::size_t n_series = series_list.arrays.size();
  // Every allocation is wrapped in allocate_or_raise, and its false return ends the request.
  if (!allocate_or_raise([&] { out.series.assign(n_series, {}); })) return false;
  for (std::size_t i = 0; i < n_series; ++i) {
    std::span<const double> y;
    if (!view_contiguous(series_list.arrays[i], y)) return false;
    // All values are checked before the copy. The first NaN or Inf names its series, for example
    // "input time series at index 2 contains NaN or Inf values".
    for (double v : y) {
      if (!std::isfinite(v)) return fail("input time series at index " + std::to_string(i) + " contains NaN or Inf values");
    }
    if (!allocate_or_raise([&] { out.series[i].assign(y.begin(), y.end()); })) return false;
  }

  std::size_t n_exog = 0;
  out.exog.reset();
  if (exog_list) {
    const std::size_t given = exog_list->grids.size();
    // There must be exactly one exog array per series. An empty exog list with an empty series
    // list passes.
    if (given != n_series) {
      return fail("exog_list length (" + std::to_string(given) + ") must match series_list length (" +
                  std::to_string(n_series) + ")");
    }
    if (!allocate_or_raise([&] {
          auto& columns = out.exog.emplace();
          columns.reserve(given);
          // All arrays are converted to columns before any of them is validated.
          for (PyArrayObject* array : exog_list->grids) columns.push_back(numpy2d_to_cols(array));
        })) {
      return false;
    }
    // The first array's column count is the reference for the rest. With no arrays, n_exog stays
    // 0.
    if (given > 0) n_exog = static_cast<std::size_t>(PyArray_DIM(exog_list->grids[0], 1));
    for (std::size_t i = 0; i < given; ++i) {
      const std::string label = "exog_list[" + std::to_string(i) + "]";
      if (!validate_finite_cols((*out.exog)[i], label.c_str())) return false;
      const auto k = static_cast<std::size_t>(PyArray_DIM(exog_list->grids[i], 1));
      if (k != n_exog) {
        return fail("exog at index " + std::to_string(i) + " has " + std::to_string(k) + " columns but expected " +
                    std::to_string(n_exog) + " (from first series)");
      }
      const auto rows = static_cast<std::size_t>(PyArray_DIM(exog_list->grids[i], 0));
      // Each exog array needs one row per observation of its own series.
      if (rows != out.series[i].size()) {
        return fail(label + " has " + std::to_string(rows) + " rows but series[" + std::to_string(i) + "] has " +
                    std::to_string(out.series[i].size()) + " observations; they must match");
      }
    }
  }

  // The config is built last because it needs the exog column count, which is 0 when exog_list is
  // absent.
  return build_config(order, seasonal, n_exog, flags, trend, out.config);
}

}  // namespace pelmora::py
