"""Generated calls of every public function, valid and invalid alike (fixed seed): the only
exceptions are TypeError, ValueError, OverflowError and the documented RuntimeError of a failed
optimisation, and every result that comes back is complete and finite."""
import math
import os
import warnings

import numpy as np
import pytest

import pelmora

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

# The sanitizer job runs a quarter of the examples (PELMORA_EXAMPLE_SHARE=0.25), at several times
# the cost per call.
SHARE = float(os.environ.get("PELMORA_EXAMPLE_SHARE", "1"))


def examples(n):
    return max(1, int(n * SHARE))


SETTINGS = settings(max_examples=examples(600), derandomize=True, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))
ALLOWED = (TypeError, ValueError, OverflowError)
# RuntimeError is documented for the kinds CholeskyFailed and OptimizationFailed only.
RUNTIME_PREFIXES = ("optimization failed: ", "Cholesky decomposition failed")
METHODS = ["lbfgsb", "lbfgsb-multi", "lbfgsb-adaptive", "lbfgsb-hybrid", "lbfgsb-strict", "lbfgsb_single", "lbfgs",
           "bfgs", "trust-region", "profile-trust-region", "nelder-mead", "nm"]

SPECIAL = [0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e300, -1e300, 1e154, math.nan, math.inf, -math.inf]
SCALES = [1.0, 1.0, 1.0, 1e-8, 1e8, 1e-150, 1e150]


# Hypothesis draws the seed (derandomized: the same seeds on every run); the seed draws one call,
# mostly valid, with each kind of bad input at a known rate, so that most calls get past the
# argument checks into the numerical core.
@st.composite
def call(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**63 - 1)))
    n = int(rng.integers(0, 50))
    e = rng.standard_normal(n)
    y = (np.cumsum(e) if rng.random() < 0.5 else e) * SCALES[rng.integers(len(SCALES))]
    if n and rng.random() < 0.1:
        y[rng.integers(n)] = SPECIAL[rng.integers(len(SPECIAL))]
    order = tuple(int(v) for v in rng.integers(0, 3, 3))
    s = int(rng.choice([0, 4, 12, 1, 2], p=[0.5, 0.2, 0.2, 0.05, 0.05]))
    seasonal = (0, 0, 0, s)
    if s:
        seasonal = (int(rng.integers(0, 2)), int(rng.integers(0, 2)), int(rng.integers(0, 2)), s)
    if rng.random() < 0.03:
        seasonal = (1, 2, 0, 4)  # D = 2 is refused
    trend = [None, "n", "c", "t", "ct", "tc"][rng.integers(6)] if rng.random() < 0.97 else "x"
    flags = dict(concentrate_scale=bool(rng.random() < 0.3), enforce_stationarity=bool(rng.random() < 0.8),
                 enforce_invertibility=bool(rng.random() < 0.8), simple_differencing=bool(rng.random() < 0.2))
    n_exog = int(rng.choice([0, 1, 2], p=[0.7, 0.2, 0.1]))
    exog = None
    if n_exog:
        rows = n if rng.random() < 0.95 else int(rng.integers(0, 50))
        exog = rng.standard_normal((rows, n_exog))
    k = k_params(order, seasonal, trend, flags, n_exog)
    length = k if rng.random() < 0.93 else int(rng.integers(0, k + 3))
    params = rng.uniform(-0.9, 0.9, length)
    kt = k_params((0, 0, 0), (0, 0, 0, 0), trend, dict(concentrate_scale=True), n_exog)
    params[:min(kt, length)] *= SCALES[rng.integers(len(SCALES))]
    if length == k and not flags["concentrate_scale"] and k > 0:
        params[-1] = abs(rng.standard_normal()) * SCALES[rng.integers(len(SCALES))] ** 2
        if rng.random() < 0.05:
            params[-1] = -params[-1]
    if length and rng.random() < 0.1:
        params[rng.integers(length)] = SPECIAL[rng.integers(len(SPECIAL))]
    if rng.random() < 0.02:
        params = list(params)  # a list is not an array: TypeError
    return y, order, seasonal, trend, flags, exog, params, n_exog, rng


def k_params(order, seasonal, trend, flags, n_exog):
    kt = {None: 0, "n": 0, "c": 1, "t": 1, "ct": 2, "tc": 2}.get(trend, 0)
    return kt + n_exog + order[0] + order[2] + seasonal[0] + seasonal[2] + (0 if flags["concentrate_scale"] else 1)


def check_raised(error):
    if isinstance(error, RuntimeError):
        assert str(error).startswith(RUNTIME_PREFIXES), repr(error)
    else:
        assert isinstance(error, ALLOWED), repr(error)


def finite(values):
    return all(math.isfinite(v) for v in values)


