"""The exact Gaussian log-likelihood against closed forms and statsmodels' SARIMAX."""
import warnings

import numpy as np
import pytest

import pelmora
from conftest import load_series

sm = pytest.importorskip("statsmodels.api")

# Agreement with the peer: both filters compute the same recursions, so only rounding differs.
REL_TOL = 1e-8


def ours(y, order, seasonal, params, **kw):
    return pelmora.sarimax_loglike(y, order, seasonal, np.asarray(params, dtype=float), **kw)


def peer_model(y, order, seasonal, exog=None, trend=None, **kw):
    """The peer with its steady-state shortcut off: its default tolerance freezes the gain early on
    some models (the twice-differenced ones, long seasons), and then it is no longer exact."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = sm.tsa.SARIMAX(y, exog=exog, order=order, seasonal_order=seasonal,
                               trend=trend or "n", trend_offset=0, **kw)
    model.ssm.tolerance = 0.0
    return model


def peer(y, order, seasonal, params, exog=None, trend=None, **kw):
    model = peer_model(y, order, seasonal, exog=exog, trend=trend, **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.loglike(np.asarray(params, dtype=float))


class TestClosedForms:
    @pytest.mark.parametrize("sigma2", [0.5, 3.0])
    def test_white_noise_is_a_sum_of_normal_log_densities(self, sigma2):
        y = np.random.default_rng(3).normal(scale=2.0, size=40)
        expected = np.sum(-0.5 * np.log(2 * np.pi * sigma2) - 0.5 * y**2 / sigma2)
        assert ours(y, (0, 0, 0), (0, 0, 0, 0), [sigma2]) == pytest.approx(expected, rel=1e-12)

    def test_white_noise_with_regressor_uses_the_regression_residuals(self):
        rng = np.random.default_rng(4)
        x = rng.normal(size=(30, 1))
        y = 1.5 * x[:, 0] + rng.normal(size=30)
        e = y - 1.5 * x[:, 0]
        expected = np.sum(-0.5 * np.log(2 * np.pi * 2.0) - 0.5 * e**2 / 2.0)
        assert ours(y, (0, 0, 0), (0, 0, 0, 0), [1.5, 2.0], exog=x) == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize("phi", [-0.9, 0.3, 0.95])
    def test_exact_ar1_likelihood(self, phi):
        y = np.random.default_rng(5).normal(size=60)
        sigma2 = 0.7
        v0 = sigma2 / (1 - phi**2)
        e = y[1:] - phi * y[:-1]
        expected = (-0.5 * np.log(2 * np.pi * v0) - 0.5 * y[0] ** 2 / v0
                    + np.sum(-0.5 * np.log(2 * np.pi * sigma2) - 0.5 * e**2 / sigma2))
        assert ours(y, (1, 0, 0), (0, 0, 0, 0), [phi, sigma2]) == pytest.approx(expected, rel=1e-12)

    def test_concentrated_ar1_profiles_out_the_scale(self):
        # With sigma2 concentrated out, the likelihood is the full one at sigma2_hat = S/n, where
        # S is the scaled sum of squares (sigma2 = 1 inside the filter).
        y = np.random.default_rng(6).normal(size=50)
        phi = 0.4
        s = (1 - phi**2) * y[0] ** 2 + np.sum((y[1:] - phi * y[:-1]) ** 2)
        sigma2_hat = s / len(y)
        full = ours(y, (1, 0, 0), (0, 0, 0, 0), [phi, sigma2_hat])
        assert ours(y, (1, 0, 0), (0, 0, 0, 0), [phi], concentrate_scale=True) == pytest.approx(full, rel=1e-12)


def _cases():
    rng = np.random.default_rng(1)
    air = np.log(load_series("air_passengers"))
    nile = load_series("nile")
    huron = load_series("lake_huron")
    gas = np.log(load_series("uk_gas"))
    deaths = load_series("us_accidental_deaths")
    long_arma = np.zeros(1500)
    shocks = rng.normal(size=1500)
    for t in range(1, 1500):
        long_arma[t] = 0.6 * long_arma[t - 1] + shocks[t] + 0.3 * shocks[t - 1]
    x1 = rng.normal(size=(len(huron), 1))
    # Scaled so that sigma2 is not tiny next to the 1e6 diffuse variance, which would leave
    # only ~7 significant digits of the likelihood shared by any two filters.
    air10 = 10 * air
    x2 = 10 * rng.normal(size=(len(air), 2))
    # name, y, order, seasonal, trend, exog, params (sigma2 last)
    return [
        ("white noise", nile - nile.mean(), (0, 0, 0), (0, 0, 0, 0), None, None, [15000.0]),
        ("AR(1) const", huron, (1, 0, 0), (0, 0, 0, 0), "c", None, [100.0, 0.8, 0.5]),
        ("MA(2) const", nile, (0, 0, 2), (0, 0, 0, 0), "c", None, [900.0, 0.3, 0.2, 15000.0]),
        ("ARMA(2,1) ct", huron, (2, 0, 1), (0, 0, 0, 0), "ct", None, [580.0, -0.01, 0.7, 0.1, 0.3, 0.5]),
        ("ARMA(1,1) long", long_arma, (1, 0, 1), (0, 0, 0, 0), None, None, [0.6, 0.3, 1.0]),
        ("IMA(1,1)", nile, (0, 1, 1), (0, 0, 0, 0), None, None, [-0.7, 20000.0]),
        ("ARIMA(1,2,1)", huron, (1, 2, 1), (0, 0, 0, 0), None, None, [0.3, -0.9, 0.6]),
        ("ARIMA(1,1,0) t", huron, (1, 1, 0), (0, 0, 0, 0), "t", None, [0.001, 0.3, 0.6]),
        ("airline s=12", air, (0, 1, 1), (0, 1, 1, 12), None, None, [-0.4, -0.6, 0.0014]),
        ("seasonal s=12 D=1 AR", deaths, (1, 0, 0), (1, 1, 0, 12), None, None, [0.6, -0.3, 120000.0]),
        ("seasonal s=4 D=1 const", gas, (1, 0, 1), (0, 1, 1, 4), "c", None, [0.01, 0.5, -0.3, -0.5, 0.01]),
        ("one exog", huron, (1, 0, 0), (0, 0, 0, 0), "c", x1, [500.0, 0.4, 0.8, 0.5]),
        ("two exog seasonal", air10, (1, 1, 0), (1, 0, 0, 12), None, x2, [0.1, -0.2, 0.3, 0.8, 0.2]),
    ]


CASES = _cases()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("concentrate_scale", [False, True], ids=["sigma2", "concentrated"])
@pytest.mark.parametrize("simple_differencing", [False, True], ids=["full", "simple-diff"])
@pytest.mark.parametrize("enforce_stationarity", [True, False], ids=["stationary", "diffuse"])
def test_loglike_matches_statsmodels(case, concentrate_scale, simple_differencing, enforce_stationarity):
    _, y, order, seasonal, trend, exog, params = case
    params = params[:-1] if concentrate_scale else params
    flags = dict(concentrate_scale=concentrate_scale, simple_differencing=simple_differencing,
                 enforce_stationarity=enforce_stationarity)
    expected = peer(y, order, seasonal, params, exog=exog, trend=trend, **flags)
    got = ours(y, order, seasonal, params, exog=exog, trend=trend, **flags)
    assert got == pytest.approx(expected, rel=REL_TOL)


@pytest.mark.parametrize("enforce_stationarity", [True, False])
@pytest.mark.parametrize("simple_differencing", [True, False])
@pytest.mark.parametrize("order,seasonal", [((1, 0, 1), (0, 0, 0, 0)), ((0, 2, 1), (0, 0, 0, 0)),
                                            ((1, 1, 0), (0, 1, 1, 4))])
def test_peer_burns_the_same_observations(order, seasonal, simple_differencing, enforce_stationarity):
    # Our burn is the differencing states when the ARMA block starts stationary, and every state
    # otherwise; the peer comparison above relies on statsmodels doing the same.
    y = np.random.default_rng(0).normal(size=50)
    model = peer_model(y, order, seasonal, simple_differencing=simple_differencing,
                       enforce_stationarity=enforce_stationarity)
    k_diff = 0 if simple_differencing else order[1] + seasonal[1] * seasonal[3]
    r = max(order[0] + seasonal[0] * seasonal[3], order[2] + seasonal[2] * seasonal[3] + 1)
    expected_burn = k_diff if enforce_stationarity else k_diff + r
    assert model.loglikelihood_burn == expected_burn


def test_constant_trend_starts_the_arma_block_at_its_mean():
    # Lake Huron sits near 580 ft: starting the AR state at 0 instead of its stationary mean
    # c / (1 - phi) would cost hundreds of log-likelihood units. The peer's stationary
    # initialisation uses that mean; a zero-mean start (built on the peer's machinery) must
    # give a very different value, so the agreement below is not a coincidence.
    huron = load_series("lake_huron")
    params = np.array([116.0, 0.8, 0.5])
    expected = peer(huron, (1, 0, 0), (0, 0, 0, 0), params, trend="c")
    assert ours(huron, (1, 0, 0), (0, 0, 0, 0), params, trend="c") == pytest.approx(expected, rel=REL_TOL)

    zero_start = peer_model(huron, (1, 0, 0), (0, 0, 0, 0), trend="c")
    zero_start.ssm.initialize_known(np.zeros(1), np.array([[0.5 / (1 - 0.8**2)]]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert zero_start.loglike(params) < expected - 100.0


def test_tc_trend_is_ct():
    huron = load_series("lake_huron")
    params = np.array([580.0, -0.01, 0.7, 0.5])
    assert ours(huron, (1, 0, 0), (0, 0, 0, 0), params, trend="tc") == ours(
        huron, (1, 0, 0), (0, 0, 0, 0), params, trend="ct")
