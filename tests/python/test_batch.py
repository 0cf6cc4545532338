"""Batch and grid-search calls: each item is the single-series call's result, failures stay with
their item, input errors raise in the documented order, the lock is released while the pool
works, and a forked child never waits on the parent's pool."""

import inspect
import json
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import pelmora

from conftest import load_series

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
# Series of one length share one covariance recursion in the batch log-likelihood; against each
# series' own recursion that moves the result by rounding only.
SHARED_RECURSION_RTOL = 1e-9
AIRLINE = ((0, 1, 1), (0, 1, 1, 12))


def raises_exact(exc_type, text):
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


def single_error(call):
    """The exception text of a single-series call that must fail."""
    with pytest.raises((ValueError, RuntimeError)) as excinfo:
        call()
    return str(excinfo.value)


@pytest.fixture(scope="module")
def mixed():
    """Sixteen monthly series with one regressor each: twelve of length 72 (enough to share a
    recursion), three other lengths, and five observations in the middle, too short for the
    airline model."""
    rng = np.random.default_rng(3)
    lengths = [72, 72, 60, 72, 72, 72, 5, 72, 72, 84, 72, 72, 72, 72, 73, 72]
    series, exog = [], []
    for n in lengths:
        t = np.arange(n)
        x = rng.standard_normal((n, 1))
        series.append(10 + np.cumsum(0.3 * rng.standard_normal(n)) + 2 * np.sin(t * np.pi / 6)
                      + 0.5 * x[:, 0] + rng.standard_normal(n))
        exog.append(x)
    return series, exog


# ---------------------------------------------------------------------------------------------
# Module surface


SIGNATURES = {
    "sarimax_batch_loglike": [("series_list", None), ("order", None), ("seasonal", None), ("params", None),
                              ("exog_list", None), ("concentrate_scale", False),
                              ("enforce_stationarity", False), ("enforce_invertibility", False),
                              ("trend", None), ("simple_differencing", False)],
    "sarimax_batch_fit": [("series_list", None), ("order", None), ("seasonal", None),
                          ("enforce_stationarity", True), ("enforce_invertibility", True),
                          ("concentrate_scale", False), ("method", None), ("maxiter", None),
                          ("exog_list", None), ("trend", None), ("simple_differencing", False)],
    "sarimax_grid_search": [("y", None), ("order_list", None), ("seasonal_list", None),
                            ("enforce_stationarity", True), ("enforce_invertibility", True),
                            ("concentrate_scale", False), ("method", None), ("maxiter", None),
                            ("exog", None), ("trend", None), ("simple_differencing", False)],
    "sarimax_batch_forecast": [("series_list", None), ("order", None), ("seasonal", None),
                               ("params_list", None), ("steps", 10), ("alpha", 0.05),
                               ("concentrate_scale", False), ("exog_list", None),
                               ("exog_forecast_list", None), ("trend", None),
                               ("simple_differencing", False), ("enforce_stationarity", True),
                               ("enforce_invertibility", True)],
}
REQUIRED = {"sarimax_batch_loglike": 4, "sarimax_batch_fit": 3, "sarimax_grid_search": 3,
            "sarimax_batch_forecast": 4}
