"""Many series in one long table: fits, forecasts, order choice and cross-validation.

The table holds one row per series and time: an id column, a time column, the value column and
any regressor columns (the names default to ``unique_id``, ``ds`` and ``y``). Its rows are
grouped by id and sorted by time once; the series then go through the module's batch calls
``chunk_size`` at a time, so the lists handed to a batch call and the dicts it returns stay
bounded whatever the number of series. One model serves every series.

A series that cannot be used (a missing or non-finite value, a repeated time, too short for the
model) never stops the others: its rows in the output carry the reason in the ``error`` column,
with the module's own text where the module refused it.

Each function also takes a Dask DataFrame and then returns Dask DataFrames (``_dask.py``): the
rows are shuffled once so that each series sits whole on one partition, and the pandas path runs
on every partition.
"""
from __future__ import annotations

import concurrent.futures
import importlib
import os
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, NamedTuple, Sequence

import numpy as np
import numpy.typing as npt

import pelmora as _core
from pelmora import _inputs
from pelmora._inputs import FloatArray

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["fit_table", "forecast_table", "select_order_table", "cross_validate_table", "CrossValidation"]

# A batch call made in a process forked after its parent used the worker pool refuses every item
# with this text; the items are then run one by one with the single-series calls, which give the
# same results (the batch calls are bit for bit the single calls) without the pool.
_FORK_REFUSAL = "parallel API called in fork()ed child"
_NAT = np.iinfo(np.int64).min
IntArray = npt.NDArray[np.int64]  # time keys


class CrossValidation(NamedTuple):
    """What `cross_validate_table` returns: the forecasts beside the actual values, and the
    error summary of each series (pandas or Dask DataFrames, as the input)."""

    forecasts: Any
    metrics: Any


# -- the model, once for all series -------------------------------------------------------------------


class _Shared:
    """The model shared by every series, checked once by the module (through `Model`) before any
    series is touched: a wrong order raises here with the module's message."""

    def __init__(self, order: Any, seasonal: Any, exog_cols: Sequence[str], trend: str | None,
                 concentrate_scale: bool, enforce_stationarity: bool, enforce_invertibility: bool,
                 simple_differencing: bool) -> None:
        import pandas as pd

        from pelmora._model import Model

        probe_exog = pd.DataFrame(np.zeros((1, len(exog_cols))), columns=list(exog_cols)) if exog_cols else None
        model = Model(np.zeros(1), order, seasonal, exog=probe_exog, trend=trend, concentrate_scale=concentrate_scale,
                      enforce_stationarity=enforce_stationarity, enforce_invertibility=enforce_invertibility,
                      simple_differencing=simple_differencing)
        self.order = model.order
        self.seasonal = model.seasonal
        self.param_names = model.param_names
        self.flags: dict[str, Any] = {"concentrate_scale": concentrate_scale, "trend": trend,
                                      "enforce_stationarity": enforce_stationarity,
                                      "enforce_invertibility": enforce_invertibility,
                                      "simple_differencing": simple_differencing}


@dataclass(frozen=True)
class _Names:
    id: str
    time: str
    target: str
    exog: tuple[str, ...]


def _names(id_col: str, time_col: str, target_col: str, exog_cols: Any) -> _Names:
    if isinstance(exog_cols, str):
        exog_cols = (exog_cols,)
    exog = tuple(exog_cols or ())
    return _Names(id_col, time_col, target_col, exog)


def _require(df: pd.DataFrame, columns: Sequence[str], table: str) -> None:
    missing = [c for c in columns if c not in df.columns]
    if missing:
        raise KeyError(f"{table} has no column {', '.join(map(repr, missing))}; name the columns with id_col=, "
                       f"time_col=, target_col= and exog_cols=")


# -- time columns ------------------------------------------------------------------------------------


class _Times:
    """A time column as int64 keys that sort like its values (nanoseconds or the unit's ticks,
    period ordinals, integers), and the way back to the column's own type."""

    def __init__(self, column: pd.Series, name: str) -> None:
        import pandas as pd

        self.name = name
        dtype: Any = column.dtype
        self.dtype: Any = dtype
        if isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype) and dtype.kind == "M"):
            self.kind = "datetime"
        elif isinstance(dtype, pd.PeriodDtype):
            self.kind = "period"
        elif pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
            self.kind = "integer"
        else:
            raise TypeError(f"time column {name!r} must hold dates, periods or integers, not {dtype}")

    def keys(self, column: pd.Series) -> IntArray:
        """The column's keys (missing times as the smallest int64), in this time type's unit."""
        import pandas as pd

        index: Any
        if self.kind == "datetime":
            index = pd.DatetimeIndex(column)
            if isinstance(self.dtype, pd.DatetimeTZDtype):
                index = index.tz_convert(self.dtype.tz) if index.tz is not None else index.tz_localize(self.dtype.tz)
                index = index.as_unit(self.dtype.unit)
            else:
                if index.tz is not None:
                    raise TypeError(f"time column {self.name!r}: time zones differ between the tables")
                index = index.as_unit(np.datetime_data(self.dtype)[0])
            return np.asarray(index.asi8, dtype=np.int64)
        if self.kind == "period":
            index = pd.PeriodIndex(column)
            if index.freq != self.dtype.freq:
                raise TypeError(f"time column {self.name!r}: periods of {index.freq} and {self.dtype.freq} differ")
            return np.asarray(index.asi8, dtype=np.int64)
        return np.asarray(column.to_numpy(dtype=np.int64, na_value=_NAT), dtype=np.int64)

    def column(self, keys: IntArray) -> Any:
        """Keys back as values of the column's type; missing ones (the smallest int64) as NaT or
        <NA>. Integer times come back as the nullable Int64, which can hold a missing time."""
        import pandas as pd

        keys = np.asarray(keys, dtype=np.int64)
        if self.kind == "datetime":
            if isinstance(self.dtype, pd.DatetimeTZDtype):
                naive = pd.DatetimeIndex(keys.view(f"M8[{self.dtype.unit}]"))
                return naive.tz_localize("UTC").tz_convert(self.dtype.tz).array
            return pd.DatetimeIndex(keys.view(self.dtype)).array
        if self.kind == "period":
            periods: Any = pd.PeriodIndex
            return periods.from_ordinals(keys, freq=self.dtype.freq).array
        missing = keys == _NAT
        return pd.arrays.IntegerArray(np.where(missing, 0, keys), missing)


