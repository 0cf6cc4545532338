"""Parameter inference and residual diagnostics: standard errors against statsmodels'
complex-step Hessian and outer product of scores, the three residual tests against statsmodels
and scipy, their degenerate cases, and the two calls' interface (validation order, messages,
result dicts, the released interpreter lock)."""
import inspect
import re
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import pelmora
from conftest import load_series

sm = pytest.importorskip("statsmodels.api")
stats = pytest.importorskip("scipy.stats")
from statsmodels.stats.diagnostic import acorr_ljungbox  # noqa: E402
from statsmodels.stats.stattools import jarque_bera  # noqa: E402

inference = pelmora.sarimax_inference
diagnostics = pelmora.sarimax_diagnostics

# Both Hessians are finite-difference approximations of the same log-likelihood; ours differences
# the analytic score with steps 1e-4 max(|x|, 1) in the unconstrained space. The worst case here
# is Lake Huron's constant, correlated at -0.99 with the AR coefficient: information entries that
# agree to 3e-8 give its standard error to 0.4%.
HESSIAN_REL = 0.02
# The outer product uses the same per-observation scores on both sides (analytic here,
# complex-step there); only rounding and the filters' convergence checks differ.
OPG_REL = 1e-6
DIAG_TOL = 1e-10


def raises_exact(exc_type, text):
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


def nile_step():
    """The Nile with the drop in flow after the Aswan dam (1899) as a regressor."""
    y = load_series("nile")
    return y, (np.arange(len(y)) >= 28).astype(float)[:, None]


def _cases():
    air = np.log(load_series("air_passengers"))
    nile, step = nile_step()
    return {
        "airline": (air, (0, 1, 1), (0, 1, 1, 12), {}),
        "level with a constant": (load_series("lake_huron"), (1, 0, 1), (0, 0, 0, 0), dict(trend="c")),
        "regressor": (nile, (1, 0, 1), (0, 0, 0, 0), dict(trend="c", exog=step)),
        "concentrated scale": (load_series("us_accidental_deaths"), (0, 1, 1), (0, 1, 1, 12),
                               dict(concentrate_scale=True)),
        "MA(2)": (load_series("luteinizing_hormone"), (0, 0, 2), (0, 0, 0, 0), dict(trend="c")),
        "seasonal quarterly": (np.log(load_series("uk_gas")), (0, 1, 2), (0, 1, 1, 4), {}),
        "simple differencing": (air, (0, 1, 1), (0, 1, 1, 12), dict(simple_differencing=True)),
    }


CASES = _cases()