DOC_SENTENCES = {
    "sarimax_batch_loglike": "All series share the same model config and parameters.",
    "sarimax_batch_fit": "Returns a list of dicts (one per series), each with the same keys as sarimax_fit.",
    "sarimax_grid_search": "Returns a list of dicts (one per combination), same structure as sarimax_fit.",
    "sarimax_batch_forecast": "Each series uses its own parameter vector from params_list.",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures_and_docstrings(name):
    function = getattr(pelmora, name)
    params = list(inspect.signature(function).parameters.values())
    empty = inspect.Parameter.empty
    expected = [(p, empty if i < REQUIRED[name] else d) for i, (p, d) in enumerate(SIGNATURES[name])]
    assert [(p.name, p.default) for p in params] == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert function.__text_signature__.startswith("(series_list" if "batch" in name else "(y")
    assert DOC_SENTENCES[name] in function.__doc__
    assert "parallel" in function.__doc__


def test_functions_are_registered_in_order():
    names = [n for n in vars(pelmora) if n == "version" or n.startswith("sarimax_")]
    assert names == ["version", "sarimax_loglike", "sarimax_fit", "sarimax_forecast",
                     "sarimax_rolling_forecast", "sarimax_residuals", "sarimax_batch_loglike",
                     "sarimax_batch_fit", "sarimax_grid_search", "sarimax_batch_forecast",
                     "sarimax_inference", "sarimax_diagnostics"]


def test_empty_batches_give_empty_lists():
    params = np.array([0.5, 1.0])
    assert pelmora.sarimax_batch_loglike([], (1, 0, 0), (0, 0, 0, 0), params) == []
    assert pelmora.sarimax_batch_fit([], (1, 0, 0), (0, 0, 0, 0)) == []
    assert pelmora.sarimax_batch_forecast([], (1, 0, 0), (0, 0, 0, 0), []) == []
    assert pelmora.sarimax_grid_search(np.arange(20.0), [], []) == []


# ---------------------------------------------------------------------------------------------
# Each item is the single-series call


@pytest.mark.parametrize("flags, params", [
    (dict(), [0.7, -0.4, -0.6, 1.3]),
    (dict(enforce_stationarity=True, enforce_invertibility=True, concentrate_scale=True), [0.7, -0.4, -0.6]),
    (dict(simple_differencing=True, enforce_stationarity=True), [0.7, -0.4, -0.6, 1.3]),
])
def test_batch_loglike_items_are_single_loglikes(mixed, flags, params):
    series, exog = mixed
    params = np.array(params)
    out = pelmora.sarimax_batch_loglike(series, *AIRLINE, params, exog_list=exog, **flags)
    assert len(out) == len(series)
    single_flags = {"enforce_stationarity": False, "enforce_invertibility": False, **flags}
    for y, x, item in zip(series, exog, out):
        call = lambda: pelmora.sarimax_loglike(y, *AIRLINE, params, exog=x, **single_flags)  # noqa: E731
        if len(y) == 5:
            assert item == {"error": single_error(call)}
            assert item["error"].startswith("data error: ")
        else:
            assert list(item) == ["loglike"]
            assert item["loglike"] == pytest.approx(call(), rel=SHARED_RECURSION_RTOL)


def test_batch_loglike_defaults_leave_both_constraints_off():
    # An explosive AR coefficient: an error under enforced stationarity, a value without it.
    rng = np.random.default_rng(4)
    series = [rng.standard_normal(40) for _ in range(3)]
    params = np.array([1.5, 1.0])
    out = pelmora.sarimax_batch_loglike(series, (1, 0, 0), (0, 0, 0, 0), params)
    for y, item in zip(series, out):
        assert item["loglike"] == pelmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), params,
                                                          enforce_stationarity=False,
                                                          enforce_invertibility=False)


def test_batch_fit_items_are_single_fits(mixed):
    series, exog = mixed
    out = pelmora.sarimax_batch_fit(series, *AIRLINE, exog_list=exog)
    for y, x, item in zip(series, exog, out):
        call = lambda: pelmora.sarimax_fit(y, *AIRLINE, exog=x)  # noqa: E731
        if len(y) == 5:
            assert item == {"error": single_error(call), "converged": False}
            assert item["error"].startswith("data error: ")
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                assert item == call()


def test_batch_forecast_items_are_single_forecasts(mixed):
    series, exog = mixed
    rng = np.random.default_rng(8)
    params = [np.array([0.5, -0.3 + 0.01 * i, -0.6, 1.0 + 0.1 * i]) for i in range(len(series))]
    future = [rng.standard_normal((9, 1)) for _ in series]  # more rows than steps: allowed
    out = pelmora.sarimax_batch_forecast(series, *AIRLINE, params, steps=7, alpha=0.1,
                                         exog_list=exog, exog_forecast_list=future)
    for y, x, p, f, item in zip(series, exog, params, future, out):
        call = lambda: pelmora.sarimax_forecast(y, *AIRLINE, p, steps=7, alpha=0.1, exog=x,  # noqa: E731
                                                future_exog=f)
        if len(y) == 5:
            assert item == {"error": single_error(call)}
        else:
            assert item == call()