def run(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the classes are the point of the test
        check_raised(error)
        return None


@SETTINGS
@given(call())
def test_loglike(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    r = run(pelmora.sarimax_loglike, y, order, seasonal, params, exog=exog, trend=trend, **flags)
    assert r is None or (type(r) is float and math.isfinite(r))


@SETTINGS
@given(call())
def test_forecast(c):
    y, order, seasonal, trend, flags, exog, params, n_exog, rng = c
    steps = int(rng.integers(0, 30))
    alpha = [0.05, 0.05, 0.05, 0.5, 1e-17, 0.999, 0.0, 1.0, math.nan][rng.integers(9)]
    future = np.ones((steps, n_exog)) if exog is not None else None
    r = run(pelmora.sarimax_forecast, y, order, seasonal, params, steps=steps, alpha=alpha, exog=exog,
            future_exog=future, trend=trend, **flags)
    if r is not None:
        assert sorted(r) == ["ci_lower", "ci_upper", "mean", "variance"]
        assert all(len(r[key]) == steps and finite(r[key]) for key in r)
        assert all(v >= 0 for v in r["variance"])
        assert all(lo <= m <= hi for lo, m, hi in zip(r["ci_lower"], r["mean"], r["ci_upper"]))


@SETTINGS
@given(call())
def test_residuals(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    r = run(pelmora.sarimax_residuals, y, order, seasonal, params, exog=exog, trend=trend, **flags)
    if r is not None:
        assert len(r["residuals"]) == len(r["standardized_residuals"]) == len(r["prediction_variances"]) <= len(y)
        assert all(finite(r[key]) for key in r)


@SETTINGS
@given(call())
def test_rolling_forecast(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    start, step, horizon = int(rng.integers(0, 50)), int(rng.integers(0, 5)), int(rng.integers(0, 6))
    r = run(pelmora.sarimax_rolling_forecast, y, order, seasonal, params, start, step=step, horizon=horizon,
            exog=exog, trend=trend, **flags)
    if r is not None:
        assert len(r["origins"]) == len(r["mean"]) == len(r["variance"]) == len(r["ci_lower"]) == len(r["ci_upper"])
        for key in ("mean", "variance", "ci_lower", "ci_upper"):
            assert all(len(row) == horizon and finite(row) for row in r[key])


@settings(SETTINGS, max_examples=examples(400))
@given(call())
def test_fit(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    method = (METHODS + [None, None, None, "NM"])[rng.integers(len(METHODS) + 4)]
    maxiter = [None, 0, 1, 5, 20, 50][rng.integers(6)]
    start = params if rng.random() < 0.3 else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # near-cancellation warnings of the fit
        r = run(pelmora.sarimax_fit, y, order, seasonal, start_params=start, exog=exog, method=method,
                maxiter=maxiter, trend=trend, **flags)
    if r is not None:
        assert finite(r["params"]) and len(r["params"]) == k_params(order, seasonal, trend, flags,
                                                                      0 if exog is None else exog.shape[1])
        assert finite([r["loglike"], r["scale"], r["aic"], r["bic"]])
        assert r["scale"] > 0 or (r["scale"] == 0 and flags["concentrate_scale"])


@settings(SETTINGS, max_examples=examples(300))
@given(call())
def test_inference(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    method = ["hessian", "opg", "hessian", "HESSIAN"][rng.integers(4)]
    alpha = [0.05, 0.05, 1e-17, 0.0, math.nan][rng.integers(5)]
    r = run(pelmora.sarimax_inference, y, order, seasonal, params, method=method, alpha=alpha, exog=exog,
            trend=trend, **flags)
    if r is not None:
        assert r["status"] in ("ok", "partial", "failed")
        n = r["n_params"]
        assert len(r["std_err"]) == n and len(r["cov_params"]) == n * n
        # Only an "ok" result promises finite numbers; the others say why they hold NaN.
        assert (r["message"] is None) == (r["status"] == "ok")
        if r["status"] == "ok":
            assert all(finite(r[key]) for key in ("std_err", "z_stat", "ci_lower", "ci_upper", "cov_params"))


@SETTINGS
@given(call())
def test_diagnostics(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    r = run(pelmora.sarimax_diagnostics, y, order, seasonal, params, exog=exog, trend=trend, **flags)
    if r is not None:
        assert finite([r["ljung_box_stat"], r["ljung_box_pvalue"], r["jarque_bera_stat"], r["jarque_bera_pvalue"],
                       r["het_pvalue"]])
        assert all(0.0 <= r[key] <= 1.0 for key in ("ljung_box_pvalue", "jarque_bera_pvalue", "het_pvalue"))
        # A degenerate first third gives H = inf by definition.
        assert r["het_stat"] >= 0 and not math.isnan(r["het_stat"])


# Batch calls: three related series per call (the drawn one, its first half, a shifted copy);
# each item must be what the single call gives for it, its error text included.
def batch_of(c):
    y, order, seasonal, trend, flags, exog, params, n_exog, rng = c
    half = len(y) // 2
    series = [y, y[:half], 1.5 * y + 0.25]
    exogs = None if exog is None else [exog, exog[:half], exog]
    return series, exogs


def single(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as error:  # noqa: BLE001
        check_raised(error)
        return {"error": str(error)}


def same_error(item, alone):
    assert ("error" in item) == ("error" in alone), (item, alone)
    if "error" in item:
        assert item["error"] == alone["error"]
        return True
    return False


@settings(SETTINGS, max_examples=examples(300))
@given(call())
def test_batch_loglike(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    series, exogs = batch_of(c)
    r = run(pelmora.sarimax_batch_loglike, series, order, seasonal, params, exog_list=exogs, trend=trend, **flags)
    if r is None:
        return
    assert len(r) == len(series)
    for i, item in enumerate(r):
        alone = single(pelmora.sarimax_loglike, series[i], order, seasonal, params,
                       exog=None if exogs is None else exogs[i], trend=trend, **flags)
        if not same_error(item, alone if isinstance(alone, dict) else {"loglike": alone}):
            # Series of one length may share one covariance recursion: equal to rounding.
            assert math.isfinite(item["loglike"])
            assert math.isclose(item["loglike"], alone, rel_tol=1e-9, abs_tol=1e-9)


@settings(SETTINGS, max_examples=examples(100))
@given(call())
def test_batch_fit(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    series, exogs = batch_of(c)
    method = (METHODS + [None, None, None])[rng.integers(len(METHODS) + 3)]
    maxiter = [None, 0, 5, 50][rng.integers(4)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = run(pelmora.sarimax_batch_fit, series, order, seasonal, method=method, maxiter=maxiter,
                exog_list=exogs, trend=trend, **flags)
        if r is None:
            return
        assert len(r) == len(series)
        for i, item in enumerate(r):
            alone = single(pelmora.sarimax_fit, series[i], order, seasonal, method=method, maxiter=maxiter,
                           exog=None if exogs is None else exogs[i], trend=trend, **flags)
            if not same_error(item, alone):
                assert item == alone  # bit for bit
                assert finite(item["params"]) and finite([item["loglike"], item["aic"], item["bic"]])
            else:
                assert item["converged"] is False


@settings(SETTINGS, max_examples=examples(100))
@given(call())
def test_grid_search(c):
    y, order, seasonal, trend, flags, exog, params, _, rng = c
    orders = [order, (1, 0, 0), (0, 1, 1)]
    seasonals = [seasonal, (0, 0, 0, 0), seasonal]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = run(pelmora.sarimax_grid_search, y, orders, seasonals, maxiter=30, exog=exog, trend=trend, **flags)
        if r is None:
            return
        assert len(r) == len(orders)
        for o, s, item in zip(orders, seasonals, r):
            alone = single(pelmora.sarimax_fit, y, o, s, maxiter=30, exog=exog, trend=trend, **flags)
            if not same_error(item, alone):
                assert {k: v for k, v in item.items() if k not in ("order", "seasonal_order")} == alone
                assert tuple(item["order"]) == o and tuple(item["seasonal_order"]) == s


@settings(SETTINGS, max_examples=examples(300))
@given(call())
def test_batch_forecast(c):
    y, order, seasonal, trend, flags, exog, params, n_exog, rng = c
    series, exogs = batch_of(c)
    steps = int(rng.integers(0, 20))
    alpha = [0.05, 0.05, 1e-17, 0.999, 0.0, math.nan][rng.integers(6)]
    futures = None if exogs is None else [np.ones((steps, n_exog))] * len(series)
    r = run(pelmora.sarimax_batch_forecast, series, order, seasonal, [params] * len(series), steps=steps,
            alpha=alpha, exog_list=exogs, exog_forecast_list=futures, trend=trend, **flags)
    if r is None:
        return
    assert len(r) == len(series)
    for i, item in enumerate(r):
        alone = single(pelmora.sarimax_forecast, series[i], order, seasonal, params, steps=steps, alpha=alpha,
                       exog=None if exogs is None else exogs[i], future_exog=None if futures is None else futures[i],
                       trend=trend, **flags)
        if not same_error(item, alone):
            assert item == alone  # bit for bit
            assert all(len(item[key]) == steps and finite(item[key]) for key in item)


def test_version_takes_nothing():
    assert pelmora.version() == "0.3.0"
    for args in [(1,), (None,)]:
        with pytest.raises(TypeError):
            pelmora.version(*args)
