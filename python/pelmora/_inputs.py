"""Array-likes in, the module's float64 arrays out; and the index a forecast continues.

pandas is looked up in ``sys.modules`` rather than imported: an object can only be a pandas
Series or DataFrame when pandas is already loaded, and ``import pelmora`` stays as cheap as
the extension itself.
"""
from __future__ import annotations

import operator
import sys
import warnings
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]


def _pandas() -> Any:
    return sys.modules.get("pandas")


def real_array(values: Any, name: str) -> FloatArray:
    """Any array-like of real numbers (bool, integer or floating dtype of any width, or objects
    that convert) as float64; complex, text and dates are refused."""
    array = np.asarray(values)
    kind = array.dtype.kind
    if kind in "biuf":
        return array.astype(np.float64, copy=False)
    if kind == "O":
        try:
            return array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must hold real numbers: {error}") from None
    raise TypeError(f"{name} must hold real numbers, not {array.dtype}")


def owned(array: FloatArray) -> FloatArray:
    """A read-only C-contiguous float64 copy: the model keeps its own data, whatever the caller
    does later with the array it passed."""
    out = np.array(array, dtype=np.float64, order="C", copy=True)
    out.flags.writeable = False
    return out


def _pandas_values(obj: Any, name: str) -> FloatArray:
    dtypes = obj.dtypes if hasattr(obj, "columns") else [obj.dtype]
    for dtype in dtypes:
        if getattr(dtype, "kind", "O") == "c":
            raise TypeError(f"{name} must hold real numbers, not {dtype}")
    try:
        # Nullable dtypes carry pd.NA, which becomes NaN (then refused as non-finite).
        return np.asarray(obj.to_numpy(dtype=np.float64, na_value=np.nan))
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must hold real numbers: {error}") from None


def as_series(y: Any) -> tuple[FloatArray, pd.Index | None, str | None]:
    """The series' values, its pandas index (None for other array-likes) and its name."""
    pd = _pandas()
    if pd is not None and isinstance(y, pd.DataFrame):
        if y.shape[1] != 1:
            raise TypeError(f"y must be one series, not a DataFrame of {y.shape[1]} columns")
        y = y.iloc[:, 0]
    if pd is not None and isinstance(y, pd.Series):
        values = _pandas_values(y, "y")
        index, name = y.index, (None if y.name is None else str(y.name))
    else:
        values = real_array(y, "y")
        index, name = None, None
    if values.ndim == 2 and values.shape[1] == 1:
        values = values[:, 0]
    if values.ndim != 1:
        raise ValueError(f"y must be one-dimensional, got an array of shape {values.shape}")
    return owned(values), index, name


def as_exog(x: Any, name: str = "exog") -> tuple[FloatArray, list[str], pd.Index | None]:
    """Regressors as rows = time, columns = regressors: a DataFrame (its column names), a
    Series or a 1-D array (one regressor), or a 2-D array. Also their pandas index, if any."""
    pd = _pandas()
    index = None
    if pd is not None and isinstance(x, pd.DataFrame):
        values = _pandas_values(x, name)
        names = [str(c) for c in x.columns]
        index = x.index
    elif pd is not None and isinstance(x, pd.Series):
        values = _pandas_values(x, name)[:, None]
        names = [str(x.name) if x.name is not None else "x1"]
        index = x.index
    else:
        values = real_array(x, name)
        if values.ndim == 1:
            values = values[:, None]
        if values.ndim != 2:
            raise ValueError(f"{name} must have one or two dimensions, got an array of shape {values.shape}")
        names = [f"x{j + 1}" for j in range(values.shape[1])]
    return owned(values), names, index


def as_order(value: Any, name: str, length: int) -> tuple[int, ...]:
    """Any sequence of integers as the tuple the module takes; its length and limits are the
    module's to check."""
    try:
        return tuple(operator.index(v) for v in value)
    except TypeError:
        raise TypeError(f"{name} must be a sequence of {length} integers, got {value!r}") from None