def test_batch_forecast_per_item_failures(mixed):
    series, exog = mixed
    good = np.array([0.5, -0.3, -0.6, 1.0])
    params = [good] * len(series)
    params[2] = good[:3]
    out = pelmora.sarimax_batch_forecast(series, *AIRLINE, params, steps=3, exog_list=exog)
    need_future = "invalid input: model has exogenous variables: future_exog is required for forecasting"
    assert out[2] == {"error": "parameter length mismatch: expected 4, got 3"}
    assert out[6] == {"error": "data error: Not enough observations: n=5 <= burn=13"}
    assert all(item == {"error": need_future} for i, item in enumerate(out) if i not in (2, 6))
    # Without steps nothing needs future regressors.
    out = pelmora.sarimax_batch_forecast(series[:2], *AIRLINE, params[:2], steps=0, exog_list=exog[:2])
    assert out == [{"mean": [], "variance": [], "ci_lower": [], "ci_upper": []}] * 2


def test_grid_search_items_are_single_fits():
    y = np.log(load_series("air_passengers"))
    x = np.linspace(-1, 1, y.size)[:, None]
    orders = [(0, 1, 1), (1, 1, 0), (1, 1, 1), (2, 1, 2)]
    seasonals = [(0, 1, 1, 12), (0, 1, 1, 12), (0, 0, 0, 0), (1, 1, 1, 3)]
    out = pelmora.sarimax_grid_search(y[:24], orders, seasonals, exog=x[:24], trend="n")
    for order, seasonal, item in zip(orders, seasonals, out):
        call = lambda: pelmora.sarimax_fit(y[:24], order, seasonal, exog=x[:24])  # noqa: E731
        assert item["order"] == order and item["seasonal_order"] == seasonal
        assert type(item["order"]) is tuple and type(item["seasonal_order"]) is tuple
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                single = call()
        except (ValueError, RuntimeError) as e:
            assert list(item) == ["order", "seasonal_order", "error", "converged"]
            assert item["error"] == str(e) and item["converged"] is False
        else:
            assert list(item) == list(single) + ["order", "seasonal_order"]
            assert {k: item[k] for k in single} == single
    # Two seasons of data are too few for the seasonally differenced airline models.
    assert ["error" in item for item in out] == [True, True, False, False]


def test_grid_search_picks_the_airline_model_by_aic():
    y = np.log(load_series("air_passengers"))
    orders = [(0, 1, 1), (1, 1, 0), (1, 1, 1), (0, 1, 1)]
    seasonals = [(0, 1, 1, 12), (1, 1, 0, 12), (0, 1, 1, 12), (0, 0, 0, 0)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = pelmora.sarimax_grid_search(y, orders, seasonals)
        best = min(out, key=lambda r: r["aic"])
    assert (best["order"], best["seasonal_order"]) == ((0, 1, 1), (0, 1, 1, 12))


def test_unknown_method_fails_every_item_alone(mixed):
    series, _ = mixed
    out = pelmora.sarimax_batch_fit(series[:3], *AIRLINE, method="newton")
    assert [set(item) for item in out] == [{"error", "converged"}] * 3
    assert all(item["error"].startswith("optimization failed: unknown method") for item in out)


@pytest.mark.parametrize("method", ["lbfgsb-multi", "lbfgsb-hybrid", "lbfgsb-adaptive", "lbfgs", "bfgs"])
def test_multi_start_batch_fits_do_not_depend_on_scheduling(method):
    y = np.log(load_series("air_passengers"))
    rng = np.random.default_rng(2)
    series = [y + 0.03 * rng.standard_normal(y.size) for _ in range(4)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first = pelmora.sarimax_batch_fit(series, (1, 1, 1), (0, 1, 1, 12), method=method)
        second = pelmora.sarimax_batch_fit(series, (1, 1, 1), (0, 1, 1, 12), method=method)
        alone = pelmora.sarimax_fit(series[1], (1, 1, 1), (0, 1, 1, 12), method=method)
    assert first == second
    assert first[1] == alone


# ---------------------------------------------------------------------------------------------
# Warnings of batch fits: item by item, in item order, on the calling thread


def test_fit_warnings_are_issued_per_item_in_order():
    # Random walks fitted with ARMA(1,1) terms: some fits end on near-cancelling roots.
    rng = np.random.default_rng(0)
    series = [rng.standard_normal(100).cumsum() for _ in range(8)]
    shown = []
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda message, *a, **k: shown.append((str(message), threading.get_ident()))
        out = pelmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0))
    expected = [w for item in out for w in item["warnings"]]
    assert 0 < len(expected) < len(series)  # some items warn, others do not
    assert [text for text, _ in shown] == expected
    assert {thread for _, thread in shown} == {threading.get_ident()}

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^" + re.escape(expected[0]) + "$"):
            pelmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0))


