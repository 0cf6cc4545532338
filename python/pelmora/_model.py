"""Model objects over the module's functions.

A `Model` holds one series and its model (orders, trend, flags), converted once; `Model.fit` returns a `Fit`
with the parameters by name, the summary table, forecasts indexed like the series, residuals,
rolling-origin forecasts and plots. Every number comes from the module's functions, called with
the model's arrays; their errors pass through unchanged, with a note added where a user's slip
is the likely cause.
"""
from __future__ import annotations

import contextlib
import re
import sys
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, Mapping, cast

import numpy as np

import pelmora as _core
from pelmora import _inputs
from pelmora._inputs import FloatArray
# The long-table functions (their own module) are published on the package with the model's names.
from pelmora._table import (CrossValidation, cross_validate_table, fit_table, forecast_table,
                            select_order_table)

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["Model", "Fit", "Inference", "Diagnostics", "ConvergenceWarning", "fit_table", "forecast_table",
           "select_order_table", "cross_validate_table", "CrossValidation"]

_TREND_TERMS: dict[str, tuple[str, ...]] = {"n": (), "c": ("intercept",), "t": ("drift",), "ct": ("intercept", "drift")}


class ConvergenceWarning(UserWarning):
    """A fit stopped before its optimiser converged; its estimates may be off."""


