"""Results are equivariant under a rescaling of the data: for y times c the log-likelihood moves
by -N ln c, sigma2 and variances by c^2, means, residuals, intervals, trend and regression
coefficients by c. Problems with sigma2 outside [2^-12, 2^20] are filtered divided by a power of
two; inside that window the filter runs as is, with its fixed approximate-diffuse variance of
1e6, exactly like statsmodels' default, so that is the reference there."""
import warnings

import numpy as np
import pytest

import pelmora
from conftest import load_series
from test_forecast import peer_results
from test_loglike import peer_model

sm = pytest.importorskip("statsmodels.api")
linalg = pytest.importorskip("scipy.linalg")

WINDOW = (2.0**-12, 2.0**20)
# Agreement of the filter with an exact likelihood, or of two rescaled problems, outside the
# window: the diffuse variance then sits ~1e9 above sigma2, which costs ~1e-7 to rounding and
# to the pull of its finite prior.
EXACT_REL = 1e-6
# Fitted parameters of problems that differ by a factor between 1/sqrt(2) and sqrt(2) agree to
# the optimiser's tolerance only (its relative-reduction test depends on the level of -loglike).
FIT_PARAM_REL = 2e-5
SCALES = list(range(-8, 9))


def difference(y, d, D, s):
    for _ in range(D):
        y = y[s:] - y[:-s]
    for _ in range(d):
        y = np.diff(y)
    return y


def exact_ma_loglike(w, psi, sigma2):
    """Exact Gaussian log-likelihood of w_t = sum_j psi_j e_{t-j}, from its autocovariances.
    For an integrated model it is the exact diffuse likelihood (that of the differenced data)."""
    n, q = len(w), len(psi) - 1
    gamma = np.zeros(n)
    for j in range(min(q, n - 1) + 1):
        gamma[j] = sigma2 * np.dot(psi[: q + 1 - j], psi[j:])
    chol = np.linalg.cholesky(linalg.toeplitz(gamma))
    z = linalg.solve_triangular(chol, w, lower=True)
    return -0.5 * (n * np.log(2 * np.pi) + 2 * np.sum(np.log(np.diag(chol))) + z @ z)


def _series():
    air = np.log(load_series("air_passengers"))
    nile = load_series("nile")
    return {
        # name: y, order, seasonal, params (sigma2 last), MA weights of the differenced series
        "airline": (air, (0, 1, 1), (0, 1, 1, 12), [-0.4, -0.6, 0.0014],
                    np.convolve([1.0, -0.4], np.r_[1.0, np.zeros(11), -0.6])),
        "level (Nile)": (nile, (0, 1, 1), (0, 0, 0, 0), [-0.7, 20000.0], np.array([1.0, -0.7])),
    }


SERIES = _series()


def scaled_params(params, k):
    p = np.array(params, dtype=float)
    p[-1] *= 10.0 ** (2 * k)
    return p


def in_window(sigma2):
    return WINDOW[0] <= sigma2 <= WINDOW[1]