# ---------------------------------------------------------------------------------------------
# Validation: what a caller can get wrong, each with its class and text, in the documented order


def views():
    """A NaN, a non-contiguous view and an infinite value, for series and vectors."""
    nan_series = np.arange(6.0)
    nan_series[2] = np.nan
    strided = np.arange(12.0)[::2]
    return nan_series, strided


@pytest.fixture
def batch_args():
    rng = np.random.default_rng(9)
    series = [rng.standard_normal(6) for _ in range(3)]
    exog = [rng.standard_normal((6, 1)) for _ in range(3)]
    return dict(series_list=series, order=(1, 0, 0), seasonal=(0, 0, 0, 0),
                params=np.array([0.5, 0.5, 1.0]), exog_list=exog)


def with_item(items, i, value):
    items = list(items)
    items[i] = value
    return items


def loglike_cases():
    nan, strided = views()
    bad_exog = np.ones((6, 1))
    bad_exog[2, 0] = np.inf
    return [
        # (changes, exception, message)
        (lambda a: {"series_list": with_item(a["series_list"], 1, strided)}, TypeError, NOT_CONTIGUOUS),
        (lambda a: {"series_list": with_item(a["series_list"], 1, nan)}, ValueError,
         "input time series at index 1 contains NaN or Inf values"),
        # One series after the other: the NaN of series 0 comes before the layout of series 1.
        (lambda a: {"series_list": [nan, strided, a["series_list"][2]]}, ValueError,
         "input time series at index 0 contains NaN or Inf values"),
        (lambda a: {"series_list": [strided, nan, a["series_list"][2]]}, TypeError, NOT_CONTIGUOUS),
        (lambda a: {"exog_list": a["exog_list"][:2]}, ValueError,
         "exog_list length (2) must match series_list length (3)"),
        (lambda a: {"exog_list": with_item(a["exog_list"], 1, bad_exog)}, ValueError,
         "exog_list[1] contains NaN or Inf at column 0, row 2"),
        (lambda a: {"exog_list": with_item(a["exog_list"], 2, np.ones((6, 2)))}, ValueError,
         "exog at index 2 has 2 columns but expected 1 (from first series)"),
        (lambda a: {"exog_list": with_item(a["exog_list"], 1, np.ones((5, 1)))}, ValueError,
         "exog_list[1] has 5 rows but series[1] has 6 observations; they must match"),
        # Values before columns before rows within one entry; entries in order.
        (lambda a: {"exog_list": with_item(a["exog_list"], 1, np.full((5, 2), np.nan))}, ValueError,
         "exog_list[1] contains NaN or Inf at column 0, row 0"),
        (lambda a: {"exog_list": with_item(with_item(a["exog_list"], 1, np.ones((5, 2))), 2, bad_exog)},
         ValueError, "exog at index 1 has 2 columns but expected 1 (from first series)"),
        (lambda a: {"order": (21, 0, 0), "trend": "x"}, ValueError, "AR order p=21 exceeds maximum 20"),
        (lambda a: {"trend": "x", "params": strided}, ValueError,
         "unknown trend 'x', expected one of: 'n', 'c', 't', 'ct'"),
        (lambda a: {"params": np.arange(12.0)[::3]}, TypeError, NOT_CONTIGUOUS),
        (lambda a: {"params": np.array([0.5, 1.0])}, ValueError, "parameter length mismatch: expected 3, got 2"),
    ]