class _Continuation:
    """The times after each series' end, at the frequency of its own time column. Series that
    share a time column or an end share the work (inferring a frequency costs a fraction of a
    millisecond, which 10^5 series would notice); the caches are emptied when they grow large."""

    _LIMIT = 4096

    def __init__(self, times: _Times) -> None:
        self.times = times
        self._freq: dict[bytes, Any] = {}
        self._ahead: dict[tuple[int, Any, int], IntArray] = {}

    def after(self, keys: IntArray, h: int) -> IntArray | str:
        """The keys of the h times after the series, or why they cannot be told."""
        import pandas as pd

        n = len(keys)
        if self.times.kind in ("integer", "period"):
            if n < 2:
                return f"cannot tell the spacing of time column {self.times.name!r} from one time"
            spacing = np.diff(keys)
            if not np.all(spacing == spacing[0]):
                return f"time column {self.times.name!r} is not evenly spaced; cannot continue it"
            return np.asarray(keys[-1] + spacing[0] * np.arange(1, h + 1, dtype=np.int64), dtype=np.int64)
        if n < 3:
            return f"cannot infer the frequency of time column {self.times.name!r} from fewer than 3 times"
        signature = keys.tobytes()
        freq = self._freq.get(signature)
        if freq is None:
            if len(self._freq) >= self._LIMIT:
                self._freq.clear()
            index = pd.DatetimeIndex(self.times.column(keys))
            inferred = pd.infer_freq(index)
            freq = "" if inferred is None else pd.tseries.frequencies.to_offset(inferred)
            self._freq[signature] = freq
        if isinstance(freq, str):
            return f"cannot infer the frequency of time column {self.times.name!r} (irregular times)"
        key = (int(keys[-1]), freq, h)
        ahead = self._ahead.get(key)
        if ahead is None:
            if len(self._ahead) >= self._LIMIT:
                self._ahead.clear()
            last = pd.DatetimeIndex(self.times.column(keys[-1:]))[0]
            future = pd.date_range(last, periods=h + 1, freq=freq)[1:]
            ahead = self.times.keys(pd.Series(future))
            self._ahead[key] = ahead
        return ahead


# -- the table as series ------------------------------------------------------------------------------


class _Panel:
    """The table's rows grouped by series (ids in sorted order) and sorted by time within each,
    with the values and regressors as contiguous float64 arrays, and for each series the reason
    it cannot be used, if any."""

    def __init__(self, df: pd.DataFrame, names: _Names, shared: _Shared) -> None:
        import pandas as pd

        _require(df, [names.id, names.time, names.target, *names.exog], "the table")
        codes, uniques = pd.factorize(df[names.id], sort=True)
        if (codes < 0).any():
            raise ValueError(f"id column {names.id!r} has missing values")
        self.names = names
        self.ids: pd.Index = pd.Index(uniques)
        self.times = _Times(df[names.time], names.time)
        keys = self.times.keys(df[names.time])
        order = np.lexsort((keys, codes))
        counts = np.bincount(codes, minlength=len(self.ids))
        self.bounds = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        self.keys = np.ascontiguousarray(keys[order])
        self.y = np.ascontiguousarray(_inputs._pandas_values(df[names.target], names.target)[order])
        self.x: FloatArray | None = None
        if names.exog:
            self.x = np.ascontiguousarray(_inputs._pandas_values(df[list(names.exog)], "exog")[order])
        self.problem: list[str | None] = [None] * len(self.ids)
        self._flag(shared)

    def __len__(self) -> int:
        return len(self.ids)

    def _flag(self, shared: _Shared) -> None:
        n = len(self.ids)
        if n == 0:
            return
        starts = self.bounds[:-1]
        missing_time = self.keys == _NAT
        repeated = np.zeros(len(self.keys), dtype=bool)
        repeated[1:] = self.keys[1:] == self.keys[:-1]
        repeated[starts] = False
        bad_values = ~np.isfinite(self.y)
        if self.x is not None:
            bad_values |= ~np.isfinite(self.x).all(axis=1)
        for flags, what in ((missing_time, "missing"), (repeated, "repeated"), (bad_values, "values")):
            for i in np.flatnonzero(np.logical_or.reduceat(flags, starts)):
                if self.problem[i] is not None:
                    continue
                if what == "missing":
                    self.problem[i] = f"time column {self.names.time!r} has a missing value"
                elif what == "repeated":
                    self.problem[i] = f"time column {self.names.time!r} repeats a time"
                else:
                    self.problem[i] = _refusal(shared, self.series(i), self.exog(i))

    def series(self, i: int) -> FloatArray:
        return self.y[self.bounds[i]:self.bounds[i + 1]]

    def exog(self, i: int) -> FloatArray | None:
        return None if self.x is None else self.x[self.bounds[i]:self.bounds[i + 1]]

    def exogs(self, which: Sequence[int], spans: Sequence[tuple[int, int]] | None = None) -> list[FloatArray] | None:
        """The regressor rows of the series `which` (each cut to its span of positions, if
        given), or None for a table without regressors."""
        if self.x is None:
            return None
        if spans is None:
            return [self.x[self.bounds[i]:self.bounds[i + 1]] for i in which]
        return [self.x[self.bounds[i] + lo:self.bounds[i] + hi] for i, (lo, hi) in zip(which, spans)]

    def time_keys(self, i: int) -> IntArray:
        return self.keys[self.bounds[i]:self.bounds[i + 1]]


