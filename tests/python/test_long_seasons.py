"""Long seasonal periods: exact likelihoods from closed forms and autocovariances, not another filter.

A seasonal model can keep P Z unchanged for a whole season while the rest of the covariance is
still moving; a filter that freezes its gain on P Z alone is then wrong for every s >= ~10.
"""
import warnings

import numpy as np
import pytest

import pelmora
from test_loglike import peer

sm = pytest.importorskip("statsmodels.api")


def interleaved_ar1_loglike(y, phi, sigma2, s):
    """A seasonal AR(1) at period s is s independent AR(1) series, one per season position."""
    total = 0.0
    v0 = sigma2 / (1.0 - phi**2)
    for j in range(s):
        x = y[j::s]
        total += -0.5 * np.log(2 * np.pi * v0) - 0.5 * x[0] ** 2 / v0
        e = x[1:] - phi * x[:-1]
        total += np.sum(-0.5 * np.log(2 * np.pi * sigma2) - 0.5 * e**2 / sigma2)
    return total


def poly_mul(a, b):
    return np.convolve(a, b)


def lag_poly(coefs, step, sign):
    """1 + sign * sum c_i L^(i*step), as a coefficient array."""
    out = np.zeros(len(coefs) * step + 1)
    out[0] = 1.0
    for i, c in enumerate(coefs, start=1):
        out[i * step] = sign * c
    return out


def gaussian_loglike_from_acov(w, acov):
    n = len(w)
    idx = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    L = np.linalg.cholesky(acov[idx])
    z = np.linalg.solve(L, w)
    return -0.5 * n * np.log(2 * np.pi) - np.sum(np.log(np.diag(L))) - 0.5 * z @ z


def arma_autocovariances(ar, ma, sigma2, nlags, terms):
    """Autocovariances of ar(L) x = ma(L) e from the MA(infinity) weights, summed far enough that
    the omitted tail is below double precision for the stationary models used here."""
    nz = [(i, c) for i, c in enumerate(ar) if i > 0 and c != 0.0]
    psi = np.zeros(terms)
    for j in range(terms):
        acc = ma[j] if j < len(ma) else 0.0
        for i, c in nz:
            if i <= j:
                acc -= c * psi[j - i]
        psi[j] = acc
    n_fft = 1 << int(np.ceil(np.log2(2 * terms)))
    f = np.fft.rfft(psi, n_fft)
    return sigma2 * np.fft.irfft(f * np.conj(f), n_fft)[: nlags + 1]


@pytest.mark.parametrize("s", [12, 24, 52, 365])
def test_seasonal_ar1_is_interleaved_ar1(s):
    n = max(520, 10 * s)
    y = np.random.default_rng(1).standard_normal(n)
    phi, sigma2 = 0.2, 1.3
    params = np.array([phi, sigma2])
    got = pelmora.sarimax_loglike(y, (0, 0, 0), (1, 0, 0, s), params)
    assert got == pytest.approx(interleaved_ar1_loglike(y, phi, sigma2, s), rel=1e-10)
    # The first observation of each season position has the stationary variance; every later one
    # is predicted from its own season's past with the innovation variance alone.
    F = np.array(pelmora.sarimax_residuals(y, (0, 0, 0), (1, 0, 0, s), params)["prediction_variances"])
    np.testing.assert_allclose(F[:s], sigma2 / (1 - phi**2), rtol=1e-12)
    np.testing.assert_allclose(F[s:], sigma2, rtol=1e-10)


# (order, seasonal, params): stationary seasonal ARMA models, the likelihood of y itself.
STATIONARY = [
    ((1, 0, 1), (1, 0, 1, 12), [0.5, 0.3, 0.6, -0.4, 1.2]),
    ((1, 0, 1), (1, 0, 1, 52), [0.4, -0.3, 0.5, 0.4, 0.8]),
    ((0, 0, 1), (0, 0, 1, 52), [0.6, -0.7, 1.0]),
]


def reduced_polys(order, seasonal, params):
    p, _, q = order
    P, _, Q, s = seasonal
    i = 0
    ar = params[i:i + p]; i += p
    ma = params[i:i + q]; i += q
    sar = params[i:i + P]; i += P
    sma = params[i:i + Q]; i += Q
    ar_poly = poly_mul(lag_poly(ar, 1, -1.0), lag_poly(sar, s, -1.0))
    ma_poly = poly_mul(lag_poly(ma, 1, 1.0), lag_poly(sma, s, 1.0))
    return ar_poly, ma_poly, params[-1]


def simulate_arma(ar_poly, ma_poly, sigma2, n, seed, burn=3000):
    rng = np.random.default_rng(seed)
    e = rng.normal(scale=np.sqrt(sigma2), size=n + burn)
    x = np.zeros(n + burn)
    for t in range(n + burn):
        acc = sum(ma_poly[j] * e[t - j] for j in range(len(ma_poly)) if t - j >= 0 and ma_poly[j] != 0)
        acc -= sum(ar_poly[i] * x[t - i] for i in range(1, len(ar_poly)) if t - i >= 0 and ar_poly[i] != 0)
        x[t] = acc
    return x[burn:]