@pytest.mark.parametrize("case", range(len(loglike_cases())))
def test_batch_loglike_validation(batch_args, case):
    changes, exc_type, message = loglike_cases()[case]
    with raises_exact(exc_type, message):
        pelmora.sarimax_batch_loglike(**{**batch_args, **changes(batch_args)})


def test_batch_fit_validation_shares_the_batch_request(batch_args):
    args = {k: v for k, v in batch_args.items() if k != "params"}
    nan, _ = views()
    with raises_exact(ValueError, "input time series at index 2 contains NaN or Inf values"):
        pelmora.sarimax_batch_fit(**{**args, "series_list": with_item(args["series_list"], 2, nan)})
    with raises_exact(ValueError, "exog_list[0] has 6 rows but series[0] has 7 observations; they must match"):
        pelmora.sarimax_batch_fit(**{**args, "series_list": with_item(args["series_list"], 0, np.ones(7))})
    with raises_exact(ValueError, "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"):
        pelmora.sarimax_batch_fit(**{**args, "seasonal": (1, 0, 0, 0)})
    with pytest.raises(OverflowError):
        pelmora.sarimax_batch_fit(**args, maxiter=-1)


def forecast_cases():
    nan, strided = views()
    future = np.ones((6, 1))
    future[1, 0] = np.nan
    return [
        # Counts first, then steps, then alpha, then the batch request.
        (lambda a: {"params_list": a["params_list"][:2], "steps": 10001, "alpha": 1.5}, ValueError,
         "series_list and params_list must have same length: 3 vs 2"),
        (lambda a: {"steps": 10001, "alpha": 1.5}, ValueError, "steps must be <= 10000, got 10001"),
        (lambda a: {"alpha": 1.5, "series_list": with_item(a["series_list"], 0, nan)}, ValueError,
         "alpha must be in (0, 1), got 1.5"),
        (lambda a: {"series_list": with_item(a["series_list"], 0, nan),
                    "exog_forecast_list": a["exog_forecast_list"][:1]}, ValueError,
         "input time series at index 0 contains NaN or Inf values"),
        (lambda a: {"exog_forecast_list": a["exog_forecast_list"][:2]}, ValueError,
         "exog_forecast_list length (2) must match series_list length (3)"),
        (lambda a: {"exog_forecast_list": with_item(a["exog_forecast_list"], 1, future)}, ValueError,
         "exog_forecast_list[1] contains NaN or Inf at column 0, row 1"),
        (lambda a: {"exog_forecast_list": with_item(a["exog_forecast_list"], 1, np.ones((6, 2)))}, ValueError,
         "exog_forecast at index 1 has 2 columns but expected 1"),
        (lambda a: {"exog_forecast_list": with_item(a["exog_forecast_list"], 2, np.ones((3, 1)))}, ValueError,
         "exog_forecast_list[2] column 0 has 3 rows but 5 forecast steps requested"),
        (lambda a: {"params_list": with_item(a["params_list"], 1, np.arange(9.0)[::3])}, TypeError,
         NOT_CONTIGUOUS),
    ]


@pytest.mark.parametrize("case", range(len(forecast_cases())))
def test_batch_forecast_validation(batch_args, case):
    args = {k: v for k, v in batch_args.items() if k != "params"}
    args.update(params_list=[batch_args["params"]] * 3, steps=5,
                exog_forecast_list=[np.ones((5, 1))] * 3)
    changes, exc_type, message = forecast_cases()[case]
    with raises_exact(exc_type, message):
        pelmora.sarimax_batch_forecast(**{**args, **changes(args)})


def grid_cases():
    nan, strided = views()
    return [
        (lambda a: {"seasonal_list": a["seasonal_list"][:1], "y": nan}, ValueError,
         "order_list length (2) must match seasonal_list length (1)"),
        (lambda a: {"y": strided}, TypeError, NOT_CONTIGUOUS),
        (lambda a: {"y": nan, "exog": np.ones((5, 1))}, ValueError, "input time series contains NaN or Inf values"),
        (lambda a: {"exog": np.full((6, 1), np.inf)}, ValueError, "exog contains NaN or Inf at column 0, row 0"),
        (lambda a: {"exog": np.ones((5, 1))}, ValueError,
         "exog has 5 rows but endog has 6 observations; they must match"),
        # The trend text is read before any order is checked.
        (lambda a: {"trend": "x", "order_list": [(21, 0, 0), (1, 0, 0)]}, ValueError,
         "unknown trend 'x', expected one of: 'n', 'c', 't', 'ct'"),
        (lambda a: {"order_list": [(1, 0, 0), (21, 0, 0)]}, ValueError, "AR order p=21 exceeds maximum 20"),
    ]