def _refusal(shared: _Shared, y: FloatArray, x: FloatArray | None) -> str:
    """The module's own refusal of a series with a non-finite value (its checks of the data come
    before any work, so the probe costs nothing)."""
    try:
        _core.sarimax_loglike(y, shared.order, shared.seasonal, np.zeros(0), exog=x, **shared.flags)
    except ValueError as error:
        return str(error)
    return "the series has NaN or Inf values"


class _Regressors:
    """Future regressor values from a second table, keyed by id and time."""

    def __init__(self, X_df: pd.DataFrame, panel: _Panel) -> None:
        import pandas as pd

        names = panel.names
        _require(X_df, [names.id, names.time, *names.exog], "X_df")
        codes = panel.ids.get_indexer(pd.Index(X_df[names.id]))
        keys = panel.times.keys(X_df[names.time])
        values = _inputs._pandas_values(X_df[list(names.exog)], "X_df")
        keep = codes >= 0
        codes, keys, values = codes[keep], keys[keep], values[keep]
        order = np.lexsort((keys, codes))
        self.keys = keys[order]
        self.values = np.ascontiguousarray(values[order])
        counts = np.bincount(codes, minlength=len(panel.ids))
        self.bounds = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        self.time_name = names.time

    def rows(self, i: int, future: IntArray) -> FloatArray | str:
        keys = self.keys[self.bounds[i]:self.bounds[i + 1]]
        at = np.searchsorted(keys, future)
        found = at < len(keys)
        found[found] = keys[at[found]] == future[found]
        if not found.all():
            return (f"X_df has no regressor values for {int((~found).sum())} of the {len(future)} forecast times of "
                    f"this series")
        if len(keys) > 1 and (np.diff(keys) == 0).any():
            return f"X_df repeats a time of this series in column {self.time_name!r}"
        rows = self.values[self.bounds[i] + at]
        if not np.isfinite(rows).all():
            return "X_df has NaN or Inf regressor values for this series"
        return np.ascontiguousarray(rows)


class _Fitted:
    """Parameters per series from a table of fits (`fit_table`'s output)."""

    def __init__(self, fitted: pd.DataFrame, panel: _Panel, shared: _Shared) -> None:
        import pandas as pd

        _require(fitted, [panel.names.id, *shared.param_names], "fitted")
        codes = panel.ids.get_indexer(pd.Index(fitted[panel.names.id]))
        self.params = np.full((len(panel), len(shared.param_names)), np.nan)
        self.error: list[str | None] = ["no fitted parameters for this series"] * len(panel)
        values = _inputs._pandas_values(fitted[list(shared.param_names)], "fitted")
        errors = fitted["error"].to_numpy() if "error" in fitted.columns else np.full(len(fitted), None)
        for row, i in enumerate(codes):
            if i < 0:
                continue
            self.params[i] = values[row]
            text = errors[row]
            if isinstance(text, str):
                self.error[i] = text
            elif not np.isfinite(values[row]).all():
                self.error[i] = "the fitted parameters of this series are not all finite"
            else:
                self.error[i] = None


# -- the module's calls, a chunk at a time ------------------------------------------------------------


def _chunks(n: int, chunk_size: int, progress: bool | None, what: str) -> Iterator[range]:
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, (int, np.integer)) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    bar = _progress_bar(n, progress, what)
    try:
        for lo in range(0, n, int(chunk_size)):
            hi = min(n, lo + int(chunk_size))
            yield range(lo, hi)
            if bar is not None:
                bar.update(hi - lo)
    finally:
        if bar is not None:
            bar.close()


def _progress_bar(n: int, progress: bool | None, what: str) -> Any:
    """tqdm over the series when asked for, or by default when tqdm is installed and stderr is a
    terminal (nothing is drawn into logs or notebooks' captured output)."""
    if progress is False or n == 0:
        return None
    try:
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        if progress:
            raise ImportError("progress=True needs tqdm: pip install 'pelmora[progress]'") from None
        return None
    if progress is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
        return None
    return tqdm(total=n, desc=what, unit="series")


def _redo_refused(results: list[dict[str, Any]], single: Callable[[int], dict[str, Any]]) -> list[dict[str, Any]]:
    for i, item in enumerate(results):
        if _FORK_REFUSAL in str(item.get("error", "")):
            results[i] = single(i)
    return results


def _single_fit(shared: _Shared, y: FloatArray, x: FloatArray | None, method: str | None, maxiter: int | None,
                order: Any = None, seasonal: Any = None) -> dict[str, Any]:
    try:
        return dict(_core.sarimax_fit(y, order or shared.order, seasonal or shared.seasonal, exog=x, method=method,
                                      maxiter=maxiter, **shared.flags))
    except (ValueError, RuntimeError) as error:
        return {"error": str(error), "converged": False}


def _fit_many(shared: _Shared, ys: list[FloatArray], xs: list[FloatArray] | None, method: str | None,
              maxiter: int | None) -> list[dict[str, Any]]:
    if not ys:
        return []
    results = _core.sarimax_batch_fit(ys, shared.order, shared.seasonal, method=method, maxiter=maxiter, exog_list=xs,
                                      **shared.flags)
    return _redo_refused(results, lambda i: _single_fit(shared, ys[i], None if xs is None else xs[i], method, maxiter))