def peer_model(y, order, seasonal, trend=None, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = sm.tsa.SARIMAX(y, order=order, seasonal_order=seasonal, trend=trend or "n", trend_offset=0, **kw)
    model.ssm.tolerance = 0  # no early freeze of the peer's filter
    return model


_MLE = {}


def mle(name):
    """Our fit, polished by the peer's BFGS to a point where the score vanishes: only there does
    the Hessian taken in the unconstrained space map exactly to the constrained one."""
    if name not in _MLE:
        y, order, seasonal, kw = CASES[name]
        fit = pelmora.sarimax_fit(y, order, seasonal, **kw)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            polished = peer_model(y, order, seasonal, **kw).fit(
                start_params=np.array(fit["params"]), method="bfgs", disp=0, maxiter=500, gtol=1e-9)
        _MLE[name] = np.asarray(polished.params, dtype=float)
    return _MLE[name]


def peer_bse(name, params, cov_type, **model_changes):
    y, order, seasonal, kw = CASES[name]
    model = peer_model(y, order, seasonal, **{**kw, **model_changes})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.smooth(params, cov_type=cov_type, cov_kwds=dict(approx_complex_step=True))
    return np.asarray(res.bse), np.asarray(res.cov_params())


def ours(name, params, method, **changes):
    y, order, seasonal, kw = CASES[name]
    return inference(y, order, seasonal, params, method=method, **{**kw, **changes})


# ---------------------------------------------------------------------------------------------
# Standard errors


@pytest.mark.parametrize("name", list(CASES))
def test_hessian_standard_errors_match_the_complex_step_hessian(name):
    params = mle(name)
    result = ours(name, params, "hessian")
    assert result["status"] == "ok" and result["message"] is None
    expected, _ = peer_bse(name, params, "approx")
    np.testing.assert_allclose(result["std_err"], expected, rtol=HESSIAN_REL)


@pytest.mark.parametrize("name", ["airline", "level with a constant", "regressor", "MA(2)", "seasonal quarterly",
                                  "simple differencing"])
def test_opg_matches_the_peer_where_the_definitions_coincide(name):
    # Stationary start (the burn is the differencing states), sigma2 estimated, and under simple
    # differencing the scores of the differenced series on both sides.
    params = mle(name)
    result = ours(name, params, "opg")
    expected, cov = peer_bse(name, params, "opg")
    np.testing.assert_allclose(result["std_err"], expected, rtol=OPG_REL)
    np.testing.assert_allclose(result["cov_params"], cov.ravel(), rtol=OPG_REL, atol=OPG_REL * np.abs(cov).max())


@pytest.mark.parametrize("order", [(1, 0, 1), (1, 1, 1)])
def test_opg_with_diffuse_states_is_rescaled_to_the_observations_past_the_differencing(order):
    # Without enforced stationarity every state starts diffuse, so N = n - k_states scores enter;
    # the peer sums them, while ours scales their mean to n - k_diff observations. The standard
    # errors differ by exactly sqrt(N / (n - k_diff)).
    y, _, _, kw = CASES["level with a constant"]
    n, k_diff, k_states = len(y), order[1], order[1] + max(order[0], order[2] + 1)
    params = np.array([0.0 if order[1] else 100.0, 0.6, 0.3, 0.5])
    result = inference(y, order, (0, 0, 0, 0), params, method="opg", trend="c", enforce_stationarity=False)
    model = peer_model(y, order, (0, 0, 0, 0), trend="c", enforce_stationarity=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = np.asarray(model.smooth(params, cov_type="opg").bse)
    N = n - k_states
    np.testing.assert_allclose(result["std_err"], expected * np.sqrt(N / (n - k_diff)), rtol=OPG_REL)


def test_concentrated_opg_holds_the_scale_at_its_estimate():
    # The peer differentiates each observation's concentrated log-likelihood, whose scale moves
    # with the parameters; ours scores each observation at the estimated scale held fixed: the
    # parameter block of the full model's outer product at (theta, sigma2_hat). (With diffuse
    # states the two models differ anyway: the 1e6 start variance is scaled by sigma2 in the
    # concentrated one only.)
    y = load_series("lake_huron")
    order, seasonal, params = (1, 0, 1), (0, 0, 0, 0), np.array([100.0, 0.8, 0.3])
    result = inference(y, order, seasonal, params, method="opg", trend="c", concentrate_scale=True)
    concentrated = peer_model(y, order, seasonal, trend="c", concentrate_scale=True)
    full = peer_model(y, order, seasonal, trend="c")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scale = concentrated.smooth(params).scale
        full_cov = np.asarray(full.smooth(np.r_[params, scale], cov_type="opg").cov_params())
        peer_se = np.asarray(concentrated.smooth(params, cov_type="opg").bse)
    block = np.linalg.inv(full_cov)[:3, :3]
    np.testing.assert_allclose(result["cov_params"], np.linalg.inv(block).ravel(), rtol=OPG_REL)
    assert np.max(np.abs(np.array(result["std_err"]) / peer_se - 1)) > 1e-3  # they do differ


def test_opg_under_simple_differencing_scores_the_differenced_series():
    y = np.log(load_series("air_passengers"))
    params = np.array([-0.4, -0.55, 0.0014])
    simple = inference(y, (0, 1, 1), (0, 1, 1, 12), params, method="opg", simple_differencing=True)
    dy = (y[13:] - y[12:-1]) - (y[1:-12] - y[:-13])
    direct = inference(dy, (0, 0, 1), (0, 0, 1, 12), params, method="opg")
    np.testing.assert_allclose(simple["cov_params"], direct["cov_params"], rtol=1e-12)
    hessian = inference(y, (0, 1, 1), (0, 1, 1, 12), params, simple_differencing=True)
    hessian_direct = inference(dy, (0, 0, 1), (0, 0, 1, 12), params)
    np.testing.assert_allclose(hessian["cov_params"], hessian_direct["cov_params"], rtol=1e-9)


def test_statistics_follow_from_the_standard_errors():
    name = "airline"
    params = mle(name)
    r = ours(name, params, "hessian")
    se = np.array(r["std_err"])
    crit = stats.norm.ppf(0.975)
    np.testing.assert_allclose(r["z_stat"], params / se, rtol=1e-15)
    np.testing.assert_allclose(r["p_value"], 2 * stats.norm.sf(np.abs(params / se)), rtol=1e-12)
    np.testing.assert_allclose(r["ci_lower"], params - crit * se, rtol=1e-14)
    np.testing.assert_allclose(r["ci_upper"], params + crit * se, rtol=1e-14)
    cov = np.array(r["cov_params"]).reshape(3, 3)
    np.testing.assert_allclose(np.sqrt(np.diag(cov)), se, rtol=1e-15)
    # The explicit inverse of a symmetric matrix is symmetric up to the rounding of its cofactors.
    np.testing.assert_allclose(cov, cov.T, rtol=1e-13)
    narrow = ours(name, params, "hessian", alpha=0.5)
    np.testing.assert_allclose(narrow["ci_upper"], params + stats.norm.ppf(0.75) * se, rtol=1e-14)


# ---------------------------------------------------------------------------------------------
# Residual diagnostics


def het_reference(x):
    """Variance of the last third over the first third, each about its own mean, F(h-1, h-1).
    (statsmodels' breakvar test uses raw squares and h degrees of freedom instead.)"""
    N = len(x)
    h = int(np.floor(N / 3 + 0.5))
    a, b = x[:h], x[-h:]
    H = np.var(b, ddof=1) / np.var(a, ddof=1)
    L = stats.f.cdf(H, h - 1, h - 1)
    return H, 2 * min(L, stats.f.sf(H, h - 1, h - 1))


def diag_cases():
    nile, step = nile_step()
    lh = load_series("luteinizing_hormone")
    air = np.log(load_series("air_passengers"))
    return [
        ("airline", air, (0, 1, 1), (0, 1, 1, 12), np.array([-0.40, -0.56, 0.00135]), {}),
        ("regressor", nile, (1, 0, 1), (0, 0, 0, 0), np.array([1100.0, -250.0, 0.3, -0.1, 15000.0]),
         dict(trend="c", exog=step)),
        ("concentrated", load_series("us_accidental_deaths"), (0, 1, 1), (0, 1, 1, 12), np.array([-0.43, -0.55]),
         dict(concentrate_scale=True)),
        # 30 observations: 6 lags, and 6 parameters, so no reduction of the degrees of freedom.
        ("as many parameters as lags", lh[:30], (2, 0, 2), (0, 0, 0, 0),
         np.array([0.5, 0.5, 0.1, 0.2, 0.1, 0.2]), dict(trend="c")),
    ]


@pytest.mark.parametrize("case", diag_cases(), ids=lambda c: c[0])
def test_diagnostics_match_statsmodels_and_scipy(case):
    _, y, order, seasonal, params, kw = case
    x = np.array(pelmora.sarimax_residuals(y, order, seasonal, params, **kw)["standardized_residuals"])
    r = diagnostics(y, order, seasonal, params, **kw)
    N, k = len(x), len(params)
    m = min(max(N // 5, 1), 10)
    df = m - k if k < m else m
    lb = acorr_ljungbox(x, lags=[m], model_df=k if k < m else 0)
    q = float(lb["lb_stat"].iloc[0])
    assert r["ljung_box_df"] == df
    assert r["ljung_box_stat"] == pytest.approx(q, rel=DIAG_TOL)
    assert r["ljung_box_pvalue"] == pytest.approx(stats.chi2.sf(q, df), rel=DIAG_TOL, abs=DIAG_TOL)
    if k < m:
        assert r["ljung_box_pvalue"] == pytest.approx(float(lb["lb_pvalue"].iloc[0]), rel=DIAG_TOL, abs=DIAG_TOL)
    jb, jb_p, _, _ = jarque_bera(x)
    assert r["jarque_bera_stat"] == pytest.approx(jb, rel=DIAG_TOL)
    assert r["jarque_bera_pvalue"] == pytest.approx(jb_p, rel=DIAG_TOL, abs=DIAG_TOL)
    H, p = het_reference(x)
    assert r["het_stat"] == pytest.approx(H, rel=DIAG_TOL)
    assert r["het_pvalue"] == pytest.approx(p, rel=DIAG_TOL, abs=DIAG_TOL)


WHITE = ((0, 0, 0), (0, 0, 0, 0))


def white_noise_diagnostics(x, n_exog=0):
    """White noise with unit variance: the standardized residuals are x itself (less the zero
    regression terms)."""
    x = np.asarray(x, dtype=float)
    exog = np.ones((len(x), n_exog)) if n_exog else None
    params = np.r_[np.zeros(n_exog), 1.0]
    return diagnostics(x, *WHITE, params, exog=exog)


def test_constant_residuals_give_the_fixed_values():
    r = white_noise_diagnostics(np.full(12, 0.3))
    assert r == {"ljung_box_stat": 0.0, "ljung_box_pvalue": 1.0, "ljung_box_df": 2,
                 "jarque_bera_stat": 0.0, "jarque_bera_pvalue": 1.0,
                 "het_stat": float("inf"), "het_pvalue": 0.0}


def test_short_samples():
    x5 = np.array([1.0, 2.0, 100.0, 0.0, 4.0])
    r = white_noise_diagnostics(x5)
    # h = round(5/3) = 2: entries 0-1 against 3-4 with F(1, 1).
    assert r["het_stat"] == pytest.approx(8.0 / 0.5, rel=1e-15)
    assert r["het_pvalue"] == pytest.approx(2 * stats.f.sf(16.0, 1, 1), rel=1e-12)
    r4 = white_noise_diagnostics([1.0, -2.0, 7.0, 0.5])
    assert (r4["het_stat"], r4["het_pvalue"]) == (1.0, 1.0)
    r2 = white_noise_diagnostics([-30.0, 1e6])
    assert (r2["jarque_bera_stat"], r2["jarque_bera_pvalue"]) == (0.0, 1.0)
    equal = white_noise_diagnostics([0.0, 1.0, 9.0, -9.0, 5.0, 6.0])
    assert equal["het_stat"] == 1.0 and equal["het_pvalue"] == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("n_exog, df", [(1, 2), (2, 1), (3, 4), (4, 4)])
def test_ljung_box_degrees_of_freedom_count_every_parameter(n_exog, df):
    # N = 20: 4 lags; the parameters are the regressors and sigma2.
    x = np.random.default_rng(3).standard_normal(20)
    r = white_noise_diagnostics(x, n_exog)
    assert type(r["ljung_box_df"]) is int and r["ljung_box_df"] == df
    x50 = np.random.default_rng(4).standard_normal(50)
    assert white_noise_diagnostics(x50)["ljung_box_df"] == 9  # 10 lags less sigma2


# ---------------------------------------------------------------------------------------------
# The calls' interface


@pytest.fixture
def ma1():
    y = np.log(load_series("air_passengers"))[:60]
    return dict(y=y, order=(0, 1, 1), seasonal=(0, 0, 0, 0), params=np.array([-0.3, 0.01]))


def test_signatures_and_docstrings():
    assert str(inspect.signature(inference)) == (
        "(y, order, seasonal, params, method='hessian', alpha=0.05, exog=None, concentrate_scale=False, "
        "enforce_stationarity=True, enforce_invertibility=True, trend=None, simple_differencing=False)")
    assert inference.__doc__.endswith(
        "Compute inference statistics (standard errors, z, p-values, CI) for fitted parameters.\n\n"
        "Returns a dict with: method, std_err, z_stat, p_value, ci_lower, ci_upper,\n"
        "cov_params, n_params, status, message.")
    assert str(inspect.signature(diagnostics)) == (
        "(y, order, seasonal, params, exog=None, concentrate_scale=False, trend=None, simple_differencing=False, "
        "enforce_stationarity=True, enforce_invertibility=True)")
    assert diagnostics.__doc__.endswith(
        "Compute residual diagnostic tests (Ljung-Box, Jarque-Bera, heteroskedasticity).\n\n"
        "Returns a dict with: ljung_box_stat, ljung_box_pvalue, ljung_box_df,\n"
        "jarque_bera_stat, jarque_bera_pvalue, het_stat, het_pvalue.")
    names = [n for n in dir(pelmora) if n.startswith("sarimax_")]
    assert "sarimax_inference" in names and "sarimax_diagnostics" in names


def test_result_dicts(ma1):
    r = inference(**ma1)
    assert list(r) == ["method", "std_err", "z_stat", "p_value", "ci_lower", "ci_upper", "cov_params",
                       "n_params", "status", "message"]
    assert r["method"] == "hessian" and r["n_params"] == 2 and type(r["n_params"]) is int
    assert len(r["cov_params"]) == 4 and all(type(v) is float for v in r["cov_params"])
    assert r["status"] == "ok" and r["message"] is None
    assert inference(**ma1, method="opg")["method"] == "opg"
    d = diagnostics(**ma1)
    assert list(d) == ["ljung_box_stat", "ljung_box_pvalue", "ljung_box_df", "jarque_bera_stat",
                       "jarque_bera_pvalue", "het_stat", "het_pvalue"]
    assert type(d["ljung_box_df"]) is int
    # Positional and keyword binding agree.
    assert inference(ma1["y"], (0, 1, 1), (0, 0, 0, 0), ma1["params"], "opg", 0.1) == inference(
        **ma1, method="opg", alpha=0.1)


def test_a_model_without_parameters_returns_at_once_whatever_the_method():
    y = np.random.default_rng(1).standard_normal(10)
    for method in ("hessian", "opg", "HESSIAN", "anything"):
        r = inference(y, *WHITE, np.array([]), method=method, concentrate_scale=True)
        assert r == {"method": method, "std_err": [], "z_stat": [], "p_value": [], "ci_lower": [], "ci_upper": [],
                     "cov_params": [], "n_params": 0, "status": "ok", "message": None}


def test_singular_information_reports_the_count(ma1):
    # A regressor that is zero everywhere carries no information: its row and column vanish, the
    # pseudo-inverse gives it variance 0, and the other two standard errors stay finite.
    y = ma1["y"]
    exog = np.zeros((len(y), 1))
    for method in ("hessian", "opg"):
        r = inference(y, (0, 1, 1), (0, 0, 0, 0), np.array([0.5, -0.3, 0.01]), method=method, exog=exog)
        assert r["status"] == "partial", method
        assert r["message"] == "1 of 3 parameters have non-finite SE (singular information matrix)"
        assert np.isnan(r["std_err"][0]) and np.isnan(r["z_stat"][0]) and np.isnan(r["ci_lower"][0])
        assert np.all(np.isfinite(r["std_err"][1:]))


def test_collinear_regressors_report_a_near_singular_matrix(ma1):
    # Two identical regressors: the information is exactly singular (to the last bit in the outer
    # product, whose columns are equal), and its pseudo-inverse still has a positive diagonal.
    y = ma1["y"]
    x = np.random.default_rng(2).standard_normal(len(y))
    exog = np.column_stack([x, x])
    r = inference(y, (0, 1, 1), (0, 0, 0, 0), np.array([0.1, 0.1, -0.3, 0.01]),
                  method="opg", exog=exog)
    assert r["status"] == "partial"
    assert r["message"] == ("information matrix is near-singular; standard errors may be unreliable. "
                            "Consider inference='opg'.")
    assert np.all(np.isfinite(r["std_err"]))
    assert r["std_err"][0] == pytest.approx(r["std_err"][1], rel=1e-12)


def _validation_cases(ma1):
    y = ma1["y"]
    strided = np.repeat(y, 2)[::2]
    nan_y = y.copy()
    nan_y[3] = np.nan
    bad_exog = np.zeros((len(y), 2))
    bad_exog[3, 1] = np.inf
    short = np.array([-0.3])
    not_contiguous = "The given array is not contiguous or is misaligned."
    length = "parameter length mismatch: expected 2, got 1"
    return [
        # (changes, exception, message or None for a binding-layer message, inference only)
        (dict(method=None), TypeError, None, True),
        (dict(method=1), TypeError, None, True),
        (dict(alpha="x"), TypeError, None, True),
        (dict(alpha=1.5, y=strided), ValueError, "alpha must be in (0, 1), got 1.5", True),
        (dict(alpha=float("nan")), ValueError, "alpha must be in (0, 1), got NaN", True),
        (dict(alpha=0.0), ValueError, "alpha must be in (0, 1), got 0", True),
        (dict(y=strided, params=short), TypeError, not_contiguous, False),
        (dict(params=np.repeat(ma1["params"], 2)[::2], y=nan_y), TypeError, not_contiguous, False),
        (dict(y=nan_y, trend="bad"), ValueError, "input time series contains NaN or Inf values", False),
        (dict(exog=bad_exog[:-1]), ValueError, "exog contains NaN or Inf at column 1, row 3", False),
        (dict(exog=np.zeros((len(y) - 1, 1))), ValueError,
         f"exog has {len(y) - 1} rows but endog has {len(y)} observations; they must match", False),
        (dict(order=(21, 0, 0)), ValueError, None, False),
        (dict(trend="C"), ValueError, "unknown trend 'C', expected one of: 'n', 'c', 't', 'ct'", False),
        # The length is refused before the job, so before the method text is read.
        (dict(params=short, method="bogus"), ValueError, length, True),
        (dict(params=short), ValueError, length, False),
        (dict(method="Hessian"), ValueError,
         "invalid input: unknown inference method 'Hessian', expected 'hessian' or 'opg'", True),
        (dict(method="hessian "), ValueError,
         "invalid input: unknown inference method 'hessian ', expected 'hessian' or 'opg'", True),
        (dict(y=y[:1]), ValueError, None, False),
    ]


def test_validation_order_and_messages(ma1):
    for changes, exc, message, inference_only in _validation_cases(ma1):
        calls = [inference] if inference_only else [inference, diagnostics]
        for call in calls:
            with pytest.raises(exc) as info:
                call(**{**ma1, **changes})
            assert type(info.value) is exc, (call.__name__, changes)
            if message is not None:
                assert str(info.value) == message, (call.__name__, changes)


def test_order_limit_message_is_the_model_one(ma1):
    with pytest.raises(ValueError) as ours_error:
        inference(**{**ma1, "order": (21, 0, 0)})
    with pytest.raises(ValueError) as reference:
        pelmora.sarimax_loglike(ma1["y"], (21, 0, 0), (0, 0, 0, 0), ma1["params"])
    assert str(ours_error.value) == str(reference.value)


def test_too_short_a_series_is_the_score_error_for_opg():
    y = np.array([1.0, 2.0])
    with raises_exact(ValueError, "data error: Not enough observations: n=2 <= burn=13"):
        inference(y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.3, -0.5, 1.0]), method="opg")


def test_both_calls_release_the_interpreter_lock():
    rng = np.random.default_rng(5)
    y = rng.standard_normal(3000).cumsum()
    # About half a second each: ten score passes over 202 states for the inference, and for the
    # diagnostics one filter pass over 603 states, all diffuse.
    jobs = ((inference, (y[:2000], (1, 1, 1), (1, 0, 1, 100), np.array([0.2, 0.1, 0.3, 0.2, 1.0])), {}),
            (diagnostics, (y, (2, 0, 2), (1, 1, 1, 300), np.array([0.2, 0.1, 0.1, 0.05, 0.3, 0.2, 1.0])),
             dict(enforce_stationarity=False)))
    for call, args, kwargs in jobs:
        start = time.perf_counter()
        reference = call(*args, **kwargs)
        elapsed = time.perf_counter() - start
        ticks = [0]
        seen = {}
        started, finished = threading.Event(), threading.Event()

        def worker():
            started.set()
            before = ticks[0]
            seen["value"] = call(*args, **kwargs)
            seen["progress"] = ticks[0] - before
            finished.set()

        # A switch interval longer than the call: a thread holding the lock throughout would
        # never be made to hand it over, and the loop below could not tick meanwhile.
        old = sys.getswitchinterval()
        sys.setswitchinterval(max(0.2, 2 * elapsed))
        try:
            thread = threading.Thread(target=worker)
            thread.start()
            assert started.wait(10)
            while not finished.is_set():
                ticks[0] += 1
            thread.join(10)
        finally:
            sys.setswitchinterval(old)
        assert repr(seen["value"]) == repr(reference)  # NaN entries compare by their text
        assert seen["progress"] > 1000, (call.__name__, elapsed)


def test_random_junk_never_escapes_the_documented_classes():
    from test_interface import _junk_array, _junk_choice, _junk_tuple

    rng = np.random.default_rng(2024)
    allowed = (TypeError, ValueError, OverflowError)
    seen = {"value": 0}
    for case in range(300):
        junk = rng.random() ** 3
        y = _junk_array(rng, junk / 3, max_len=30)
        order = _junk_tuple(rng, junk, (2, 1, 2))
        seasonal = _junk_tuple(rng, junk, (1, 1, 1, 0))
        if isinstance(seasonal, tuple) and len(seasonal) == 4 and rng.random() > junk:
            seasonal = seasonal[:3] + (_junk_choice(rng, [0, 2, 4]),)
        params = _junk_array(rng, junk / 2, max_len=6)
        if rng.random() > junk and isinstance(order, tuple) and isinstance(seasonal, tuple):
            try:
                k = int(order[0]) + int(order[2]) + int(seasonal[0]) + int(seasonal[2])
            except (TypeError, ValueError, IndexError):
                k = -1
            if 0 <= k < 8:
                params = np.r_[rng.uniform(-0.4, 0.4, k), 1.0]
        try:
            if case % 2:
                result = inference(y, order, seasonal, params,
                                   method=_junk_choice(rng, ["hessian", "opg", "OPG", "", None, 3]),
                                   alpha=_junk_choice(rng, [0.05, 0.5, 0.0, np.nan, "x"]))
            else:
                result = diagnostics(y, order, seasonal, params)
        except BaseException as error:  # noqa: BLE001 - the internal fault derives from BaseException
            assert type(error) in allowed, f"case {case}: {type(error).__name__}: {error}"
            seen[type(error)] = seen.get(type(error), 0) + 1
        else:
            assert type(result) is dict
            seen["value"] += 1
    assert seen["value"] >= 20 and seen.get(TypeError, 0) >= 10 and seen.get(ValueError, 0) >= 10, seen


@pytest.mark.parametrize("scale", [1e-100, 1e100])
def test_diagnostics_do_not_depend_on_the_scale_of_the_data(scale):
    # The statistics are ratios of moments; at extreme scales the fourth powers would overflow
    # (or vanish). A stationary start has no diffuse states, so the residuals scale exactly.
    y = np.random.default_rng(8).standard_normal(80)
    base = pelmora.sarimax_diagnostics(y, (1, 0, 0), (0, 0, 0, 0), np.array([0.3, 1.0]))
    far = pelmora.sarimax_diagnostics(y * scale, (1, 0, 0), (0, 0, 0, 0), np.array([0.3, scale**2]))
    for key in base:
        assert far[key] == pytest.approx(base[key], rel=1e-9), key