@pytest.mark.parametrize("case", range(len(grid_cases())))
def test_grid_search_validation(case):
    args = dict(y=np.arange(6.0) ** 0.5, order_list=[(1, 0, 0), (0, 0, 1)],
                seasonal_list=[(0, 0, 0, 0), (0, 0, 0, 0)])
    changes, exc_type, message = grid_cases()[case]
    with raises_exact(exc_type, message):
        pelmora.sarimax_grid_search(**{**args, **changes(args)})


@pytest.mark.parametrize("call", [
    lambda v: pelmora.sarimax_batch_loglike(v, (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0])),
    lambda v: pelmora.sarimax_batch_fit(v, (1, 0, 0), (0, 0, 0, 0)),
    lambda v: pelmora.sarimax_batch_forecast(v, (1, 0, 0), (0, 0, 0, 0), [np.array([0.5, 1.0])]),
])
@pytest.mark.parametrize("value", ["abc", b"abc", 3.0, None, [[1.0, 2.0]], [np.arange(3)],
                                   [np.ones((2, 2))], (x for x in [np.ones(3)])])
def test_series_list_must_be_a_sequence_of_float64_vectors(call, value):
    with pytest.raises(TypeError, match="^argument 'series_list"):
        call(value)


@pytest.mark.parametrize("name, value", [
    ("exog_list", "abc"), ("exog_list", [np.ones(6)]), ("exog_list", [None]),
    ("exog_forecast_list", [np.ones(6)]), ("params_list", np.array([0.5, 1.0])),
    ("params_list", "ab"),
])
def test_list_arguments_refuse_wrong_kinds(name, value):
    args = dict(series_list=[np.ones(6)], order=(1, 0, 0), seasonal=(0, 0, 0, 0),
                params_list=[np.array([0.5, 1.0])])
    with pytest.raises(TypeError, match=f"^argument '{name}"):
        pelmora.sarimax_batch_forecast(**{**args, name: value})


@pytest.mark.parametrize("changes, exc_type", [
    (dict(order_list="ab"), TypeError), (dict(order_list=[[1, 0, 0]]), TypeError),
    (dict(order_list=[(1, 0)]), ValueError), (dict(seasonal_list=[(0, 0, 0)]), ValueError),
    (dict(order_list=[(-1, 0, 0)]), OverflowError),
])
def test_order_lists_refuse_wrong_kinds(changes, exc_type):
    args = dict(y=np.ones(10), order_list=[(1, 0, 0)], seasonal_list=[(0, 0, 0, 0)])
    with pytest.raises(exc_type):
        pelmora.sarimax_grid_search(**{**args, **changes})


def test_series_list_may_be_any_sequence_of_vectors():
    rng = np.random.default_rng(6)
    block = rng.standard_normal((4, 30))
    params = np.array([0.4, 1.0])
    as_list = pelmora.sarimax_batch_loglike(list(block), (1, 0, 0), (0, 0, 0, 0), params)
    assert pelmora.sarimax_batch_loglike(tuple(block), (1, 0, 0), (0, 0, 0, 0), params) == as_list
    assert pelmora.sarimax_batch_loglike(block, (1, 0, 0), (0, 0, 0, 0), params) == as_list  # its rows


# ---------------------------------------------------------------------------------------------
# The interpreter lock is released for the whole parallel operation


def long_batch_calls():
    y = np.log(load_series("air_passengers"))
    rng = np.random.default_rng(1)
    series = [y + 0.02 * rng.standard_normal(y.size) for _ in range(24)]
    return {
        "fit": lambda: pelmora.sarimax_batch_fit(series, *AIRLINE),
        "grid": lambda: pelmora.sarimax_grid_search(y, [(p, 1, q) for p in range(3) for q in range(3)],
                                                    [(0, 1, 1, 12)] * 9),
        "loglike": lambda: pelmora.sarimax_batch_loglike(series * 400, (2, 1, 1), (1, 1, 1, 12),
                                                         np.array([0.3, 0.1, -0.4, 0.2, -0.6, 1.0])),
    }