class Model:
    """A seasonal ARIMA model with regressors and a trend, over one series.

    Parameters
    ----------
    y : the series: a pandas Series (its index dates the forecasts), a list, or any
        one-dimensional array-like of real numbers (any dtype or strides; it is copied).
    order : (p, d, q).
    seasonal : (P, D, Q, s), or None for a model without a seasonal part.
    exog : regressors with one row per observation: a DataFrame (its column names name the
        coefficients), a 2-D array, or a Series or 1-D array for a single regressor.
    trend : None or "n" (none), "c" (constant), "t" (linear in time) or "ct" (both).
    concentrate_scale, enforce_stationarity, enforce_invertibility, simple_differencing :
        as in the module's functions.

    The orders, trend and flags are checked by the module when the model is built, with the module's
    messages.
    """

    def __init__(self, y: Any, order: Any, seasonal: Any = None, *, exog: Any = None, trend: str | None = None,
                 concentrate_scale: bool = False, enforce_stationarity: bool = True,
                 enforce_invertibility: bool = True, simple_differencing: bool = False) -> None:
        self.endog, self.index, self.name = _inputs.as_series(y)
        # Tuples of any length reach the module, which refuses a wrong one with its own message.
        self.order = cast("tuple[int, int, int]", _inputs.as_order(order, "order", 3))
        self.seasonal = cast("tuple[int, int, int, int]",
                             (0, 0, 0, 0) if seasonal is None else _inputs.as_order(seasonal, "seasonal", 4))
        self.exog: FloatArray | None = None
        self.exog_names: list[str] = []
        if exog is not None:
            self.exog, self.exog_names, exog_index = _inputs.as_exog(exog)
            if (self.index is not None and exog_index is not None and len(exog_index) == len(self.index)
                    and not exog_index.equals(self.index)):
                raise ValueError("exog's index does not match the series' index; align them first "
                                 "(or pass exog.to_numpy() to pair the rows by position)")
        self.trend = trend
        self.concentrate_scale = concentrate_scale
        self.enforce_stationarity = enforce_stationarity
        self.enforce_invertibility = enforce_invertibility
        self.simple_differencing = simple_differencing
        self.param_names: list[str] = []
        self._expected = 0
        self._check()
        self.param_names = self._parameter_names()

    # -- the model -------------------------------------------------------------------------

    def _parameter_names(self) -> list[str]:
        """Names in the module's flat order: trend, exog, ar, ma, seasonal ar, seasonal ma, sigma2."""
        p, _, q = self.order
        big_p, _, big_q, s = self.seasonal
        names = [*_TREND_TERMS.get(self.trend or "n", ()), *self.exog_names]
        names += [f"ar.L{i}" for i in range(1, p + 1)] + [f"ma.L{i}" for i in range(1, q + 1)]
        names += [f"ar.S.L{s * i}" for i in range(1, big_p + 1)] + [f"ma.S.L{s * i}" for i in range(1, big_q + 1)]
        if not self.concentrate_scale:
            names.append("sigma2")
        if len(names) != self._expected:
            raise RuntimeError(f"pelmora: the model names {len(names)} parameters but the module expects "
                               f"{self._expected}")
        return names

    def _check(self) -> None:
        # The module validates the whole request (argument types, finite data, exog rows, order
        # limits, trend text) before its job, whose first step compares the parameter count: a
        # vector of the wrong length gets the module's own validation and tells the count.
        # Naming waits for this, so an order beyond the limits never builds a list of names.
        probe = np.zeros(0 if self._count() > 0 else 1)
        try:
            _core.sarimax_loglike(self.endog, self.order, self.seasonal, probe, **self._options())
        except ValueError as error:
            found = _LENGTH_MISMATCH.search(str(error))
            if found is None:
                _add_hint(error, self)
                raise
            self._expected = int(found.group(1))
            return
        raise RuntimeError("pelmora: the module accepted a parameter vector of the wrong length")

    def _count(self) -> int:
        """The parameter count, for orders of the right shape (0 otherwise)."""
        if len(self.order) != 3 or len(self.seasonal) != 4:
            return 0
        trend = len(_TREND_TERMS.get(self.trend, ())) if isinstance(self.trend, str) else 0
        scale = 0 if isinstance(self.concentrate_scale, (bool, np.bool_)) and self.concentrate_scale else 1
        return trend + len(self.exog_names) + sum(self.order[::2]) + sum(self.seasonal[:3:2]) + scale

    def _options(self) -> dict[str, Any]:
        """The keyword arguments every single-series function of the module takes."""
        return {"exog": self.exog, "concentrate_scale": self.concentrate_scale,
                "enforce_stationarity": self.enforce_stationarity,
                "enforce_invertibility": self.enforce_invertibility, "trend": self.trend,
                "simple_differencing": self.simple_differencing}

    @property
    def n_params(self) -> int:
        return len(self.param_names)

    @property
    def burn(self) -> int:
        """How many leading observations are predicted from the diffuse part of the initial
        state (variance 1e6): the differencing states, or every state without enforced
        stationarity. Their errors say little about the fit."""
        p, d, q = self.order
        big_p, big_d, big_q, s = self.seasonal
        k_diff = 0 if self.simple_differencing else d + big_d * s
        if self.enforce_stationarity:
            return k_diff
        return k_diff + max(p + big_p * s, q + big_q * s + 1)

    @property
    def label(self) -> str:
        """The model in the usual notation, e.g. SARIMA(0,1,1)(0,1,1,12)."""
        p, d, q = self.order
        big_p, big_d, big_q, s = self.seasonal
        seasonal = big_p + big_d + big_q > 0
        name = ("SARIMA" if seasonal else "ARIMA") + ("X" if self.exog_names else "")
        return f"{name}({p},{d},{q})" + (f"({big_p},{big_d},{big_q},{s})" if seasonal else "")

    def __repr__(self) -> str:
        return (f"pelmora.Model({self.name or 'y'}, {self.label}, n={len(self.endog)}, "
                f"trend={self.trend!r}, parameters: {', '.join(self.param_names)})")

    # -- calls -----------------------------------------------------------------------------

    def vector(self, params: Any, name: str = "params") -> FloatArray:
        """A parameter vector for the module: a Series named like `param_names` (in any order),
        or any one-dimensional array-like in the flat order."""
        pd = sys.modules.get("pandas")
        names = self.param_names
        if (pd is not None and isinstance(params, pd.Series) and len(set(names)) == len(names)
                and len(params) == len(names) and set(params.index) == set(names)):
            params = params.reindex(names)
        values = _inputs.real_array(params, name)
        if values.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, got an array of shape {values.shape}")
        return np.ascontiguousarray(values, dtype=np.float64)

    def loglike(self, params: Any) -> float:
        """The exact log-likelihood at constrained parameters (`sarimax_loglike`)."""
        vector = self.vector(params)
        with _hints(self):
            return _core.sarimax_loglike(self.endog, self.order, self.seasonal, vector, **self._options())

    def fit(self, method: str | None = None, maxiter: int | None = None, start_params: Any = None) -> Fit:
        """Maximum-likelihood fit (`sarimax_fit`; `method` and `maxiter` as there). A fit that
        stopped before converging issues a `ConvergenceWarning`."""
        start = None if start_params is None else self.vector(start_params, "start_params")
        with _hints(self):
            raw = _core.sarimax_fit(self.endog, self.order, self.seasonal, start_params=start, method=method,
                                    maxiter=maxiter, **self._options())
        result = Fit(self, raw)
        if not result.converged:
            warnings.warn(ConvergenceWarning(
                f"the fit stopped before converging ({result.method}, {result.n_iter} iterations): the estimates "
                f"may be off; raise maxiter or try another method"), stacklevel=2)
        return result