def peer_loglike(y, order, seasonal, params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return peer_model(y, order, seasonal).loglike(np.asarray(params, dtype=float))


@pytest.mark.parametrize("k", SCALES)
@pytest.mark.parametrize("name", SERIES)
def test_loglike_at_every_scale(name, k):
    y, order, seasonal, params, psi = SERIES[name]
    p = scaled_params(params, k)
    w = difference(y, order[1], seasonal[1], seasonal[3])
    got = pelmora.sarimax_loglike(y * 10.0**k, order, seasonal, p)
    exact = exact_ma_loglike(w, psi, params[-1]) - len(w) * k * np.log(10.0)
    if in_window(p[-1]):
        # The filter as is, with its fixed diffuse variance: statsmodels' value.
        assert got == pytest.approx(peer_loglike(y * 10.0**k, order, seasonal, p), rel=1e-8)
    else:
        assert got == pytest.approx(exact, rel=EXACT_REL)


@pytest.mark.parametrize("name", SERIES)
def test_concentrated_loglike_needs_no_rescaling(name):
    # With the scale concentrated out the filter runs with sigma2 = 1 whatever the data: the
    # diffuse variance keeps its size relative to the state covariances at every scale.
    y, order, seasonal, params, _ = SERIES[name]
    n_used = len(difference(y, order[1], seasonal[1], seasonal[3]))
    base = pelmora.sarimax_loglike(y, order, seasonal, np.array(params[:-1]), concentrate_scale=True)
    for k in SCALES:
        got = pelmora.sarimax_loglike(y * 10.0**k, order, seasonal, np.array(params[:-1]), concentrate_scale=True)
        assert got + n_used * k * np.log(10.0) == pytest.approx(base, rel=1e-12)


def norm_rel(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return np.max(np.abs(a - b)) / np.max(np.abs(b))


@pytest.fixture(scope="module")
def references():
    """Forecasts, residuals and a fit of each series at 10^-8, a scale outside the window."""
    out = {}
    for name, (y, order, seasonal, params, _) in SERIES.items():
        yk, p = y * 1e-8, scaled_params(params, -8)
        out[name] = dict(fc=pelmora.sarimax_forecast(yk, order, seasonal, p, steps=24),
                         res=pelmora.sarimax_residuals(yk, order, seasonal, p),
                         fit=pelmora.sarimax_fit(yk, order, seasonal))
    return out


@pytest.mark.parametrize("k", [k for k in SCALES if k != -8])
@pytest.mark.parametrize("name", SERIES)
def test_forecasts_residuals_and_fits_transform_exactly(references, name, k):
    y, order, seasonal, params, _ = SERIES[name]
    p = scaled_params(params, k)
    if in_window(p[-1]):
        # The filter as is: statsmodels' forecasts and prediction errors at that scale. Near the
        # bottom of the window (sigma2 = 0.02 is 5e7 below the diffuse variance) two filters share
        # only about 8 digits, hence 1e-7.
        res = peer_results(y * 10.0**k, order, seasonal, p)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer_fc = res.get_forecast(24)
        fc = pelmora.sarimax_forecast(y * 10.0**k, order, seasonal, p, steps=24)
        np.testing.assert_allclose(fc["mean"], peer_fc.predicted_mean, rtol=1e-7)
        np.testing.assert_allclose(fc["variance"], peer_fc.var_pred_mean, rtol=1e-7)
        ours = pelmora.sarimax_residuals(y * 10.0**k, order, seasonal, p)
        np.testing.assert_allclose(ours["prediction_variances"], res.filter_results.forecasts_error_cov[0, 0],
                                   rtol=1e-7)
        return
    c = 10.0 ** (k + 8)  # relative to the reference at 10^-8
    ref = references[name]
    fc = pelmora.sarimax_forecast(y * 10.0**k, order, seasonal, p, steps=24)
    for key in ("mean", "ci_lower", "ci_upper"):
        assert norm_rel(np.array(fc[key]) / c, ref["fc"][key]) < EXACT_REL
    assert norm_rel(np.array(fc["variance"]) / c**2, ref["fc"]["variance"]) < EXACT_REL
    res = pelmora.sarimax_residuals(y * 10.0**k, order, seasonal, p)
    assert norm_rel(np.array(res["residuals"]) / c, ref["res"]["residuals"]) < EXACT_REL
    # The burn's prediction variances hold the diffuse variance, a device of no scale of its own.
    n_used = len(difference(y, order[1], seasonal[1], seasonal[3]))
    burn = len(y) - n_used
    assert norm_rel(np.array(res["prediction_variances"][burn:]) / c**2,
                    ref["res"]["prediction_variances"][burn:]) < EXACT_REL
    np.testing.assert_allclose(res["standardized_residuals"][burn:], ref["res"]["standardized_residuals"][burn:],
                               atol=EXACT_REL)
    fit = pelmora.sarimax_fit(y * 10.0**k, order, seasonal)
    assert fit["loglike"] + n_used * np.log(c) == pytest.approx(ref["fit"]["loglike"], rel=EXACT_REL)
    assert fit["converged"] and ref["fit"]["converged"]
    got = np.array(fit["params"])
    got[-1] /= c**2
    np.testing.assert_allclose(got, ref["fit"]["params"], rtol=FIT_PARAM_REL)
    assert fit["scale"] == pytest.approx(fit["params"][-1], rel=1e-15)


def test_tiny_scale_loglike_is_the_exact_likelihood():
    # Was -1.45e9 (and a negative prediction variance): sigma2 = 1e-10 drowned in the 1e6
    # diffuse variance. The exact value: an ARIMA(1,1,0) with a diffuse level scores its first
    # differences as a stationary AR(1).
    z = np.cumsum(np.random.default_rng(1).standard_normal(100)) * 1e-5
    phi, sigma2 = 0.5, 1e-10
    w = np.diff(z)
    s = (1 - phi**2) * w[0] ** 2 + np.sum((w[1:] - phi * w[:-1]) ** 2)
    exact = -0.5 * (len(w) * np.log(2 * np.pi * sigma2) - np.log(1 - phi**2) + s / sigma2)
    assert exact == pytest.approx(1002.32, abs=0.01)
    got = pelmora.sarimax_loglike(z, (1, 1, 0), (0, 0, 0, 0), np.array([phi, sigma2]))
    assert got == pytest.approx(exact, rel=1e-9)
    res = pelmora.sarimax_residuals(z, (1, 1, 0), (0, 0, 0, 0), np.array([phi, sigma2]))
    assert min(res["prediction_variances"]) > 0


def test_tiny_scale_fit_finds_the_same_variance():
    # Was a sigma2 2.4 times too large, reported as converged.
    z = np.cumsum(np.random.default_rng(1).standard_normal(100)) * 1e-5
    small = pelmora.sarimax_fit(z, (1, 1, 0), (0, 0, 0, 0))
    unit = pelmora.sarimax_fit(z * 1e5, (1, 1, 0), (0, 0, 0, 0))
    assert small["converged"]
    assert small["params"][-1] * 1e10 == pytest.approx(unit["params"][-1], rel=FIT_PARAM_REL)
    assert small["params"][0] == pytest.approx(unit["params"][0], rel=FIT_PARAM_REL)


def test_huge_variance_forecast_is_exact():
    # Was means [0, 0] and variances [0, 0]: the filter's products overflowed. AR(1) with
    # phi = 0.5 after y_n = 2: means 1 and 0.5, variances sigma2 and sigma2 (1 + phi^2).
    f = pelmora.sarimax_forecast(np.array([0.0, 1, 2]), (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1e200]), steps=2)
    np.testing.assert_allclose(f["mean"], [1.0, 0.5], rtol=1e-12)
    np.testing.assert_allclose(f["variance"], [1e200, 1.25e200], rtol=1e-12)
    assert np.all(np.isfinite(f["ci_lower"])) and np.all(np.isfinite(f["ci_upper"]))


def test_values_beyond_the_double_range_are_refused():
    # Twice integrated, 10000 steps ahead: variances near sigma2 h^3 / 3, past 1.8e308.
    y = np.cumsum(np.cumsum(np.random.default_rng(2).standard_normal(50)))
    with pytest.raises(ValueError,
                       match="^data error: forecasts exceed the range of doubles at the scale of this data$"):
        pelmora.sarimax_forecast(y, (0, 2, 0), (0, 0, 0, 0), np.array([1e300]), steps=10000)
    assert np.all(np.isfinite(
        pelmora.sarimax_forecast(y, (0, 2, 0), (0, 0, 0, 0), np.array([1e300]), steps=10)["variance"]))
