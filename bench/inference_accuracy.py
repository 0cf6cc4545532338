"""Standard errors by "hessian" against statsmodels' complex-step Hessian, and what plain second
differences of the log-likelihood would give instead.

For each fit (our fit, polished by statsmodels' BFGS until the score vanishes), three sets of
standard errors in the constrained parameters:
  score differences  pelmora.sarimax_inference(method="hessian"): central differences of the
                     analytic score in the unconstrained space, mapped through the transform
                     Jacobian;
  second differences the same mapping applied to second differences of sarimax_loglike with the
                     same steps, 1e-4 max(|x_i|, 1) (1 + 2 n^2 evaluations), computed here;
  complex step       statsmodels' cov_type="approx" with approx_complex_step=True.
and the largest relative deviation of the first two from the third.
"""
import pathlib
import warnings

import numpy as np
import statsmodels.api as sm

import pelmora

root = pathlib.Path(__file__).resolve().parent.parent


def load(name):
    return np.loadtxt(root / "tests" / "data" / f"{name}.csv", delimiter=",", skiprows=2, usecols=1)


# The map between the unconstrained and constrained spaces, as the library defines it: partial
# autocorrelations r = u / sqrt(1 + u^2) through the Durbin-Levinson recursion (negated for MA
# blocks), exp for sigma2.
def constrain_stationary(u):
    prev = np.zeros(len(u))
    for m, um in enumerate(u):
        r = um / np.sqrt(um * um + 1.0)
        cur = prev.copy()
        for i in range(m):
            cur[i] = prev[i] + r * prev[m - 1 - i]
        cur[m] = r
        prev = cur
    return -prev


def unconstrain_stationary(phi):
    k = len(phi)
    y = -np.asarray(phi, dtype=float)
    pacf = np.zeros(k)
    for m in range(k - 1, -1, -1):
        x = y[m]
        pacf[m] = x
        if m:
            y = (y[:m] - y[m - 1::-1][:m] * x) / (1.0 - x * x)
    return pacf / np.sqrt(1.0 - pacf**2)


def blocks(order, seasonal, n_lead, concentrate):
    p, _, q = order
    P, _, Q, _ = seasonal
    at, out = n_lead, []
    for length, sign in ((p, 1), (q, -1), (P, 1), (Q, -1)):
        out.append((slice(at, at + length), sign))
        at += length
    return out, (None if concentrate else at)


def to_constrained(x, layout):
    parts, sigma = layout
    theta = np.array(x, dtype=float)
    for sl, sign in parts:
        theta[sl] = sign * constrain_stationary(x[sl])
    if sigma is not None:
        theta[sigma] = np.exp(x[sigma])
    return theta


def to_unconstrained(theta, layout):
    parts, sigma = layout
    x = np.array(theta, dtype=float)
    for sl, sign in parts:
        x[sl] = unconstrain_stationary(sign * theta[sl])
    if sigma is not None:
        x[sigma] = np.log(theta[sigma])
    return x


def second_difference_se(y, order, seasonal, params, kw, n_lead):
    layout = blocks(order, seasonal, n_lead, kw.get("concentrate_scale", False))
    x = to_unconstrained(params, layout)
    assert np.allclose(to_constrained(x, layout), params, rtol=1e-12, atol=1e-14)

    def L(point):
        return pelmora.sarimax_loglike(y, order, seasonal, to_constrained(point, layout), **kw)

    n = len(x)
    h = np.maximum(1e-4 * np.maximum(np.abs(x), 1.0), 1e-5)
    e = np.eye(n) * h
    L0 = L(x)
    H = np.empty((n, n))
    for i in range(n):
        H[i, i] = (L(x + e[i]) - 2 * L0 + L(x - e[i])) / h[i] ** 2
        for j in range(i + 1, n):
            H[i, j] = H[j, i] = (L(x + e[i] + e[j]) - L(x + e[i] - e[j]) - L(x - e[i] + e[j])
                                 + L(x - e[i] - e[j])) / (4 * h[i] * h[j])
    J = np.empty((n, n))
    for j in range(n):
        J[:, j] = (to_constrained(x + 1e-7 * np.eye(n)[j], layout) - to_constrained(x, layout)) / 1e-7
    Jinv = np.linalg.inv(J)
    cov = np.linalg.inv(-(Jinv.T @ H @ Jinv))
    with np.errstate(invalid="ignore"):
        return np.sqrt(np.diag(cov))


nile = load("nile")
step = (np.arange(len(nile)) >= 28).astype(float)[:, None]
CASES = [
    ("airline, log passengers", np.log(load("air_passengers")), (0, 1, 1), (0, 1, 1, 12), {}),
    ("Lake Huron ARMA(1,1) + constant", load("lake_huron"), (1, 0, 1), (0, 0, 0, 0), dict(trend="c")),
    ("Nile ARMA(1,1) + constant + step", nile, (1, 0, 1), (0, 0, 0, 0), dict(trend="c", exog=step)),
    ("US deaths airline, concentrated", load("us_accidental_deaths"), (0, 1, 1), (0, 1, 1, 12),
     dict(concentrate_scale=True)),
    ("lh MA(2) + constant", load("luteinizing_hormone"), (0, 0, 2), (0, 0, 0, 0), dict(trend="c")),
    ("UK gas (0,1,2)(0,1,1,4), log", np.log(load("uk_gas")), (0, 1, 2), (0, 1, 1, 4), {}),
]

print(f"{'model':36s} {'score differences':>18s} {'second differences':>19s}   (largest relative SE error "
      "against the complex-step Hessian)")
for name, y, order, seasonal, kw in CASES:
    fit = pelmora.sarimax_fit(y, order, seasonal, **kw)
    smkw = {k: v for k, v in kw.items() if k != "trend"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = sm.tsa.SARIMAX(y, order=order, seasonal_order=seasonal, trend=kw.get("trend", "n"),
                               trend_offset=0, **smkw)
        model.ssm.tolerance = 0
        params = model.fit(start_params=np.array(fit["params"]), method="bfgs", disp=0, maxiter=500,
                           gtol=1e-9).params
        peer = model.smooth(params, cov_type="approx", cov_kwds=dict(approx_complex_step=True)).bse
    ours = np.array(pelmora.sarimax_inference(y, order, seasonal, params, **kw)["std_err"])
    n_lead = {"c": 1, "t": 1, "ct": 2}.get(kw.get("trend"), 0) + (kw["exog"].shape[1] if "exog" in kw else 0)
    plain = second_difference_se(y, order, seasonal, params, kw, n_lead)
    err = lambda se: np.nanmax(np.abs(se / peer - 1)) if np.all(np.isfinite(se)) else np.nan  # noqa: E731
    print(f"{name:36s} {err(ours):18.1e} {err(plain):19.1e}")