def _forecast_many(shared: _Shared, ys: list[FloatArray], xs: list[FloatArray] | None, params: list[FloatArray],
                   future: list[FloatArray] | None, h: int, alpha: float) -> list[dict[str, Any]]:
    if not ys:
        return []
    results = _core.sarimax_batch_forecast(ys, shared.order, shared.seasonal, params, steps=h, alpha=alpha,
                                           exog_list=xs, exog_forecast_list=future, **shared.flags)

    def single(i: int) -> dict[str, Any]:
        try:
            return dict(_core.sarimax_forecast(ys[i], shared.order, shared.seasonal, params[i], steps=h, alpha=alpha,
                                               exog=None if xs is None else xs[i],
                                               future_exog=None if future is None else future[i], **shared.flags))
        except (ValueError, RuntimeError) as error:
            return {"error": str(error)}

    return _redo_refused(results, single)


def _threads() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on Linux
        return max(1, os.cpu_count() or 1)


# -- fits ----------------------------------------------------------------------------------------------

_FIT_STATS = ("loglike", "aic", "bic")


def _fit_frame(df: pd.DataFrame, shared: _Shared, names: _Names, method: str | None, maxiter: int | None,
               chunk_size: int, progress: bool | None) -> pd.DataFrame:
    import pandas as pd

    panel = _Panel(df, names, shared)
    n, k = len(panel), len(shared.param_names)
    params = np.full((n, k), np.nan)
    stats = {key: np.full(n, np.nan) for key in _FIT_STATS}
    n_obs = np.diff(panel.bounds)
    n_iter = np.zeros(n, dtype=np.int64)
    converged = np.zeros(n, dtype=bool)
    error: list[str | None] = list(panel.problem)
    notes: list[str | None] = [None] * n
    for chunk in _chunks(n, chunk_size, progress, "fit"):
        todo = [i for i in chunk if error[i] is None]
        xs = panel.exogs(todo)
        for i, result in zip(todo, _fit_many(shared, [panel.series(i) for i in todo], xs, method, maxiter)):
            if "error" in result:
                error[i] = result["error"]
                continue
            params[i] = result["params"]
            for key in _FIT_STATS:
                stats[key][i] = result[key]
            n_iter[i] = result["n_iter"]
            converged[i] = result["converged"]
            notes[i] = "; ".join(result["warnings"]) or None
    columns: dict[str, Any] = {names.id: panel.ids}
    for j, name in enumerate(shared.param_names):
        columns[name] = params[:, j]
    columns.update(stats)
    columns.update({"n_obs": n_obs.astype(np.int64), "n_iter": n_iter, "converged": converged,
                    "warnings": pd.array(notes, dtype=object), "error": pd.array(error, dtype=object)})
    return pd.DataFrame(columns)


def fit_table(df: Any, order: Any, seasonal: Any = None, *, exog_cols: Sequence[str] = (), id_col: str = "unique_id",
              time_col: str = "ds", target_col: str = "y", trend: str | None = None, concentrate_scale: bool = False,
              enforce_stationarity: bool = True, enforce_invertibility: bool = True, simple_differencing: bool = False,
              method: str | None = None, maxiter: int | None = None, chunk_size: int = 2000,
              progress: bool | None = None) -> Any:
    """Fits one model to every series of a long table (`sarimax_batch_fit`, chunk by chunk).

    `df`: a pandas or Dask DataFrame with one row per series and time: the id column, the time
    column (dates, periods or integers), the value column and the regressor columns named in
    `exog_cols`. Rows may come in any order. `order`, `seasonal`, `trend`, the flags, `method` and
    `maxiter` are those of `sarimax_fit`, for every series.

    Returns one row per series (ids sorted): the id, the parameters in named columns (as
    `Model.param_names`), loglike, aic, bic, n_obs, n_iter, converged, warnings (the fit's
    warnings joined by "; ", e.g. near-cancelling roots, else None), and error: None, or why
    the series has no fit (the module's text, e.g. "data error: ..." for a series too short for
    the model, or its refusal of NaN values); the numbers of such a row are NaN.
    `chunk_size` series go to the module at a time; `progress` draws a tqdm bar (None: when tqdm
    is installed and stderr is a terminal). A Dask DataFrame in gives a lazy Dask DataFrame out.
    """
    names = _names(id_col, time_col, target_col, exog_cols)
    shared = _Shared(order, seasonal, names.exog, trend, concentrate_scale, enforce_stationarity, enforce_invertibility,
                 simple_differencing)
    kwargs: dict[str, Any] = {"shared": shared, "names": names, "method": method, "maxiter": maxiter, "chunk_size": chunk_size}
    if _is_dask(df):
        from pelmora import _dask

        return _dask.by_series(_fit_frame, df, names.id, [], kwargs)
    return _fit_frame(df, progress=progress, **kwargs)


# -- forecasts -----------------------------------------------------------------------------------------


def _check_h(h: Any, name: str = "h") -> int:
    if isinstance(h, bool) or not isinstance(h, (int, np.integer)) or h < 1:
        raise ValueError(f"{name} must be a positive integer, got {h!r}")
    return int(h)


class _Rows:
    """Output rows gathered series by series, as columns."""

    def __init__(self, keys: Sequence[str]) -> None:
        self.series: list[np.ndarray] = []
        self.columns: dict[str, list[np.ndarray]] = {key: [] for key in keys}
        self.error: list[np.ndarray] = []

    def add(self, i: int, count: int, error: str | None, **values: Any) -> None:
        self.series.append(np.full(count, i, dtype=np.int64))
        for key, column in self.columns.items():
            value = values.get(key)
            column.append(np.full(count, np.nan) if value is None else np.asarray(value))
        self.error.append(np.full(count, error, dtype=object))

    def get(self, key: str, dtype: Any) -> np.ndarray:
        parts = self.columns[key]
        return np.concatenate(parts).astype(dtype) if parts else np.zeros(0, dtype=dtype)

    def index(self) -> np.ndarray:
        return np.concatenate(self.series) if self.series else np.zeros(0, dtype=np.int64)

    def errors(self) -> Any:
        import pandas as pd

        return pd.array(np.concatenate(self.error) if self.error else np.zeros(0, dtype=object), dtype=object)


