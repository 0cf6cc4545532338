"""Start values and pre-estimation of long seasonal models: the regression start against a NumPy
transcription of the two-stage estimator, and fits whose start phase must complete."""
import numpy as np
import pytest

import pelmora


def simulate_daily(n=1200, seed=0):
    """Seasonal AR(2) at period 365 with coefficients 0.3 and 0.2, after an 800-value burn-in."""
    e = np.random.default_rng(seed).normal(size=n + 800)
    y = np.zeros_like(e)
    for t in range(len(e)):
        y[t] = e[t] + (0.3 * y[t - 365] if t >= 365 else 0.0) + (0.2 * y[t - 730] if t >= 730 else 0.0)
    return y[800:]


def simulate_hourly(n=2000, seed=0):
    """(1,0,1)(1,0,1,24) errors, integrated once and seasonally once at period 24."""
    e = np.random.default_rng(seed).normal(size=n + 200)
    x = np.zeros_like(e)
    for t in range(len(e)):
        x[t] = (e[t] + (0.5 * x[t - 1] + 0.3 * e[t - 1] if t >= 1 else 0.0)
                + (0.4 * x[t - 24] - 0.5 * e[t - 24] if t >= 24 else 0.0) - (0.2 * x[t - 25] if t >= 25 else 0.0))
    w = np.cumsum(x[200:])
    y = w.copy()
    for t in range(24, n):
        y[t] = w[t] + y[t - 24]
    return y


def lagged(x, lags, start):
    """Columns x[t - L] for t = start .. len(x)-1 (zero where t < L)."""
    t = np.arange(start, len(x))
    return np.column_stack([np.where(t >= L, x[np.maximum(t - L, 0)], 0.0) for L in lags])


def two_stage(y, ar_lags, ma_lags):
    """The long-autoregression then lagged-residual regression, with NumPy's least squares."""
    N, max_ma = len(y), max(ma_lags, default=0)
    m, start = 2 * max_ma, max(3 * max_ma, max(ar_lags, default=0))
    eps = np.zeros(N)
    if ma_lags:
        A = lagged(y, range(1, m + 1), m)
        a = np.linalg.lstsq(A, y[m:], rcond=None)[0]
        eps[m:] = y[m:] - A @ a
    X = np.column_stack([lagged(y, ar_lags, start), lagged(eps, ma_lags, start)]) if ma_lags else \
        lagged(y, ar_lags, start)
    beta = np.linalg.lstsq(X, y[start:], rcond=None)[0]
    resid = y[start:] - X @ beta
    sigma2 = max(np.sum(resid[len(ma_lags):] ** 2) / (len(resid) - len(ma_lags)), 1e-6)
    return beta[:len(ar_lags)], beta[len(ar_lags):], sigma2


def zeroed_near_unit_circle(block, moving_average):
    """Zeros when the block's polynomial has a root on or inside the circle of radius 1/0.99."""
    if len(block) == 0:
        return block
    inverted = np.roots(np.r_[1.0, block if moving_average else -block])
    return np.zeros_like(block) if np.max(np.abs(inverted)) >= 0.99 else block


def expected_start(y, order, seasonal):
    p, d, q = order
    P, D, Q, s = seasonal
    w = np.diff(y, d)
    for _ in range(D):
        w = w[s:] - w[:-s]
    blocks, sigma2 = [], None
    if p or q:
        ar, ma, sigma2 = two_stage(w, list(range(1, p + 1)), list(range(1, q + 1)))
        blocks += [ar, ma]
    else:
        blocks += [np.zeros(0), np.zeros(0)]
    sar, sma, seasonal_sigma2 = two_stage(w, [s * i for i in range(1, P + 1)], [s * i for i in range(1, Q + 1)])
    blocks += [sar, sma]
    kept = [zeroed_near_unit_circle(b, moving_average=i % 2 == 1) for i, b in enumerate(blocks)]
    return np.concatenate(kept + [[sigma2 or seasonal_sigma2]])


LONG_SEASONS = [
    pytest.param(simulate_daily, (0, 0, 0), (2, 0, 0, 365), id="(0,0,0)(2,0,0,365), 1200 days"),
    pytest.param(simulate_hourly, (3, 1, 3), (2, 1, 2, 24), id="(3,1,3)(2,1,2,24), 2000 hours"),
]


@pytest.mark.filterwarnings("ignore:near-cancellation")
@pytest.mark.parametrize("simulate, order, seasonal", LONG_SEASONS)
def test_long_season_start_and_first_iteration(simulate, order, seasonal):
    y = simulate()
    zero = pelmora.sarimax_fit(y, order, seasonal, maxiter=0)
    # The regression start, through its largest designs (lags 365 and 730; a 96-lag long
    # autoregression), equals an independent least-squares transcription.
    np.testing.assert_allclose(zero["params"], expected_start(y, order, seasonal), rtol=1e-8, atol=1e-10)
    one = pelmora.sarimax_fit(y, order, seasonal, maxiter=1)
    assert one["n_iter"] == 1
    assert np.all(np.isfinite(one["params"])) and np.isfinite(one["loglike"])
    # Pre-estimation only ever keeps a better start, and one iteration does not lose ground.
    assert one["loglike"] >= zero["loglike"]
    again = pelmora.sarimax_loglike(y, order, seasonal, np.array(one["params"]))
    assert again == pytest.approx(one["loglike"], rel=1e-12)