@dataclass(frozen=True)
class Inference:
    """Standard errors and tests of the parameters (`sarimax_inference`)."""

    table: pd.DataFrame  # by parameter: estimate, std_err, z, p_value, ci_lower, ci_upper
    cov_params: pd.DataFrame
    method: str
    alpha: float
    status: str  # "ok", "partial" or "failed"
    message: str | None


@dataclass(frozen=True)
class Diagnostics:
    """Tests on the standardized one-step residuals (`sarimax_diagnostics`)."""

    ljung_box_stat: float
    ljung_box_pvalue: float
    ljung_box_df: int
    jarque_bera_stat: float
    jarque_bera_pvalue: float
    het_stat: float
    het_pvalue: float


class Fit:
    """A fitted model: the module's fit result with the parameters by name, and what can be
    computed at them."""

    def __init__(self, model: Model, raw: Mapping[str, Any]) -> None:
        import pandas as pd

        self.model = model
        #: the module's result dict, as returned
        self.raw = raw
        self._params = _inputs.owned(np.asarray(raw["params"], dtype=np.float64))
        self.params: pd.Series = pd.Series(np.array(self._params), index=pd.Index(model.param_names), name="estimate")
        self.loglike: float = raw["loglike"]
        self.scale: float = raw["scale"]
        self.aic: float = raw["aic"]
        self.bic: float = raw["bic"]
        self.n_obs: int = raw["n_obs"]
        self.n_iter: int = raw["n_iter"]
        self.converged: bool = raw["converged"]
        self.method: str = raw["method"]
        self.warnings: tuple[str, ...] = tuple(raw["warnings"])
        self._inference: dict[tuple[str, float], Inference] = {}
        self._diagnostics: Diagnostics | None = None

    def __repr__(self) -> str:
        state = "converged" if self.converged else "NOT converged"
        return f"<pelmora.Fit {self.model.label}: loglike {self.loglike:.4f}, aic {self.aic:.4f}, {state}>"

    def _args(self) -> tuple[FloatArray, tuple[int, int, int], tuple[int, int, int, int], FloatArray]:
        m = self.model
        return m.endog, m.order, m.seasonal, self._params

    def inference(self, method: str = "hessian", alpha: float = 0.05) -> Inference:
        """Standard errors, z statistics, p-values and intervals (`sarimax_inference`)."""
        import pandas as pd

        cacheable = isinstance(method, str) and isinstance(alpha, float)
        key = (method, alpha)
        if cacheable and key in self._inference:
            return self._inference[key]
        with _hints(self.model):
            raw = _core.sarimax_inference(*self._args(), method=method, alpha=alpha, **self.model._options())
        names = pd.Index(self.model.param_names)
        table = pd.DataFrame({"estimate": self._params, "std_err": raw["std_err"], "z": raw["z_stat"],
                              "p_value": raw["p_value"], "ci_lower": raw["ci_lower"], "ci_upper": raw["ci_upper"]},
                             index=names)
        k = raw["n_params"]
        cov = pd.DataFrame(np.asarray(raw["cov_params"], dtype=np.float64).reshape(k, k), index=names, columns=names)
        result = Inference(table, cov, raw["method"], float(alpha), raw["status"], raw["message"])
        if cacheable:
            self._inference[key] = result
        return result

    def diagnostics(self) -> Diagnostics:
        """Ljung-Box, Jarque-Bera and the heteroskedasticity test (`sarimax_diagnostics`)."""
        if self._diagnostics is None:
            raw = _core.sarimax_diagnostics(*self._args(), **self.model._options())
            self._diagnostics = Diagnostics(raw["ljung_box_stat"], raw["ljung_box_pvalue"], raw["ljung_box_df"],
                                            raw["jarque_bera_stat"], raw["jarque_bera_pvalue"], raw["het_stat"],
                                            raw["het_pvalue"])
        return self._diagnostics

    def forecast(self, steps: int = 10, exog: Any = None, alpha: float = 0.05) -> pd.DataFrame:
        """Forecasts of the `steps` periods after the series (`sarimax_forecast`): columns mean,
        lower and upper (the 1 - alpha interval) and std_err, indexed by the future dates when
        the series had a date index (else by the positions or labels that continue its index).
        `exog`: the regressors over those periods, one row per step (a DataFrame is matched to
        the model's regressors by column name)."""
        import pandas as pd

        m = self.model
        future = None
        if exog is not None:
            future, names, _ = _inputs.as_exog(exog)
            if (isinstance(exog, pd.DataFrame) and names != m.exog_names and len(set(names)) == len(names)
                    and set(names) == set(m.exog_names)):
                future = _inputs.as_exog(exog[m.exog_names])[0]
        with _hints(m):
            raw = _core.sarimax_forecast(*self._args(), steps=steps, alpha=alpha, future_exog=future, **m._options())
        index = _inputs.future_index(m.index, len(m.endog), len(raw["mean"]))
        return pd.DataFrame({"mean": raw["mean"], "lower": raw["ci_lower"], "upper": raw["ci_upper"],
                             "std_err": np.sqrt(np.asarray(raw["variance"], dtype=np.float64))}, index=index)

    def residuals(self) -> pd.DataFrame:
        """One-step prediction errors (`sarimax_residuals`), indexed like the series: columns
        residual, standardized, variance, and burn_in (True for the leading observations
        predicted from the diffuse initial state, see `Model.burn`). With simple differencing
        the first d + D*s observations have no residual."""
        import pandas as pd

        m = self.model
        raw = _core.sarimax_residuals(*self._args(), **m._options())
        n_out = len(raw["residuals"])
        offset = len(m.endog) - n_out
        index = pd.RangeIndex(offset, len(m.endog)) if m.index is None else m.index[offset:]
        burn = np.zeros(n_out, dtype=bool)
        burn[:m.burn] = True
        return pd.DataFrame({"residual": raw["residuals"], "standardized": raw["standardized_residuals"],
                             "variance": raw["prediction_variances"], "burn_in": burn}, index=index)

    def rolling_forecast(self, start: Any, step: int = 1, horizon: int = 1, alpha: float = 0.05) -> pd.DataFrame:
        """Forecasts of `horizon` periods from a sequence of origins inside the sample, at the
        fitted parameters (`sarimax_rolling_forecast`, one filter pass).

        `start` is the first period forecast, as a position (negative counts from the end) or a
        label of the series' index; later origins follow every `step` periods. Rows are indexed
        by (origin, target): the origin is the last observation a forecast uses, the target the
        period it forecasts. Columns: h (steps ahead), mean, lower, upper, std_err, actual (the
        observed value, NaN beyond the sample)."""
        import pandas as pd

        m = self.model
        n = len(m.endog)
        first = _inputs.position(m.index, n, start, "start")
        with _hints(m):
            raw = _core.sarimax_rolling_forecast(*self._args(), start=first, step=step, horizon=horizon, alpha=alpha,
                                                 **m._options())
        origins = np.asarray(raw["origins"], dtype=np.int64)
        h = np.arange(1, horizon + 1)
        targets = (origins[:, None] + h[None, :] - 1).ravel()
        labels = _inputs.extended_index(m.index, n, int(targets.max(initial=n - 1)) - n + 1)
        observed = np.concatenate([m.endog, np.full(max(int(targets.max(initial=0)) - n + 1, 0), np.nan)])
        index = pd.MultiIndex.from_arrays([labels[np.repeat(origins - 1, horizon)], labels[targets]],
                                          names=["origin", "target"])
        flat = {key: np.asarray(raw[key], dtype=np.float64).reshape(-1) for key in ("mean", "variance", "ci_lower",
                                                                                      "ci_upper")}
        return pd.DataFrame({"h": np.tile(h, len(origins)), "mean": flat["mean"], "lower": flat["ci_lower"],
                             "upper": flat["ci_upper"], "std_err": np.sqrt(flat["variance"]),
                             "actual": observed[targets]}, index=index)

    def summary(self, alpha: float = 0.05, cov_method: str = "hessian") -> str:
        """The fit as a text table: the model and fit statistics, the parameters with standard
        errors, z, p-values and 1 - alpha intervals, the residual tests, and any warnings."""
        from pelmora._summary import summary_text

        return summary_text(self, self.inference(cov_method, alpha), self.diagnostics())

    def plot_forecast(self, steps: int = 24, alpha: float = 0.05, exog: Any = None, *, history: int | None = None,
                      inverse: Callable[[Any], Any] | None = None, ax: Axes | None = None,
                      title: str | None = None, ylabel: str | None = None) -> Figure:
        """The series and its forecast with the 1 - alpha band, joined at the last observation,
        with the forecast origin marked (needs matplotlib). `history`: how many observations to
        show (all by default). `inverse`: a back-transform such as numpy.exp for a model of log
        data; the central line is then the forecast median on the original scale."""
        from pelmora._plotting import plot_forecast

        return plot_forecast(self, steps, alpha, exog, history=history, inverse=inverse, ax=ax, title=title,
                             ylabel=ylabel)

    def plot_diagnostics(self, lags: int | None = None, fig: Figure | None = None) -> Figure:
        """Standardized residuals after the burn-in, their histogram with the standard normal
        density, a normal Q-Q plot and the correlogram (needs matplotlib)."""
        from pelmora._plotting import plot_diagnostics

        return plot_diagnostics(self, lags, fig)