def _forecast_frame(df: pd.DataFrame, X_df: pd.DataFrame | None, fitted: pd.DataFrame | None, shared: _Shared,
                    names: _Names, h: int, alpha: float, method: str | None, maxiter: int | None, chunk_size: int,
                    progress: bool | None) -> pd.DataFrame:
    import pandas as pd

    panel = _Panel(df, names, shared)
    regressors = None if X_df is None else _Regressors(X_df, panel)
    given = None if fitted is None else _Fitted(fitted, panel, shared)
    ahead = _Continuation(panel.times)
    rows = _Rows(("ds", "mean", "lower", "upper"))
    for chunk in _chunks(len(panel), chunk_size, progress, "forecast"):
        error: dict[int, str | None] = {i: panel.problem[i] for i in chunk}
        times: dict[int, np.ndarray] = {}
        future: dict[int, FloatArray] = {}
        # The checks of the series come in one order whether its parameters are given or fitted:
        # its values, its future times and regressors, then its fit.
        for i in chunk:
            if error[i] is not None:
                continue
            when = ahead.after(panel.time_keys(i), h)
            if isinstance(when, str):
                error[i] = when
                continue
            times[i] = when
            if regressors is not None:
                values = regressors.rows(i, when)
                if isinstance(values, str):
                    error[i] = values
                    continue
                future[i] = values
            if given is not None:
                error[i] = given.error[i]
        todo = [i for i in chunk if error[i] is None]
        xs = panel.exogs(todo)
        ys = [panel.series(i) for i in todo]
        if given is not None:
            params = [given.params[i] for i in todo]
        else:
            params = []
            fits = _fit_many(shared, ys, xs, method, maxiter)
            for i, fit in zip(todo, fits):
                if "error" in fit:
                    error[i] = fit["error"]
                else:
                    params.append(np.asarray(fit["params"], dtype=np.float64))
            keep = [j for j, i in enumerate(todo) if error[i] is None]
            todo, ys = [todo[j] for j in keep], [ys[j] for j in keep]
            xs = None if xs is None else [xs[j] for j in keep]
        fxs = None if regressors is None else [future[i] for i in todo]
        results = dict(zip(todo, _forecast_many(shared, ys, xs, params, fxs, h, alpha)))
        for i in chunk:
            result = results.get(i)
            if result is not None and "error" in result:
                error[i] = result["error"]
            if error[i] is not None:
                rows.add(i, 1, error[i], ds=np.array([_NAT]))
                continue
            assert result is not None
            rows.add(i, h, None, ds=times[i], mean=result["mean"], lower=result["ci_lower"], upper=result["ci_upper"])
    which = rows.index()
    return pd.DataFrame({names.id: panel.ids.take(which), names.time: panel.times.column(rows.get("ds", np.int64)),
                         "mean": rows.get("mean", np.float64), "lower": rows.get("lower", np.float64),
                         "upper": rows.get("upper", np.float64), "error": rows.errors()})


def forecast_table(df: Any, order: Any, seasonal: Any = None, *, h: int, X_df: Any = None, fitted: Any = None,
                   alpha: float = 0.05, exog_cols: Sequence[str] = (), id_col: str = "unique_id", time_col: str = "ds",
                   target_col: str = "y", trend: str | None = None, concentrate_scale: bool = False,
                   enforce_stationarity: bool = True, enforce_invertibility: bool = True,
                   simple_differencing: bool = False, method: str | None = None, maxiter: int | None = None,
                   chunk_size: int = 2000, progress: bool | None = None) -> Any:
    """Forecasts of the `h` periods after each series of a long table (`sarimax_batch_forecast`).

    The parameters are those of `fitted` (a table from `fit_table`, matched by id), or else
    fitted here first (`sarimax_batch_fit`, with `method` and `maxiter`). The future times
    continue each series' own time column: dates at the frequency pandas infers from them
    (monthly, weekly, daily, ...), periods and integers by their constant step. With `exog_cols`,
    the regressors over those times come from `X_df` (id, time and the same regressor columns);
    a series without them there fails alone.

    Returns h rows per series (ids sorted): the id, the time, mean, lower and upper (the 1 - alpha
    interval), and error (None). A series that failed (its fit, its times, its regressors) has
    one row instead, with a missing time, NaN values and the reason in error. Integer times come
    back as the nullable Int64. Other arguments as in `fit_table`.
    """
    names = _names(id_col, time_col, target_col, exog_cols)
    shared = _Shared(order, seasonal, names.exog, trend, concentrate_scale, enforce_stationarity, enforce_invertibility,
                 simple_differencing)
    h = _check_h(h)
    if names.exog and X_df is None:
        raise ValueError(f"the model has regressors ({', '.join(names.exog)}): pass their values over the forecast "
                         f"times in X_df (columns {id_col!r}, {time_col!r} and the regressors)")
    kwargs: dict[str, Any] = {"shared": shared, "names": names, "h": h, "alpha": alpha, "method": method, "maxiter": maxiter,
              "chunk_size": chunk_size}
    regressors = X_df if names.exog else None
    if _is_dask(df):
        from pelmora import _dask

        return _dask.by_series(_forecast_frame, df, names.id, [regressors, fitted], kwargs)
    return _forecast_frame(df, _computed(regressors), _computed(fitted), progress=progress, **kwargs)


# -- order choice ----------------------------------------------------------------------------------------


