#pragma once

// The argument kinds and the request layer of the batch and grid-search calls.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "lib/binding.hpp"
#include "lib/validation.hpp"
#include "types/linalg.hpp"
#include "types/types.hpp"

namespace pelmora::py {

// The items of a sequence argument, held by a tuple of their own (so a list mutated later, or
// the rows of a 2-D array, stay alive and fixed while they are read).
struct PyDecref {
  void operator()(PyObject* object) const { Py_XDECREF(object); }
};
using OwnedRef = std::unique_ptr<PyObject, PyDecref>;

struct ArraySequence {
  OwnedRef items;
  std::vector<Array1D> arrays;      // for sequences of 1-D arrays
  std::vector<PyArrayObject*> grids;  // for sequences of 2-D arrays
  std::size_t size() const { return arrays.empty() ? grids.size() : arrays.size(); }
};

// Converters of the argument layer; each returns false with TypeError (or the error of the
// conversion) set. A str is not accepted as a sequence.
bool convert_array1d_sequence(PyObject* object, const char* name, ArraySequence& out);
// None or omitted leaves `out` empty (present == false).
bool convert_optional_array2d_sequence(PyObject* object, const char* name, std::optional<ArraySequence>& out);
// A sequence of tuples of `count` non-negative integers (3 for orders, 4 for seasonal orders).
bool convert_sizes_sequence(PyObject* object, const char* name, std::size_t count,
                            std::vector<std::array<std::size_t, 4>>& out);

struct BatchRequest {
  std::vector<std::vector<double>> series;
  SarimaxConfig config;
  std::optional<std::vector<Columns>> exog;
};

// Series (contiguity, finiteness, copy; one series after the other), then the per-series exog
// arrays (count, then each one's values, columns and rows), then the order limits, then the
// trend text. False with the Python error set.
bool prepare_batch_request(const ArraySequence& series_list, const std::optional<ArraySequence>& exog_list,
                           const std::size_t order[3], const std::size_t seasonal[4], const ModelFlags& flags,
                           PyObject* trend, BatchRequest& out);

}  // namespace pelmora::py