@pytest.mark.parametrize("order,seasonal,params", STATIONARY, ids=lambda v: str(v))
def test_stationary_seasonal_arma_matches_toeplitz_likelihood(order, seasonal, params):
    s = seasonal[3]
    ar_poly, ma_poly, sigma2 = reduced_polys(order, seasonal, params)
    y = simulate_arma(ar_poly, ma_poly, sigma2, 10 * s, seed=s)
    acov = arma_autocovariances(ar_poly, ma_poly, sigma2, len(y), terms=40 * s * 20)
    expected = gaussian_loglike_from_acov(y, acov)
    got = pelmora.sarimax_loglike(y, order, seasonal, np.array(params))
    assert got == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("s", [12, 24, 52])
def test_simply_differenced_airline_matches_toeplitz_likelihood(s):
    theta, Theta, sigma2 = -0.4, -0.6, 0.8
    ma_poly = poly_mul([1.0, theta], lag_poly([Theta], s, 1.0))
    n = 10 * s + s + 1
    rng = np.random.default_rng(s)
    e = rng.normal(scale=np.sqrt(sigma2), size=n)
    w = np.convolve(e, ma_poly)[:n]
    y = np.cumsum(w)  # the regular integration; the seasonal one below
    for t in range(s, n):
        y[t] += y[t - s]
    diff = np.diff(y)
    diff = diff[s:] - diff[:-s]
    acov = np.zeros(len(diff) + 1)
    full = np.correlate(ma_poly, ma_poly, "full")[len(ma_poly) - 1:] * sigma2
    acov[: len(full)] = full
    expected = gaussian_loglike_from_acov(diff, acov)
    got = pelmora.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, s), np.array([theta, Theta, sigma2]),
                                  simple_differencing=True)
    assert got == pytest.approx(expected, rel=1e-9)


def simulate_airline(n, s, theta, Theta, sigma, seed):
    rng = np.random.default_rng(seed)
    e = rng.normal(scale=sigma, size=n)
    w = np.convolve(e, poly_mul([1.0, theta], lag_poly([Theta], s, 1.0)))[:n]
    y = np.cumsum(w)
    for t in range(s, n):
        y[t] += y[t - s]
    return y


@pytest.mark.parametrize("s", [24, 52])
@pytest.mark.parametrize("order,seasonal,params", [
    ((0, 1, 1), (0, 1, 1), [-0.4, -0.6, 1.1]),
    ((1, 1, 1), (1, 1, 1), [0.3, -0.5, 0.2, -0.6, 0.9]),
], ids=["airline", "(1,1,1)(1,1,1)"])
def test_differencing_in_the_state_matches_the_exact_peer(s, order, seasonal, params):
    y = simulate_airline(10 * s, s, -0.4, -0.6, 1.0, seed=s + 1)
    seasonal = (*seasonal, s)
    expected = peer(y, order, seasonal, params)
    got = pelmora.sarimax_loglike(y, order, seasonal, np.array(params))
    assert got == pytest.approx(expected, rel=1e-8)


def test_slow_convergence_on_a_long_series_matches_the_never_freezing_peer():
    # A seasonal MA near the unit circle makes the covariance converge slowly: a gain frozen on a
    # loose test was 3 log-likelihood units off here.
    y = simulate_airline(10000, 12, -0.4, -0.6, 0.05, seed=11)
    params = [-0.4, -0.95, 0.0025]
    expected = peer(y, (0, 1, 1), (0, 1, 1, 12), params)
    got = pelmora.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, 12), np.array(params))
    assert got == pytest.approx(expected, rel=1e-8)


def test_forecast_variances_of_a_weekly_airline_match_the_exact_peer():
    s = 52
    y = simulate_airline(10 * s, s, -0.4, -0.6, 1.0, seed=3)
    params = np.array([-0.4, -0.6, 1.0])
    ours = pelmora.sarimax_forecast(y, (0, 1, 1), (0, 1, 1, s), params, steps=60)
    model = sm.tsa.SARIMAX(y, order=(0, 1, 1), seasonal_order=(0, 1, 1, s))
    model.ssm.tolerance = 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fc = model.filter(params).get_forecast(60)
    np.testing.assert_allclose(ours["variance"], fc.var_pred_mean, rtol=1e-7)
    np.testing.assert_allclose(ours["mean"], fc.predicted_mean, rtol=1e-7, atol=1e-7)


def test_rolling_forecasts_of_a_seasonal_ar1_are_the_closed_form():
    # From any origin past the first season, the h-step forecast of a seasonal AR(1) is
    # Phi * y[t + h - 1 - s] with variance sigma2 (h <= s).
    s, phi, sigma2 = 24, 0.5, 1.7
    y = np.random.default_rng(2).standard_normal(12 * s)
    start = s + 3
    r = pelmora.sarimax_rolling_forecast(y, (0, 0, 0), (1, 0, 0, s), np.array([phi, sigma2]), start=start, horizon=3)
    origins = np.array(r["origins"])
    mean = np.array(r["mean"])
    for h in range(3):
        np.testing.assert_allclose(mean[:, h], phi * y[origins + h - s], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(np.array(r["variance"]), sigma2, rtol=1e-12)
