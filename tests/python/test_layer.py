"""The model layer (pelmora.Model and pelmora.Fit): the same numbers as the module functions it
wraps, array-likes and pandas objects in, indexes continued into the future, errors passed
through with hints, the convergence warning, the summary against statsmodels, and the plots."""
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import pelmora
from conftest import load_series

sm = pytest.importorskip("statsmodels.api")

AIRLINE = ((0, 1, 1), (0, 1, 1, 12))


@pytest.fixture(scope="module")
def log_air():
    y = np.log(load_series("air_passengers"))
    return pd.Series(y, index=pd.date_range("1949-01-01", periods=len(y), freq="MS"), name="log passengers")


@pytest.fixture(scope="module")
def air_fit(log_air):
    return pelmora.Model(log_air, *AIRLINE).fit()


def regression_data(n=120, seed=3):
    """A series driven by two regressors and AR(1) noise, dated monthly."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 2))
    noise = np.zeros(n)
    for t in range(1, n):
        noise[t] = 0.6 * noise[t - 1] + rng.standard_normal()
    index = pd.date_range("2001-01-31", periods=n, freq="ME")
    exog = pd.DataFrame(x, index=index, columns=["price", "promo"])
    y = pd.Series(2.0 + x @ np.array([1.5, -0.7]) + noise, index=index, name="sales")
    return y, exog


# ---------------------------------------------------------------------------------------------
# Same numbers as the module functions


@pytest.mark.parametrize("case", ["airline", "regression with a constant"])
def test_every_result_is_the_module_functions_result(case, log_air):
    if case == "airline":
        y, exog, order, seasonal, flags = log_air, None, *AIRLINE, {}
    else:
        y, exog = regression_data()
        order, seasonal, flags = (1, 0, 0), None, {"trend": "c"}
    model = pelmora.Model(y, order, seasonal, exog=exog, **flags)
    fit = model.fit()
    yv = np.asarray(y, dtype=np.float64)
    xv = None if exog is None else np.asarray(exog, dtype=np.float64)
    core_seasonal = seasonal or (0, 0, 0, 0)
    args = (yv, order, core_seasonal)
    kw = dict(exog=xv, **flags)

    raw = pelmora.sarimax_fit(*args, **kw)
    assert fit.raw == raw
    params = np.array(raw["params"])
    assert list(fit.params) == raw["params"]
    assert (fit.loglike, fit.aic, fit.bic, fit.n_iter, fit.converged) == (
        raw["loglike"], raw["aic"], raw["bic"], raw["n_iter"], raw["converged"])
    assert model.loglike(fit.params) == pelmora.sarimax_loglike(*args, params, **kw)

    future = None if xv is None else np.random.default_rng(9).standard_normal((12, 2))
    forecast = fit.forecast(12, exog=future, alpha=0.1)
    expected = pelmora.sarimax_forecast(*args, params, steps=12, alpha=0.1, future_exog=future, **kw)
    assert list(forecast["mean"]) == expected["mean"]
    assert list(forecast["lower"]) == expected["ci_lower"] and list(forecast["upper"]) == expected["ci_upper"]
    np.testing.assert_array_equal(forecast["std_err"], np.sqrt(expected["variance"]))

    residuals = fit.residuals()
    expected = pelmora.sarimax_residuals(*args, params, **kw)
    assert list(residuals["residual"]) == expected["residuals"]
    assert list(residuals["standardized"]) == expected["standardized_residuals"]
    assert list(residuals["variance"]) == expected["prediction_variances"]

    inference = fit.inference()
    expected = pelmora.sarimax_inference(*args, params, **kw)
    assert list(inference.table["std_err"]) == expected["std_err"]
    assert list(inference.table["p_value"]) == expected["p_value"]
    assert list(inference.table["ci_lower"]) == expected["ci_lower"]
    assert list(inference.cov_params.to_numpy().ravel()) == expected["cov_params"]
    assert (inference.status, inference.message) == (expected["status"], expected["message"])

    expected = pelmora.sarimax_diagnostics(*args, params, **kw)
    assert vars(fit.diagnostics()) == expected

    rolling = fit.rolling_forecast(60, step=5, horizon=3)
    expected = pelmora.sarimax_rolling_forecast(*args, params, start=60, step=5, horizon=3, **kw)
    assert list(rolling["mean"]) == [v for row in expected["mean"] for v in row]
    assert list(rolling["upper"]) == [v for row in expected["ci_upper"] for v in row]


def test_parameter_names_follow_the_flat_layout():
    y, exog = regression_data()
    model = pelmora.Model(y, (2, 1, 1), (1, 0, 2, 4), exog=exog, trend="ct")
    assert model.param_names == ["intercept", "drift", "price", "promo", "ar.L1", "ar.L2", "ma.L1", "ar.S.L4",
                                 "ma.S.L4", "ma.S.L8", "sigma2"]
    plain = pelmora.Model(list(y), (1, 0, 0), exog=exog.to_numpy(), concentrate_scale=True)
    assert plain.param_names == ["x1", "x2", "ar.L1"]
    assert pelmora.Model(y, (1, 0, 0), exog=exog["promo"]).param_names == ["promo", "ar.L1", "sigma2"]


def test_a_parameter_series_is_matched_by_name(log_air, air_fit):
    model = air_fit.model
    shuffled = air_fit.params.iloc[::-1]
    assert model.loglike(shuffled) == model.loglike(air_fit.params.to_numpy())


# ---------------------------------------------------------------------------------------------
# Accepted inputs


def test_every_kind_of_series_gives_the_same_numbers(log_air):
    values = log_air.to_numpy()
    params = np.array([-0.4, -0.55, 0.00135])
    reference = pelmora.sarimax_loglike(values, *AIRLINE, params)
    wide = np.zeros(2 * len(values))
    wide[::2] = values
    swapped = values.astype(">f8")
    kinds = {
        "list": values.tolist(),
        "tuple": tuple(values),
        "strided view": wide[::2],
        "reversed twice": values[::-1][::-1],
        "big-endian": swapped,
        "float32 widened": values.astype(np.float32),
        "column vector": values[:, None],
        "Series": log_air,
        "nullable Float64 Series": log_air.astype("Float64"),
        "one-column DataFrame": log_air.to_frame(),
        "object array": values.astype(object),
    }
    for name, y in kinds.items():
        model = pelmora.Model(y, *AIRLINE)
        expected = reference if name != "float32 widened" else pelmora.sarimax_loglike(
            values.astype(np.float32).astype(np.float64), *AIRLINE, params)
        assert model.loglike(params) == expected, name
    integers = np.round(np.exp(values)).astype(np.int32)
    assert pelmora.Model(integers, *AIRLINE).loglike(params) == pelmora.sarimax_loglike(
        integers.astype(np.float64), *AIRLINE, params)
    assert pelmora.Model(values.astype(bool), (1, 0, 0)).endog.dtype == np.float64


def test_the_model_keeps_its_own_copy():
    y = np.linspace(0.0, 1.0, 50) ** 2
    model = pelmora.Model(y, (1, 1, 0))
    before = model.loglike([0.3, 1.0])
    y[:] = 0.0
    assert model.loglike([0.3, 1.0]) == before
    assert not model.endog.flags.writeable


def test_every_kind_of_regressors_gives_the_same_numbers():
    y, exog = regression_data()
    x = exog.to_numpy()
    params = np.array([1.4, -0.6, 0.5, 1.0])
    reference = pelmora.sarimax_loglike(y.to_numpy(), (1, 0, 0), (0, 0, 0, 0), params, exog=x)
    fortran = np.asfortranarray(x)
    wide = np.zeros((len(x), 4))
    wide[:, ::2] = x
    for name, regressors in {"DataFrame": exog, "array": x, "Fortran order": fortran, "strided columns": wide[:, ::2],
                             "nested lists": x.tolist()}.items():
        assert pelmora.Model(y, (1, 0, 0), exog=regressors).loglike(params) == reference, name
    narrow = x.astype(np.float32)
    assert pelmora.Model(y, (1, 0, 0), exog=narrow).loglike(params) == pelmora.sarimax_loglike(
        y.to_numpy(), (1, 0, 0), (0, 0, 0, 0), params, exog=narrow.astype(np.float64))
    one = pelmora.sarimax_loglike(y.to_numpy(), (1, 0, 0), (0, 0, 0, 0), params[1:], exog=x[:, 1:])
    for name, regressor in {"Series": exog["promo"], "1-D array": x[:, 1], "list": list(x[:, 1])}.items():
        assert pelmora.Model(y, (1, 0, 0), exog=regressor).loglike(params[1:]) == one, name


@pytest.mark.parametrize("y, error, text", [
    (np.arange(10) + 0j, TypeError, "y must hold real numbers, not complex128"),
    (["a", "b", "c"], TypeError, "y must hold real numbers, not <U1"),
    (np.zeros((5, 2)), ValueError, "y must be one-dimensional, got an array of shape (5, 2)"),
    (pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), TypeError, "y must be one series, not a DataFrame of 2 columns"),
    (pd.Series(["x", "y"]), TypeError, "y must hold real numbers"),
    (pd.date_range("2000", periods=5), TypeError, "y must hold real numbers, not datetime64[ns]"),
])
def test_what_is_not_a_real_series_is_refused(y, error, text):
    with pytest.raises(error, match="^" + re.escape(text)):
        pelmora.Model(y, (1, 0, 0))


def test_misaligned_regressors_are_refused():
    y, exog = regression_data()
    with pytest.raises(ValueError, match="exog's index does not match the series' index"):
        pelmora.Model(y, (1, 0, 0), exog=exog.shift(1, freq="ME"))


# ---------------------------------------------------------------------------------------------
# Dates of the forecasts


def ar_series(index, seed=5):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(len(index))
    values = np.zeros(len(index))
    for t in range(1, len(index)):
        values[t] = 0.5 * values[t - 1] + e[t]
    return pd.Series(values, index=index)


STEPS = 7


@pytest.mark.parametrize("freq", ["MS", "ME", "QS-JAN", "QE-DEC", "QE-MAR", "W-SUN", "W-WED", "D", "B", "h", "YE"])
def test_forecasts_continue_a_date_index(freq):
    n = 40
    dates = pd.date_range("2003-01-01", periods=n + STEPS, freq=freq)
    y = ar_series(dates[:n])
    forecast = pelmora.Model(y, (1, 0, 0)).fit().forecast(STEPS)
    pd.testing.assert_index_equal(forecast.index, dates[n:], check_names=False)
    # The same dates when the index lost its freq attribute (as after reading a CSV).
    unlabelled = pd.Series(y.to_numpy(), index=pd.DatetimeIndex(list(dates[:n])))
    assert unlabelled.index.freq is None
    forecast = pelmora.Model(unlabelled, (1, 0, 0)).fit().forecast(STEPS)
    assert list(forecast.index) == list(dates[n:])


@pytest.mark.parametrize("freq", ["M", "Q", "W", "D"])
def test_forecasts_continue_a_period_index(freq):
    n = 30
    periods = pd.period_range("1999-01", periods=n + STEPS, freq=freq)
    forecast = pelmora.Model(ar_series(periods[:n]), (1, 0, 0)).fit().forecast(STEPS)
    pd.testing.assert_index_equal(forecast.index, periods[n:])


@pytest.mark.parametrize("index, expected", [
    (None, list(range(50, 50 + STEPS))),
    (pd.RangeIndex(10, 60), list(range(60, 60 + STEPS))),
    (pd.RangeIndex(1900, 2000, 2), list(range(2000, 2000 + 2 * STEPS, 2))),
    (pd.Index(np.arange(1950, 2000)), list(range(2000, 2000 + STEPS))),
    (pd.Index([f"s{i}" for i in range(50)]), list(range(50, 50 + STEPS))),
])
def test_other_indexes_continue_by_position_or_spacing(index, expected):
    y = ar_series(pd.RangeIndex(50))
    series = y.to_numpy() if index is None else pd.Series(y.to_numpy(), index=index)
    forecast = pelmora.Model(series, (1, 0, 0)).fit().forecast(STEPS)
    assert list(forecast.index) == expected


def test_irregular_dates_forecast_by_position_with_a_warning():
    dates = pd.DatetimeIndex(["2020-01-01", "2020-01-03", "2020-01-04", "2020-01-09"] +
                             list(pd.date_range("2020-02-01", periods=36, freq="D")))
    fit = pelmora.Model(ar_series(dates), (1, 0, 0)).fit()
    with pytest.warns(UserWarning, match="no regular frequency"):
        forecast = fit.forecast(3)
    assert list(forecast.index) == [40, 41, 42]


# ---------------------------------------------------------------------------------------------
# Residuals, rolling forecasts


@pytest.mark.parametrize("order, seasonal, flags, burn", [
    ((0, 1, 1), (0, 1, 1, 12), {}, 13),
    ((1, 1, 0), (0, 0, 0, 0), {}, 1),
    ((2, 0, 1), (0, 0, 0, 0), {"enforce_stationarity": False}, 2),
    ((1, 1, 1), (1, 0, 0, 12), {"enforce_stationarity": False}, 14),
    ((0, 1, 1), (0, 1, 1, 12), {"simple_differencing": True}, 0),
])
def test_residuals_mark_the_diffuse_burn_in(log_air, order, seasonal, flags, burn):
    fit = pelmora.Model(log_air, order, seasonal, **flags).fit(maxiter=50)
    residuals = fit.residuals()
    assert fit.model.burn == burn and residuals["burn_in"].sum() == burn
    assert residuals["burn_in"].iloc[:burn].all()
    # The burn is where the diffuse start (variance 1e6) still dominates the prediction variance.
    variance = residuals["variance"].to_numpy()
    after = variance[burn:]
    assert np.all(variance[:burn] > 1e4 * np.median(after)) and np.all(after < 1e3 * np.median(after))
    d = 0 if not flags.get("simple_differencing") else order[1] + seasonal[1] * seasonal[3]
    pd.testing.assert_index_equal(residuals.index, log_air.index[d:])


def test_rolling_forecast_rows_are_labelled_by_origin_and_target(log_air, air_fit):
    by_label = air_fit.rolling_forecast("1960-06-01", step=2, horizon=12)
    by_position = air_fit.rolling_forecast(137, step=2, horizon=12)
    pd.testing.assert_frame_equal(by_label, by_position)
    pd.testing.assert_frame_equal(air_fit.rolling_forecast(-7, step=2, horizon=12), by_position)
    pd.testing.assert_frame_equal(air_fit.rolling_forecast("1960-06", step=2, horizon=12), by_position)
    with pytest.raises(KeyError, match="does not name a single period"):
        air_fit.rolling_forecast("1960", horizon=2)
    with pytest.raises(KeyError, match="is not in the series' index"):
        air_fit.rolling_forecast("1970-01-01", horizon=2)
    origins = by_label.index.get_level_values("origin")
    targets = by_label.index.get_level_values("target")
    assert list(origins.unique()) == list(log_air.index[[136, 138, 140, 142]])
    first = by_label.loc[log_air.index[136]]
    assert list(first.index) == list(pd.date_range("1960-06-01", periods=12, freq="MS"))
    assert list(first["h"]) == list(range(1, 13))
    inside = targets <= log_air.index[-1]
    np.testing.assert_array_equal(by_label["actual"][inside], log_air.loc[targets[inside]].to_numpy())
    assert by_label["actual"][~inside].isna().all() and (~inside).sum() > 0
    # The first row of each origin is the one-step forecast from the data before it.
    one = pelmora.sarimax_forecast(log_air.to_numpy()[:137], *AIRLINE, air_fit.params.to_numpy(), steps=12)
    np.testing.assert_allclose(first["mean"], one["mean"], rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Errors, hints, warnings


def core_error(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def test_the_modules_errors_pass_through_unchanged(log_air):
    y = log_air.to_numpy()
    cases = [
        (lambda: pelmora.Model(log_air, (1, 0, 0), trend="x"),
         lambda: pelmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), np.zeros(2), trend="x")),
        (lambda: pelmora.Model(log_air, (1, 0), (0, 0, 0, 0)),
         lambda: pelmora.sarimax_loglike(y, (1, 0), (0, 0, 0, 0), np.zeros(2))),
        (lambda: pelmora.Model(log_air, (1, 0, 0), (1, 0, 0, 1)),
         lambda: pelmora.sarimax_loglike(y, (1, 0, 0), (1, 0, 0, 1), np.zeros(3))),
        (lambda: pelmora.Model(log_air, (10**9, 0, 0)),  # refused before any name is made
         lambda: pelmora.sarimax_loglike(y, (10**9, 0, 0), (0, 0, 0, 0), np.zeros(2))),
        (lambda: pelmora.Model(np.r_[y, np.nan], (1, 0, 0)),
         lambda: pelmora.sarimax_loglike(np.r_[y, np.nan], (1, 0, 0), (0, 0, 0, 0), np.zeros(2))),
        (lambda: pelmora.Model(log_air, (1, 0, 0), concentrate_scale=1),
         lambda: pelmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), np.zeros(2), concentrate_scale=1)),
        (lambda: pelmora.Model(log_air, (1, 0, 0)).fit(method="newton"),
         lambda: pelmora.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), method="newton")),
    ]
    for ours, theirs in cases:
        mine, expected = core_error(ours), core_error(theirs)
        assert type(mine) is type(expected) and str(mine) == str(expected)


def raised(call, error_type):
    """The error a call raises: its message (without notes) and its notes."""
    with pytest.raises(error_type) as info:
        call()
    return str(info.value), "\n".join(getattr(info.value, "__notes__", []))


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes")
def test_a_forgotten_regressor_gets_a_hint():
    y, exog = regression_data()
    fit = pelmora.Model(y, (1, 0, 0), exog=exog).fit()
    without = pelmora.Model(y, (1, 0, 0))
    message, note = raised(lambda: without.loglike(fit.params), ValueError)
    assert message == "parameter length mismatch: expected 2, got 4"
    assert "(ar.L1, sigma2)" in note and "was exog= (or trend=) left out" in note
    message, note = raised(lambda: fit.forecast(5), ValueError)
    assert message == "model has exogenous variables: future_exog is required for forecasting"
    assert "forecast(steps, exog=...)" in note and "(price, promo)" in note
    message, note = raised(lambda: fit.forecast(5, exog=exog.iloc[:3]), ValueError)
    assert message == "future_exog column 0 has 3 rows but 5 forecast steps requested"
    assert "one row per forecast step" in note
    message, note = raised(lambda: fit.forecast(2, exog=exog[["price"]].iloc[:2]), ValueError)
    assert message == "future_exog column count (1) must match exog column count (2)"
    assert "2 regressor(s) (price, promo), one column each" in note
    message, note = raised(lambda: pelmora.Model(y, (1, 0, 0), exog=exog.to_numpy()[1:]), ValueError)
    assert message == "exog has 119 rows but endog has 120 observations; they must match"
    assert "one row per observation" in note
    message, note = raised(lambda: pelmora.Model(y, (1, 0, 0), exog=exog).fit(start_params=[1.0, 0.5, 1.0]),
                           ValueError)
    assert message.endswith("length mismatch: expected 4, got 3") and "shorter vector" in note
    # No hint where no slip is likely.
    message, note = raised(lambda: pelmora.Model(y, (1, 0, 0), trend="q"), ValueError)
    assert message.startswith("invalid trend") or "trend" in message
    assert note == ""


def test_future_regressors_are_matched_by_column_name():
    y, exog = regression_data()
    fit = pelmora.Model(y, (1, 0, 0), exog=exog).fit()
    future = pd.DataFrame({"price": [0.1, 0.2, 0.3], "promo": [1.0, 0.0, 1.0]})
    pd.testing.assert_frame_equal(fit.forecast(3, exog=future[["promo", "price"]]), fit.forecast(3, exog=future))


def test_a_fit_that_did_not_converge_warns_and_says_so(log_air):
    model = pelmora.Model(log_air, (2, 1, 1), (0, 1, 1, 12))
    with pytest.warns(pelmora.ConvergenceWarning, match=r"stopped before converging \(lbfgsb, 2 iterations\)"):
        fit = model.fit(maxiter=2)
    assert not fit.converged and issubclass(pelmora.ConvergenceWarning, UserWarning)
    text = fit.summary()
    assert "NOT CONVERGED: the optimiser stopped after 2 iterations (lbfgsb)" in text
    assert "Converged:" in text and re.search(r"Converged:\s+NO", text)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pelmora.ConvergenceWarning)
        converged = model.fit()
    assert converged.converged and "NOT CONVERGED" not in converged.summary()


# ---------------------------------------------------------------------------------------------
# Summary


def test_summary_standard_errors_match_statsmodels_on_the_airline_model(log_air, air_fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = sm.tsa.SARIMAX(log_air.to_numpy(), order=AIRLINE[0], seasonal_order=AIRLINE[1])
        peer.ssm.tolerance = 0
        smoothed = peer.smooth(air_fit.params.to_numpy(), cov_type="approx",
                               cov_kwds=dict(approx_complex_step=True))
    text = air_fit.summary()
    rows = {}
    for line in text.splitlines():
        parts = line.split()
        if parts and parts[0] in air_fit.model.param_names and len(parts) == 7:
            rows[parts[0]] = [float(v) for v in parts[1:]]
    assert list(rows) == ["ma.L1", "ma.S.L12", "sigma2"]
    printed_se = np.array([rows[name][1] for name in rows])
    # Four significant digits printed (5e-4 relative at most), and the Hessians agree far closer.
    np.testing.assert_allclose(printed_se, smoothed.bse, rtol=1e-3)
    printed = np.array([rows[name] for name in rows])
    np.testing.assert_allclose(printed[:, 0], air_fit.params, rtol=1e-5)
    np.testing.assert_allclose(printed[:, 4], smoothed.conf_int()[:, 0], rtol=2e-3)
    np.testing.assert_allclose(printed[:, 5], smoothed.conf_int()[:, 1], rtol=2e-3)


def test_summary_reports_the_fit_and_the_residual_tests(air_fit):
    text = air_fit.summary()
    diag = air_fit.diagnostics()
    assert "SARIMA(0,1,1)(0,1,1,12)" in text and "log passengers" in text
    assert "1949-01-01 - 1960-12-01" in text
    assert f"{air_fit.loglike:.3f}" in text and f"{air_fit.aic:.3f}" in text and f"{air_fit.bic:.3f}" in text
    assert f"Ljung-Box (Q, {diag.ljung_box_df} df)" in text
    for value in (diag.ljung_box_stat, diag.ljung_box_pvalue, diag.jarque_bera_stat, diag.het_stat,
                  diag.het_pvalue):
        assert f"{value:.3f}" in text
    assert "[0.025" in air_fit.summary() and "[0.05" in air_fit.summary(alpha=0.1)
    assert "Warnings" not in text
    assert max(len(line) for line in text.splitlines()) <= 78


# ---------------------------------------------------------------------------------------------
# Plots


@pytest.fixture
def pyplot():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


def test_the_forecast_plot_joins_the_history_and_marks_the_origin(pyplot, log_air, air_fit):
    figure = air_fit.plot_forecast(24, inverse=np.exp, title="t", ylabel="passengers")
    ax = figure.axes[0]
    lines = {line.get_label(): line for line in ax.get_lines()}
    median = lines["forecast median"]
    x, y = median.get_xdata(), median.get_ydata()
    assert len(x) == 25
    assert x[0] == log_air.index[-1] and y[0] == pytest.approx(np.exp(log_air.iloc[-1]))
    np.testing.assert_allclose(y[1:], np.exp(air_fit.forecast(24)["mean"]))
    observed = lines["observed"]
    assert observed.get_xdata()[-1] == x[0]
    origin = [line for line in ax.get_lines() if line.get_linestyle() == "--"]
    assert len(origin) == 1 and origin[0].get_xdata()[0] == log_air.index[-1]
    assert any(t.get_text() == "forecast origin" for t in ax.texts)
    band = [c for c in ax.collections if c.get_label() == "95% interval"]
    assert len(band) == 1
    recent = air_fit.plot_forecast(6, history=36).axes[0]
    labels = [line.get_label() for line in recent.get_lines()]
    assert "forecast" in labels and "forecast median" not in labels
    assert len(recent.get_lines()[0].get_xdata()) == 36


def test_the_diagnostic_plot_has_four_panels_past_the_burn_in(pyplot, air_fit):
    figure = air_fit.plot_diagnostics()
    assert len(figure.axes) == 4
    residuals = air_fit.residuals()
    kept = residuals["standardized"][~residuals["burn_in"]]
    series_line = figure.axes[0].get_lines()[0]
    np.testing.assert_array_equal(series_line.get_ydata(), kept.to_numpy())
    qq = figure.axes[2].get_lines()[0]
    np.testing.assert_array_equal(qq.get_ydata(), np.sort(kept.to_numpy()))
    assert len(figure.axes[3].get_lines()[0].get_xdata()) == 24  # two seasons of lags


def test_plots_without_matplotlib_say_what_to_install(air_fit, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"pip install 'pelmora\[plot\]'"):
        air_fit.plot_diagnostics()


# ---------------------------------------------------------------------------------------------
# Package


def test_version_and_surface():
    from importlib.metadata import version

    assert pelmora.__version__ == pelmora.version() == version("pelmora")
    assert pelmora.__doc__ == "Python module definition."
    assert pelmora.sarimax_fit.__module__ == "pelmora"
    for name in ("Model", "Fit", "Inference", "Diagnostics", "ConvergenceWarning"):
        assert getattr(pelmora, name).__module__ == "pelmora._model"
    assert repr(pelmora.Model([1.0, 2.0, 1.5, 3.0, 2.5], (1, 0, 0))).startswith("pelmora.Model(y, ARIMA(1,0,0)")
