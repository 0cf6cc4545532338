# Types of the extension module `pelmora` and the names it publishes from its pure-Python layer.
from collections.abc import Sequence
from typing import Any, Final, TypedDict

import numpy as np
import numpy.typing as npt

from pelmora._model import ConvergenceWarning as ConvergenceWarning
from pelmora._model import Diagnostics as Diagnostics
from pelmora._model import Fit as Fit
from pelmora._model import Inference as Inference
from pelmora._model import Model as Model
from pelmora._table import CrossValidation as CrossValidation
from pelmora._table import cross_validate_table as cross_validate_table
from pelmora._table import fit_table as fit_table
from pelmora._table import forecast_table as forecast_table
from pelmora._table import select_order_table as select_order_table

_Vector = npt.NDArray[np.float64]  # float64, one dimension, contiguous
_Matrix = npt.NDArray[np.float64]  # float64, two dimensions (rows = time), any strides
_Order = tuple[int, int, int]
_Seasonal = tuple[int, int, int, int]
_Flag = bool | np.bool_

__version__: Final[str]

class InternalFault(BaseException): ...

class _FitResult(TypedDict):
    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]

class _ForecastResult(TypedDict):
    mean: list[float]
    variance: list[float]
    ci_lower: list[float]
    ci_upper: list[float]

class _RollingForecastResult(TypedDict):
    origins: list[int]
    mean: list[list[float]]
    variance: list[list[float]]
    ci_lower: list[list[float]]
    ci_upper: list[list[float]]

class _ResidualResult(TypedDict):
    residuals: list[float]
    standardized_residuals: list[float]
    prediction_variances: list[float]

class _InferenceResult(TypedDict):
    method: str
    std_err: list[float]
    z_stat: list[float]
    p_value: list[float]
    ci_lower: list[float]
    ci_upper: list[float]
    cov_params: list[float]
    n_params: int
    status: str
    message: str | None

class _DiagnosticsResult(TypedDict):
    ljung_box_stat: float
    ljung_box_pvalue: float
    ljung_box_df: int
    jarque_bera_stat: float
    jarque_bera_pvalue: float
    het_stat: float
    het_pvalue: float

def version() -> str: ...
def sarimax_loglike(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> float: ...
def sarimax_fit(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    start_params: _Vector | None = None,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
    method: str | None = None,
    maxiter: int | None = None,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> _FitResult: ...
def sarimax_forecast(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    steps: int = 10,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    future_exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    trend: str | None = None,
    simple_differencing: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
) -> _ForecastResult: ...
def sarimax_rolling_forecast(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    start: int,
    step: int = 1,
    horizon: int = 1,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    trend: str | None = None,
    simple_differencing: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
) -> _RollingForecastResult: ...
def sarimax_residuals(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    trend: str | None = None,
    simple_differencing: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
) -> _ResidualResult: ...
def sarimax_inference(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    method: str = "hessian",
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> _InferenceResult: ...
def sarimax_diagnostics(
    y: _Vector,
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: _Flag = False,
    trend: str | None = None,
    simple_differencing: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
) -> _DiagnosticsResult: ...
# Batch calls: one dict per item, in item order; an item that failed holds "error" (its message)
# instead of its results (and, from the fit calls, "converged": False).
def sarimax_batch_loglike(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _Seasonal,
    params: _Vector,
    exog_list: Sequence[_Matrix] | None = None,
    concentrate_scale: _Flag = False,
    enforce_stationarity: _Flag = False,
    enforce_invertibility: _Flag = False,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> list[dict[str, Any]]: ...
def sarimax_batch_fit(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _Seasonal,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
    concentrate_scale: _Flag = False,
    method: str | None = None,
    maxiter: int | None = None,
    exog_list: Sequence[_Matrix] | None = None,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> list[dict[str, Any]]: ...
def sarimax_grid_search(
    y: _Vector,
    order_list: Sequence[_Order],
    seasonal_list: Sequence[_Seasonal],
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
    concentrate_scale: _Flag = False,
    method: str | None = None,
    maxiter: int | None = None,
    exog: _Matrix | None = None,
    trend: str | None = None,
    simple_differencing: _Flag = False,
) -> list[dict[str, Any]]: ...
def sarimax_batch_forecast(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _Seasonal,
    params_list: Sequence[_Vector],
    steps: int = 10,
    alpha: float = 0.05,
    concentrate_scale: _Flag = False,
    exog_list: Sequence[_Matrix] | None = None,
    exog_forecast_list: Sequence[_Matrix] | None = None,
    trend: str | None = None,
    simple_differencing: _Flag = False,
    enforce_stationarity: _Flag = True,
    enforce_invertibility: _Flag = True,
) -> list[dict[str, Any]]: ...