def _select_frame(df: pd.DataFrame, candidates: list[tuple[tuple[int, int, int], tuple[int, int, int, int]]],
                  shared: _Shared,
                  names: _Names, criterion: str, method: str | None, maxiter: int | None, chunk_size: int,
                  progress: bool | None) -> pd.DataFrame:
    import pandas as pd

    panel = _Panel(df, names, shared)
    n = len(panel)
    chosen: list[dict[str, Any]] = [{}] * n
    error: list[str | None] = list(panel.problem)
    orders = [c[0] for c in candidates]
    seasonals = [c[1] for c in candidates]
    for chunk in _chunks(n, chunk_size, progress, "select"):
        for i in chunk:
            if error[i] is not None:
                continue
            y, x = panel.series(i), panel.exog(i)
            grid = _core.sarimax_grid_search(y, orders, seasonals, exog=x, method=method, maxiter=maxiter, **shared.flags)
            grid = _redo_refused(grid, lambda j: {**_single_fit(shared, y, x, method, maxiter, orders[j], seasonals[j]),
                                                  "order": orders[j], "seasonal_order": seasonals[j]})
            fitted = [g for g in grid if "error" not in g]
            if not fitted:
                error[i] = f"no candidate could be fitted; the first: {grid[0]['error']}" if grid else "no candidates"
                continue
            # The first of equal scores wins: candidates are tried in the order given.
            chosen[i] = min(fitted, key=lambda g: g[criterion])
    def pick(key: str, empty: Any) -> list[Any]:
        return [c.get(key, empty) for c in chosen]

    return pd.DataFrame({names.id: panel.ids,
                         "order": pd.array([None if c == {} else tuple(c["order"]) for c in chosen], dtype=object),
                         "seasonal_order": pd.array([None if c == {} else tuple(c["seasonal_order"]) for c in chosen],
                                                    dtype=object),
                         "aic": np.array(pick("aic", np.nan), dtype=np.float64),
                         "bic": np.array(pick("bic", np.nan), dtype=np.float64),
                         "loglike": np.array(pick("loglike", np.nan), dtype=np.float64),
                         "converged": np.array(pick("converged", False), dtype=bool),
                         "params": pd.array([None if c == {} else list(c["params"]) for c in chosen], dtype=object),
                         "error": pd.array(error, dtype=object)})


def select_order_table(df: Any, candidates: Sequence[tuple[Any, Any]], *, criterion: str = "aic",
                       exog_cols: Sequence[str] = (), id_col: str = "unique_id", time_col: str = "ds",
                       target_col: str = "y", trend: str | None = None, concentrate_scale: bool = False,
                       enforce_stationarity: bool = True, enforce_invertibility: bool = True,
                       simple_differencing: bool = False, method: str | None = None, maxiter: int | None = None,
                       chunk_size: int = 2000, progress: bool | None = None) -> Any:
    """The order of each series of a long table, by AIC or BIC among a few candidates
    (`sarimax_grid_search`, one call per series, the candidates fitted in parallel).

    `candidates`: (order, seasonal) pairs, seasonal None for none, e.g.
    [((0, 1, 1), (0, 1, 1, 12)), ((1, 1, 0), (0, 1, 1, 12))]; every pair is checked by the module
    before any series is fitted. `criterion`: "aic" or "bic"; the smallest among the candidates
    that could be fitted wins, the first listed of equal ones.

    Returns one row per series (ids sorted): the id, order and seasonal_order (tuples), aic, bic,
    loglike and converged of the chosen fit, params (its parameter list, in the flat order), and
    error: None, or why no candidate could be fitted. Other arguments as in `fit_table`.
    """
    if criterion not in ("aic", "bic"):
        raise ValueError(f"criterion must be 'aic' or 'bic', got {criterion!r}")
    names = _names(id_col, time_col, target_col, exog_cols)
    pairs = []
    shared = None
    for candidate in candidates:
        order, seasonal = candidate
        shared = _Shared(order, seasonal, names.exog, trend, concentrate_scale, enforce_stationarity,
                     enforce_invertibility, simple_differencing)
        pairs.append((shared.order, shared.seasonal))
    if shared is None:
        raise ValueError("candidates must hold at least one (order, seasonal) pair")
    kwargs: dict[str, Any] = {"candidates": pairs, "shared": shared, "names": names, "criterion": criterion, "method": method,
              "maxiter": maxiter, "chunk_size": chunk_size}
    if _is_dask(df):
        from pelmora import _dask

        return _dask.by_series(_select_frame, df, names.id, [], kwargs)
    return _select_frame(df, progress=progress, **kwargs)


# -- cross-validation ----------------------------------------------------------------------------------


def _mase_scale(y: FloatArray, m: int) -> float:
    """Mean absolute seasonal difference of a training sample: the in-sample error of the
    seasonal naive forecast, which scales the MASE."""
    if len(y) <= m:
        return float("nan")
    return float(np.mean(np.abs(y[m:] - y[:-m])))


