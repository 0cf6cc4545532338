"""Parameters a model cannot use are refused by every call before any work, with the position
and the block named; fit start values outside the region the enforcement flags require are
refused instead of stalling on its boundary."""
import re

import numpy as np
import pytest

import pelmora
from conftest import load_series

NAN, INF = float("nan"), float("inf")


def raises_exact(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


@pytest.fixture(scope="module")
def noise():
    return np.random.default_rng(0).standard_normal(50)


# Every call that takes parameters, as (name, call(y, order, seasonal, params, **flags)).
CALLS = [
    ("loglike", lambda y, o, s, p, **kw: pelmora.sarimax_loglike(y, o, s, p, **kw)),
    ("forecast", lambda y, o, s, p, **kw: pelmora.sarimax_forecast(y, o, s, p, steps=3, **kw)),
    ("residuals", lambda y, o, s, p, **kw: pelmora.sarimax_residuals(y, o, s, p, **kw)),
    ("rolling", lambda y, o, s, p, **kw: pelmora.sarimax_rolling_forecast(y, o, s, p, start=20, **kw)),
    ("fit start", lambda y, o, s, p, **kw: pelmora.sarimax_fit(y, o, s, start_params=p, **kw)),
    ("fit start, no iterations",
     lambda y, o, s, p, **kw: pelmora.sarimax_fit(y, o, s, start_params=p, maxiter=0, **kw)),
]

# (order, seasonal, trend, params, message). The first two were silently used before: an NaN
# MA coefficient gave a finite log-likelihood (-584.30) and a fit reporting converged=True.
BAD_PARAMS = [
    ((0, 0, 2), (0, 0, 0, 0), None, [NAN, 0.1, 1.0], "parameter 0 (ma[0]) must be finite, got NaN"),
    ((1, 0, 1), (0, 0, 0, 0), None, [NAN, 0.1, 1.0], "parameter 0 (ar[0]) must be finite, got NaN"),
    ((1, 0, 1), (0, 0, 0, 0), "ct", [1.0, -INF, 0.5, 0.1, 1.0], "parameter 1 (trend[1]) must be finite, got -inf"),
    ((0, 0, 1), (1, 0, 0, 4), None, [0.2, INF, 1.0], "parameter 1 (seasonal_ar[0]) must be finite, got inf"),
    ((1, 0, 0), (0, 0, 0, 0), None, [0.5, INF], "parameter 1 (sigma2) must be finite, got inf"),
    ((1, 0, 0), (0, 0, 0, 0), None, [0.5, NAN], "variance sigma2 must be positive, got NaN"),
    ((1, 0, 0), (0, 0, 0, 0), None, [0.5, 0.0], "variance sigma2 must be positive, got 0"),
    ((1, 0, 0), (0, 0, 0, 0), None, [0.5, -2.5], "variance sigma2 must be positive, got -2.5"),
]


@pytest.mark.parametrize("name, run", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("order, seasonal, trend, params, message", BAD_PARAMS)
def test_unusable_parameters_are_refused_by_every_call(noise, name, run, order, seasonal, trend, params, message):
    with raises_exact("data error: " + message):
        run(noise, order, seasonal, np.array(params), trend=trend)


def test_regressor_coefficients_are_checked_too(noise):
    exog = np.random.default_rng(1).standard_normal((len(noise), 2))
    with raises_exact("data error: parameter 2 (exog[1]) must be finite, got NaN"):
        pelmora.sarimax_loglike(noise, (1, 0, 0), (0, 0, 0, 0), np.array([0.1, 0.2, NAN, 0.5, 1.0]), exog=exog,
                                trend="c")


def test_negative_variance_no_longer_gives_negative_prediction_variances():
    # Was: prediction variances [3e6, -1e308, -inf, nan] without an error.
    with pytest.raises(ValueError, match="^data error: variance sigma2 must be positive, got -1[0-9]{308}$") as e:
        pelmora.sarimax_residuals(np.array([1.0, 2, 3, 4]), (0, 2, 0), (0, 0, 0, 0), np.array([-1e308]))
    assert float(str(e.value).rsplit(" ", 1)[1]) == -1e308


def test_a_concentrated_scale_has_no_variance_to_check(noise):
    # The last value is then a coefficient: negative values are ordinary.
    ll = pelmora.sarimax_loglike(noise, (0, 0, 1), (0, 0, 0, 0), np.array([-0.3]), concentrate_scale=True)
    assert np.isfinite(ll)


@pytest.fixture(scope="module")
def airline_data():
    return np.log(load_series("air_passengers"))


@pytest.mark.parametrize("order, seasonal, start, block, flag", [
    # Was: theta pinned at 0.9999999999999999, log-likelihood 82.33 against 244.70, converged=True.
    ((0, 1, 1), (0, 1, 1, 12), [1.5, -0.5, 0.001], "ma", "invertibility"),
    ((0, 1, 1), (0, 1, 1, 12), [-0.4, -1.0, 0.001], "seasonal_ma", "invertibility"),
    ((2, 1, 0), (0, 0, 0, 0), [0.5, 0.6, 0.001], "ar", "stationarity"),
    ((0, 1, 0), (1, 0, 0, 12), [1.2, 0.001], "seasonal_ar", "stationarity"),
])
@pytest.mark.parametrize("method", [None, "lbfgsb-multi", "nelder-mead", "trust-region", "profile-trust-region"])
def test_starts_outside_the_enforced_region_are_refused(airline_data, order, seasonal, start, block, flag, method):
    prop = "stationary" if flag == "stationarity" else "invertible"
    with raises_exact(f"invalid input: start_params: the {block} coefficients are not {prop} (a root of their lag "
                      f"polynomial lies on or inside the unit circle) but enforce_{flag} is set; give {prop} start "
                      f"values or set enforce_{flag}=False"):
        pelmora.sarimax_fit(airline_data, order, seasonal, start_params=np.array(start), method=method)


def test_the_same_starts_are_used_when_the_flag_is_off(airline_data):
    r = pelmora.sarimax_fit(airline_data, (0, 1, 1), (0, 1, 1, 12), start_params=np.array([1.5, -0.5, 0.001]),
                            enforce_invertibility=False, maxiter=0)
    assert r["params"] == [1.5, -0.5, 0.001]


def test_an_admissible_start_reaches_the_optimum(airline_data):
    default = pelmora.sarimax_fit(airline_data, (0, 1, 1), (0, 1, 1, 12))
    r = pelmora.sarimax_fit(airline_data, (0, 1, 1), (0, 1, 1, 12), start_params=np.array([0.5, -0.5, 0.001]))
    assert r["loglike"] == pytest.approx(default["loglike"], abs=1e-4)
    assert r["loglike"] > 244.6


@pytest.mark.parametrize("theta", [0.999999, 1 - 1e-14])
@pytest.mark.parametrize("method", [None, "bfgs", "trust-region", "lbfgsb-strict"])
def test_a_start_on_the_edge_of_the_region_never_converges_on_it(airline_data, theta, method):
    # Admissible, but so close to the unit circle that the transform is flat there: the
    # optimisers stall (log-likelihood ~82 against 244.70). Such a point is no optimum: a step
    # inwards gains likelihood, and the fit says it did not converge.
    r = pelmora.sarimax_fit(airline_data, (0, 1, 1), (0, 1, 1, 12), start_params=np.array([theta, -0.5, 0.001]),
                            method=method)
    assert r["converged"] is False or r["loglike"] > 244.6


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_an_optimum_on_the_boundary_still_converges(seed):
    # White noise differenced once: the MA coefficient's optimum is the unit root itself, and
    # the likelihood rises towards it.
    y = np.random.default_rng(seed).standard_normal(200)
    r = pelmora.sarimax_fit(y, (0, 1, 1), (0, 0, 0, 0))
    assert r["params"][0] < -0.999
    assert r["converged"] is True