def position(index: pd.Index | None, n: int, where: Any, name: str) -> int:
    """A position in the series from a position or a label of its index."""
    if isinstance(where, (int, np.integer)) and not isinstance(where, bool):
        if index is None or not _is_integer_labelled(index):
            # Negative positions count from the end, as in Python sequences.
            return int(where) + n if where < 0 else int(where)
    if index is None:
        raise TypeError(f"{name} must be an integer position when the series has no index, got {where!r}")
    try:
        loc = index.get_loc(where)
    except KeyError:
        raise KeyError(f"{name} {where!r} is not in the series' index") from None
    # A partial date ("1960-06" on a monthly index) comes back as a slice of one.
    if isinstance(loc, slice) and loc.step in (None, 1) and loc.stop - loc.start == 1:
        loc = loc.start
    if not isinstance(loc, (int, np.integer)):
        raise KeyError(f"{name} {where!r} does not name a single period of the series")
    return int(loc)


def _is_integer_labelled(index: pd.Index) -> bool:
    # A RangeIndex from 0 is positions anyway; any other integer index is read as labels.
    pd = _pandas()
    if isinstance(index, pd.RangeIndex):
        return not (index.start == 0 and index.step == 1)
    return bool(index.dtype.kind in "iu")


def future_index(index: pd.Index | None, n: int, steps: int) -> pd.Index:
    """The labels of the `steps` periods after the series: its dates continued at its frequency,
    an evenly spaced integer index continued, otherwise positions n, n + 1, ..."""
    import pandas as pd

    if index is None:
        return pd.RangeIndex(n, n + steps)
    if isinstance(index, pd.PeriodIndex):
        if len(index) == 0:
            return pd.RangeIndex(n, n + steps)
        return pd.period_range(index[-1] + 1, periods=steps, freq=index.freq)
    if isinstance(index, pd.DatetimeIndex):
        freq = index.freq
        if freq is None and len(index) >= 3:
            inferred = pd.infer_freq(index)
            freq = None if inferred is None else pd.tseries.frequencies.to_offset(inferred)
        if freq is None:
            warnings.warn("the series' dates have no regular frequency; forecasts are indexed by position",
                          stacklevel=3)
            return pd.RangeIndex(n, n + steps)
        return pd.date_range(index[-1] + freq, periods=steps, freq=freq)
    if isinstance(index, pd.RangeIndex):
        return pd.RangeIndex(index.stop, index.stop + steps * index.step, index.step)
    if index.dtype.kind in "iu" and len(index) >= 2:
        values = np.asarray(index, dtype=np.int64)
        spacing = np.diff(values)
        if spacing[0] > 0 and np.all(spacing == spacing[0]):
            return pd.Index(values[-1] + spacing[0] * np.arange(1, steps + 1), dtype=index.dtype)
    return pd.RangeIndex(n, n + steps)


def extended_index(index: pd.Index | None, n: int, extra: int) -> pd.Index:
    """The series' labels followed by `extra` future ones."""
    import pandas as pd

    own = pd.RangeIndex(0, n) if index is None else index
    if extra <= 0:
        return own
    future = future_index(index, n, extra)
    if isinstance(future, pd.RangeIndex) and not isinstance(own, pd.RangeIndex) and index is not None \
            and not _same_kind(own, future):
        own = pd.RangeIndex(0, n)
    return own.append(future)


def _same_kind(a: pd.Index, b: pd.Index) -> bool:
    return bool(a.dtype.kind in "iu" and b.dtype.kind in "iu")


def plot_positions(index: pd.Index | None, n: int) -> Any:
    """x values for a plot: dates as datetimes, anything else as numbers."""
    import pandas as pd

    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp().to_numpy()
    if isinstance(index, pd.DatetimeIndex):
        return index.to_numpy() if index.tz is None else index.to_pydatetime()
    if index is not None and index.dtype.kind in "iuf":
        return index.to_numpy()
    return np.arange(n)


def names_line(names: Sequence[str]) -> str:
    return ", ".join(names) if names else "none"