def _cross_validation_frame(df: pd.DataFrame, fitted: pd.DataFrame | None, shared: _Shared, names: _Names,
                            h: int, n_windows: int, step: int, refit: bool, alpha: float, season_length: int,
                            method: str | None, maxiter: int | None, chunk_size: int,
                            progress: bool | None) -> pd.DataFrame:
    import pandas as pd

    panel = _Panel(df, names, shared)
    given = None if fitted is None else _Fitted(fitted, panel, shared)
    rows = _Rows(("cutoff", "ds", "h", "actual", "mean", "lower", "upper", "scale"))
    steps_ahead = np.arange(1, h + 1)
    pool = None if refit else concurrent.futures.ThreadPoolExecutor(max_workers=_threads())
    try:
        for chunk in _chunks(len(panel), chunk_size, progress, "cross-validate"):
            error: dict[int, str | None] = {i: panel.problem[i] for i in chunk}
            origins: dict[int, np.ndarray] = {}
            for i in chunk:
                if error[i] is None and given is not None:
                    error[i] = given.error[i]
                n = panel.bounds[i + 1] - panel.bounds[i]
                first = n - h - (n_windows - 1) * step
                if error[i] is None and first < 1:
                    error[i] = (f"a series of {n} observations is too short for {n_windows} window(s) of {h} step(s), "
                                f"{step} apart")
                if error[i] is None:
                    origins[i] = first + step * np.arange(n_windows)
            todo = [i for i in chunk if error[i] is None]
            window_error: dict[tuple[int, int], str] = {}
            forecasts: dict[tuple[int, int], tuple[Any, Any, Any]] = {}
            if refit:
                _refit_windows(panel, shared, todo, origins, h, alpha, method, maxiter, window_error, forecasts)
            else:
                assert pool is not None
                _rolling_windows(panel, shared, given, todo, origins, h, step, n_windows, alpha, method, maxiter, pool,
                                 error, forecasts)
            for i in chunk:
                if error[i] is not None:
                    rows.add(i, 1, error[i], cutoff=np.array([_NAT]), ds=np.array([_NAT]), h=np.array([0]))
                    continue
                y, keys = panel.series(i), panel.time_keys(i)
                for w, origin in enumerate(origins[i]):
                    scale = _mase_scale(y[:origin], season_length)
                    at = origin + steps_ahead - 1
                    common = {"cutoff": np.full(h, keys[origin - 1]), "ds": keys[at], "h": steps_ahead,
                              "actual": y[at], "scale": np.full(h, scale)}
                    if (i, w) in window_error:
                        rows.add(i, h, window_error[(i, w)], **common)
                    else:
                        mean, lower, upper = forecasts[(i, w)]
                        rows.add(i, h, None, mean=mean, lower=lower, upper=upper, **common)
    finally:
        if pool is not None:
            pool.shutdown()
    which = rows.index()
    return pd.DataFrame({names.id: panel.ids.take(which),
                         "cutoff": panel.times.column(rows.get("cutoff", np.int64)),
                         names.time: panel.times.column(rows.get("ds", np.int64)),
                         "h": rows.get("h", np.int64), names.target: rows.get("actual", np.float64),
                         "mean": rows.get("mean", np.float64), "lower": rows.get("lower", np.float64),
                         "upper": rows.get("upper", np.float64), "error": rows.errors(),
                         "scale": rows.get("scale", np.float64)})


def _refit_windows(panel: _Panel, shared: _Shared, todo: list[int], origins: dict[int, np.ndarray], h: int,
                   alpha: float, method: str | None, maxiter: int | None, window_error: dict[tuple[int, int], str],
                   forecasts: dict[tuple[int, int], tuple[Any, Any, Any]]) -> None:
    """A fit on each window's training data, then its forecast (two batch calls for the chunk)."""
    items = [(i, w, int(t)) for i in todo for w, t in enumerate(origins[i])]
    ys = [panel.series(i)[:t] for i, _, t in items]
    xs = panel.exogs([i for i, _, _ in items], [(0, t) for _, _, t in items])
    fits = _fit_many(shared, ys, xs, method, maxiter)
    ok = [j for j, fit in enumerate(fits) if "error" not in fit]
    for j, fit in enumerate(fits):
        if "error" in fit:
            window_error[items[j][:2]] = fit["error"]
    future = panel.exogs([items[j][0] for j in ok], [(items[j][2], items[j][2] + h) for j in ok])
    results = _forecast_many(shared, [ys[j] for j in ok], None if xs is None else [xs[j] for j in ok],
                             [np.asarray(fits[j]["params"], dtype=np.float64) for j in ok], future, h, alpha)
    for j, result in zip(ok, results):
        if "error" in result:
            window_error[items[j][:2]] = result["error"]
        else:
            forecasts[items[j][:2]] = (result["mean"], result["ci_lower"], result["ci_upper"])


def _rolling_windows(panel: _Panel, shared: _Shared, given: _Fitted | None, todo: list[int],
                     origins: dict[int, np.ndarray], h: int, step: int, n_windows: int, alpha: float,
                     method: str | None, maxiter: int | None, pool: concurrent.futures.Executor,
                     error: dict[int, str | None], forecasts: dict[tuple[int, int], tuple[Any, Any, Any]]) -> None:
    """Parameters fitted on the data before the first window (or given), then every window from
    one filter pass of `sarimax_rolling_forecast`; the calls release the interpreter lock, so a
    thread per core runs them."""
    params: dict[int, FloatArray] = {}
    if given is not None:
        params = {i: given.params[i] for i in todo}
    else:
        first = {i: int(origins[i][0]) for i in todo}
        ys = [panel.series(i)[:first[i]] for i in todo]
        xs = panel.exogs(todo, [(0, first[i]) for i in todo])
        for i, fit in zip(todo, _fit_many(shared, ys, xs, method, maxiter)):
            if "error" in fit:
                error[i] = fit["error"]
            else:
                params[i] = np.asarray(fit["params"], dtype=np.float64)

    def roll(i: int) -> dict[str, Any] | str:
        try:
            return dict(_core.sarimax_rolling_forecast(panel.series(i), shared.order, shared.seasonal, params[i],
                                                  start=int(origins[i][0]), step=step, horizon=h, alpha=alpha,
                                                       exog=panel.exog(i), **shared.flags))
        except (ValueError, RuntimeError) as failure:
            return str(failure)

    ready = [i for i in todo if i in params]
    for i, result in zip(ready, pool.map(roll, ready)):
        if isinstance(result, str):
            error[i] = result
            continue
        # Without regressors the origins go on to the series' end; the windows are the first ones.
        for w in range(n_windows):
            forecasts[(i, w)] = (result["mean"][w], result["ci_lower"][w], result["ci_upper"][w])