@pytest.mark.parametrize("name", ["fit", "grid", "loglike"])
def test_other_threads_run_while_the_pool_works(name):
    call = long_batch_calls()[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        reference = call()
        elapsed = time.perf_counter() - start
        ticks = [0]
        seen = {}
        started, finished = threading.Event(), threading.Event()

        def worker():
            started.set()
            before = ticks[0]
            seen["value"] = call()
            seen["progress"] = ticks[0] - before
            finished.set()

        # A switch interval longer than the call: a thread that kept the lock for the whole call
        # would never be forced to hand it over, so the main loop could not tick meanwhile.
        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(max(0.2, 2 * elapsed))
        try:
            thread = threading.Thread(target=worker)
            thread.start()
            assert started.wait(30)
            while not finished.is_set():
                ticks[0] += 1
            thread.join(30)
        finally:
            sys.setswitchinterval(old_interval)
    assert seen["value"] == reference
    assert seen["progress"] > 1000


# ---------------------------------------------------------------------------------------------
# A forked child never waits on its parent's pool


FORK_SCRIPT = textwrap.dedent("""
    import json, os, signal, sys
    import numpy as np
    import pelmora

    rng = np.random.default_rng(1)
    series = [rng.standard_normal(30).cumsum() for _ in range(3)]
    params = np.array([0.5, 1.0])
    NONE = (0, 0, 0, 0)

    def batch_calls():
        return [pelmora.sarimax_batch_loglike(series, (1, 0, 0), NONE, params),
                pelmora.sarimax_batch_fit(series, (1, 0, 0), NONE),
                pelmora.sarimax_grid_search(series[0], [(1, 0, 0), (0, 0, 1)], [NONE, NONE]),
                pelmora.sarimax_batch_forecast(series, (1, 0, 0), NONE, [params] * 3, steps=2)]

    def in_child(work):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            signal.alarm(60)  # a child waiting on the parent's pool threads dies here
            os.write(write, json.dumps({"pid": os.getpid(), "result": work()}).encode())
            os._exit(0)
        os.close(write)
        data = b""
        while chunk := os.read(read, 1 << 16):
            data += chunk
        _, status = os.waitpid(pid, 0)
        return json.loads(data) if status == 0 else {"status": status}

    before = in_child(batch_calls)  # forked before this process used the pool
    first = batch_calls()
    after = in_child(batch_calls)
    again = batch_calls()
    json.dump({"parent": os.getpid(), "before": before, "first": first, "after": after,
               "again": again}, sys.stdout)
""")


def test_forked_children_and_the_pool():
    run = subprocess.run([sys.executable, "-c", FORK_SCRIPT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    first = json.loads(json.dumps(report["first"]))  # tuples as JSON lists, like the children's
    # A child forked before any pool use runs its batch calls normally.
    assert report["before"]["result"] == first
    # The parent is unaffected by its children.
    assert report["again"] == first
    # After the parent used the pool, every item of every batch call in a child is refused.
    child, parent = report["after"]["pid"], report["parent"]
    refusal = (f"invalid input: parallel API called in fork()ed child (pid {child}) but the oneTBB "
               f"thread pool belongs to parent pid {parent}; running would deadlock. Use the 'spawn' "
               "multiprocessing context, or fork before the first parallel call.")
    loglikes, fits, grid, forecasts = report["after"]["result"]
    assert loglikes == [{"error": refusal}] * 3
    assert fits == [{"error": refusal, "converged": False}] * 3
    assert grid == [{"order": [1, 0, 0], "seasonal_order": [0, 0, 0, 0], "error": refusal, "converged": False},
                    {"order": [0, 0, 1], "seasonal_order": [0, 0, 0, 0], "error": refusal, "converged": False}]
    assert forecasts == [{"error": refusal}] * 3
    assert list(grid[0]) == ["order", "seasonal_order", "error", "converged"]