# -- hints for likely slips --------------------------------------------------------------------

_LENGTH_MISMATCH = re.compile(r"length mismatch: expected (\d+), got (\d+)")


def _length_hint(model: Model, expected: int, got: int) -> str:
    listed = f"this model has {expected} parameters ({_inputs.names_line(model.param_names)}); {got} were given"
    if got > expected:
        return (f"hint: {listed}. A longer vector usually comes from a model with regressors or a trend: "
                f"was exog= (or trend=) left out of this model?")
    return (f"hint: {listed}. A shorter vector usually comes from a model without some of these regressors or "
            f"trend terms, or fitted with concentrate_scale=True (no sigma2).")


def _hint_for(message: str, model: Model) -> str | None:
    found = _LENGTH_MISMATCH.search(message)
    if found is not None:
        return _length_hint(model, int(found.group(1)), int(found.group(2)))
    regressors = f"{len(model.exog_names)} regressor(s) ({_inputs.names_line(model.exog_names)})"
    if message.startswith("model has exogenous variables: future_exog is required"):
        return (f"hint: the model has {regressors}: pass their values over the forecast periods, "
                f"forecast(steps, exog=...), one row per step")
    if message.startswith("future_exog column count"):
        return f"hint: forecast(exog=...) takes the model's {regressors}, one column each"
    if message.startswith("future_exog column"):
        return "hint: forecast(exog=...) takes one row per forecast step"
    if message.startswith("exog has "):
        return "hint: exog takes one row per observation of y"
    return None


def _add_hint(error: BaseException, model: Model) -> None:
    note = _hint_for(str(error), model)
    if note is not None and hasattr(error, "add_note"):
        error.add_note(note)


@contextlib.contextmanager
def _hints(model: Model) -> Iterator[None]:
    """Lets the module's ValueError through unchanged, with a note when a slip is likely."""
    try:
        yield
    except ValueError as error:
        _add_hint(error, model)
        raise
