"""Start phase of long seasonal fits: start values and pre-estimation before the first iteration.

For each model, the best of a few runs of: the fit with maxiter=1 (start values, CSS pre-
estimation, warm start, one L-BFGS-B iteration and the final likelihood); the same fit given the
regression start as start_params, which skips the pre-estimation; their difference, the
pre-estimation; the fit with maxiter=0 (start values and one likelihood at them); and one
log-likelihood evaluation for scale. The series are simulated as in tests/python/test_start.py.
"""
import pathlib
import sys
import time
import warnings

import numpy as np

import pelmora

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from test_start import simulate_daily, simulate_hourly  # noqa: E402

MODELS = [("(0,0,0)(2,0,0,365), 1200 days", simulate_daily, (0, 0, 0), (2, 0, 0, 365)),
          ("(3,1,3)(2,1,2,24), 2000 hours", simulate_hourly, (3, 1, 3), (2, 1, 2, 24))]


def best_seconds(fn, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


warnings.simplefilter("ignore")
for name, simulate, order, seasonal in MODELS:
    y = simulate()
    t0, zero = best_seconds(lambda: pelmora.sarimax_fit(y, order, seasonal, maxiter=0))
    t1, one = best_seconds(lambda: pelmora.sarimax_fit(y, order, seasonal, maxiter=1))
    start = np.array(zero["params"])
    tg, _ = best_seconds(lambda: pelmora.sarimax_fit(y, order, seasonal, maxiter=1, start_params=start))
    tl, _ = best_seconds(lambda: pelmora.sarimax_loglike(y, order, seasonal, start))
    print(f"{name}: maxiter=1 {t1:.3f} s, given start {tg:.3f} s, pre-estimation {max(t1 - tg, 0):.3f} s; "
          f"maxiter=0 {t0:.3f} s, one loglike {tl:.3f} s (loglike {zero['loglike']:.3f} -> {one['loglike']:.3f})")