def _metrics_frame(cv: pd.DataFrame, id_col: str, target_col: str) -> pd.DataFrame:
    """Per series: the number of forecasts scored, MAE, RMSE, MASE and the share of actual values
    inside the intervals, over every window; and the first error of its windows, if any."""
    import pandas as pd

    codes, ids = pd.factorize(cv[id_col], sort=True)
    n = len(ids)
    scored = np.isfinite(cv["mean"].to_numpy(dtype=np.float64))
    actual = cv[target_col].to_numpy(dtype=np.float64)
    miss = cv["mean"].to_numpy(dtype=np.float64) - actual
    inside = (cv["lower"].to_numpy(dtype=np.float64) <= actual) & (actual <= cv["upper"].to_numpy(dtype=np.float64))
    with np.errstate(divide="ignore", invalid="ignore"):
        scaled = np.abs(miss) / cv["scale"].to_numpy(dtype=np.float64)
    where = codes[scored]
    count = np.bincount(where, minlength=n)

    def mean_of(values: np.ndarray) -> np.ndarray:
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.bincount(where, weights=values[scored], minlength=n) / count

    errors = cv["error"].to_numpy()
    first_error: list[str | None] = [None] * n
    for row in np.flatnonzero(pd.notna(errors)):
        if first_error[codes[row]] is None:
            first_error[codes[row]] = str(errors[row])
    return pd.DataFrame({id_col: pd.Index(ids), "n": count.astype(np.int64), "mae": mean_of(np.abs(miss)),
                         "rmse": np.sqrt(mean_of(miss * miss)), "mase": mean_of(scaled),
                         "coverage": mean_of(inside.astype(np.float64)), "error": pd.array(first_error, dtype=object)})


def cross_validate_table(df: Any, order: Any, seasonal: Any = None, *, h: int, n_windows: int = 1, step: int = 1,
                         refit: bool = False, fitted: Any = None, alpha: float = 0.05, season_length: int | None = None,
                         exog_cols: Sequence[str] = (), id_col: str = "unique_id", time_col: str = "ds",
                         target_col: str = "y", trend: str | None = None, concentrate_scale: bool = False,
                         enforce_stationarity: bool = True, enforce_invertibility: bool = True,
                         simple_differencing: bool = False, method: str | None = None, maxiter: int | None = None,
                         chunk_size: int = 2000, progress: bool | None = None) -> CrossValidation:
    """Rolling-origin cross-validation of every series of a long table.

    Each series gets `n_windows` forecast origins, `step` periods apart, the last one `h` periods
    before its end; from each, the next `h` periods are forecast and set beside the actual values.
    With `refit=False` (default) one parameter vector per series serves every window: `fitted`'s
    (a `fit_table` result), or a fit to the data before the first window; the windows then come
    from one filter pass (`sarimax_rolling_forecast`; with concentrate_scale the scale is the
    one estimated over the whole series). With `refit=True` each window's data are fitted anew
    (`sarimax_batch_fit`) and forecast (`sarimax_batch_forecast`). Regressors come from the table
    itself (their actual values over each window).

    Returns `CrossValidation(forecasts, metrics)`. forecasts: per series and window, h rows: the
    id, cutoff (the last time used), the time, h (steps ahead), the actual value (under
    `target_col`), mean, lower, upper, and error (why the window has no forecast, else None); a
    series that has no windows at all has one row with missing times. metrics, one row per
    series: n (forecasts scored), mae, rmse, mase (each absolute error divided by the mean
    absolute `season_length`-lag difference of its window's training data, then averaged;
    `season_length` defaults to the model's seasonal period, else 1), coverage (share of actual
    values inside the 1 - alpha intervals), and error (the first error among its windows). On
    Dask both are lazy frames over one graph: compute them together (`dask.compute`).
    """
    names = _names(id_col, time_col, target_col, exog_cols)
    shared = _Shared(order, seasonal, names.exog, trend, concentrate_scale, enforce_stationarity, enforce_invertibility,
                 simple_differencing)
    h = _check_h(h)
    n_windows = _check_h(n_windows, "n_windows")
    step = _check_h(step, "step")
    if refit and fitted is not None:
        raise ValueError("fitted= gives one parameter vector per series for every window; refit=True fits each "
                         "window anew: pass one of them")
    if season_length is None:
        season_length = shared.seasonal[3] if shared.seasonal[3] > 1 else 1
    season_length = _check_h(season_length, "season_length")
    kwargs: dict[str, Any] = {"shared": shared, "names": names, "h": h, "n_windows": n_windows, "step": step, "refit": refit,
              "alpha": alpha, "season_length": season_length, "method": method, "maxiter": maxiter,
              "chunk_size": chunk_size}
    if _is_dask(df):
        from pelmora import _dask

        table = _dask.by_series(_cross_validation_frame, df, names.id, [fitted], kwargs)
        metrics = table.map_partitions(_metrics_frame, names.id, names.target,
                                       meta=_metrics_frame(table._meta, names.id, names.target))
        return CrossValidation(table.drop(columns=["scale"]), metrics)
    table = _cross_validation_frame(df, _computed(fitted), progress=progress, **kwargs)
    return CrossValidation(table.drop(columns=["scale"]), _metrics_frame(table, names.id, names.target))


# -- Dask ----------------------------------------------------------------------------------------------


def _is_dask(obj: Any) -> bool:
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(obj, dd.DataFrame)


def _computed(obj: Any) -> Any:
    """A second table (future regressors, fits) for the pandas path, computed if it is Dask."""
    return obj.compute() if _is_dask(obj) else obj
