"""Accuracy under rescaling of the data: for y times 10^k, k = -8 ... 8, the relative difference
of each result from the unscaled problem's result transformed exactly (log-likelihood + N k ln 10,
sigma2 and variances / 10^(2k), means, residuals, intervals / 10^k). Differences are relative to
the largest magnitude of each result vector; variances after the burn. The first column also
gives the difference of the log-likelihood from the exact diffuse likelihood (that of the
differenced data, from its autocovariances), which no rescaling can reach by chance."""
import pathlib
import sys
import warnings

import numpy as np
from scipy.linalg import solve_triangular, toeplitz

import pelmora

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from conftest import load_series  # noqa: E402

warnings.simplefilter("ignore")


def difference(y, d, D, s):
    for _ in range(D):
        y = y[s:] - y[:-s]
    for _ in range(d):
        y = np.diff(y)
    return y


def exact_ma_loglike(w, psi, sigma2):
    n, q = len(w), len(psi) - 1
    gamma = np.zeros(n)
    for j in range(min(q, n - 1) + 1):
        gamma[j] = sigma2 * np.dot(psi[: q + 1 - j], psi[j:])
    chol = np.linalg.cholesky(toeplitz(gamma))
    z = solve_triangular(chol, w, lower=True)
    return -0.5 * (n * np.log(2 * np.pi) + 2 * np.sum(np.log(np.diag(chol))) + z @ z)


def rel(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


def table(name, y, order, seasonal, params, psi):
    w = difference(y, order[1], seasonal[1], seasonal[3])
    n_used, burn = len(w), len(y) - len(w)
    exact = exact_ma_loglike(w, psi, params[-1])
    p0 = np.array(params, dtype=float)
    base = dict(ll=pelmora.sarimax_loglike(y, order, seasonal, p0),
                fc=pelmora.sarimax_forecast(y, order, seasonal, p0, steps=12),
                res=pelmora.sarimax_residuals(y, order, seasonal, p0),
                fit=pelmora.sarimax_fit(y, order, seasonal))
    print(f"\n{name}")
    print(f"{'k':>3} {'sigma2':>8} {'ll-exact':>9} {'loglike':>9} {'fc mean':>9} {'fc var':>9} {'fc ci':>9} "
          f"{'resid':>9} {'res var':>9} {'fit par':>9} {'fit ll':>9}")
    for k in range(-8, 9):
        c = 10.0**k
        p = p0.copy()
        p[-1] *= c * c
        yk = y * c
        try:
            ll = pelmora.sarimax_loglike(yk, order, seasonal, p)
            fc = pelmora.sarimax_forecast(yk, order, seasonal, p, steps=12)
            rs = pelmora.sarimax_residuals(yk, order, seasonal, p)
            ft = pelmora.sarimax_fit(yk, order, seasonal)
        except (ValueError, RuntimeError) as e:
            print(f"{k:>3} {type(e).__name__}: {e}")
            continue
        fp = np.array(ft["params"])
        fp[-1] /= c * c
        row = [abs(ll + n_used * np.log(c) - exact) / abs(exact),
               rel(ll + n_used * np.log(c), base["ll"]),
               rel(np.array(fc["mean"]) / c, base["fc"]["mean"]),
               rel(np.array(fc["variance"]) / c**2, base["fc"]["variance"]),
               max(rel(np.array(fc["ci_lower"]) / c, base["fc"]["ci_lower"]),
                   rel(np.array(fc["ci_upper"]) / c, base["fc"]["ci_upper"])),
               rel(np.array(rs["residuals"]) / c, base["res"]["residuals"]),
               rel(np.array(rs["prediction_variances"][burn:]) / c**2, base["res"]["prediction_variances"][burn:]),
               rel(fp, base["fit"]["params"]),
               rel(ft["loglike"] + n_used * np.log(c), base["fit"]["loglike"])]
        print(f"{k:>3} {p[-1]:8.1e} " + " ".join(f"{v:9.1e}" for v in row))


air = np.log(load_series("air_passengers"))
table("airline model on log passengers, (0,1,1)(0,1,1,12), theta = -0.4, Theta = -0.6, sigma2 = 0.0014",
      air, (0, 1, 1), (0, 1, 1, 12), [-0.4, -0.6, 0.0014],
      np.convolve([1.0, -0.4], np.r_[1.0, np.zeros(11), -0.6]))
table("level series: Nile, (0,1,1), theta = -0.7, sigma2 = 20000",
      load_series("nile"), (0, 1, 1), (0, 0, 0, 0), [-0.7, 20000.0], np.array([1.0, -0.7]))
