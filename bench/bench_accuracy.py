"""Accuracy of the default fit on classic series, against statsmodels' best of several starts.

Series: R's datasets (files in bench/data, exported from Debian's r-base-core with their sources
in the first line) and statsmodels' own packaged data sets, every one with at least 40 values.
Models: for seasonal series the airline model and its neighbours; for level series AR, ARMA and
ARIMA with a constant. The peer's value is the best of its default L-BFGS fit, Nelder-Mead and
Powell fits each polished by L-BFGS. Reports the share of fits within 0.01 of the peer's best,
the worst gaps, how often `converged` is true well short of it, and the total time ratio.
Run with OPENBLAS_NUM_THREADS=1.
"""
import pathlib
import time
import warnings

import numpy as np
import statsmodels.api as sm

import pelmora

DATA = pathlib.Path(__file__).resolve().parent / "data"
SLACK = 0.01


def r_series():
    out = []
    for path in sorted(DATA.glob("*.csv")):
        freq = int(float(path.read_text().splitlines()[0].rsplit("frequency", 1)[1]))
        y = np.loadtxt(path, delimiter=",", skiprows=2, usecols=1)
        out.append((path.stem, y, freq))
    return out


def statsmodels_series():
    macro = sm.datasets.macrodata.load_pandas().data
    return [("macro infl", macro["infl"].values, 4), ("macro unemp", macro["unemp"].values, 4),
            ("macro log realgdp", np.log(macro["realgdp"].values), 4),
            ("sunspots", sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].values, 1)]


def models(y, freq):
    positive = np.all(y > 0)
    if freq > 1:
        z = np.log(y) if positive else y
        s = freq
        return z, [((0, 1, 1), (0, 1, 1, s), None), ((1, 1, 1), (0, 1, 1, s), None),
                   ((1, 1, 0), (1, 1, 0, s), None), ((2, 1, 0), (0, 1, 1, s), None)]
    return y, [((1, 0, 0), (0, 0, 0, 0), "c"), ((2, 0, 0), (0, 0, 0, 0), "c"), ((1, 0, 1), (0, 0, 0, 0), "c"),
               ((1, 1, 1), (0, 0, 0, 0), "c"), ((2, 0, 1), (0, 0, 0, 0), "c")]


def peer_best(y, order, seasonal, trend):
    model = sm.tsa.SARIMAX(y, order=order, seasonal_order=seasonal, trend=trend or "n", trend_offset=0)
    best, t_default = -np.inf, np.nan
    for method in ("lbfgs", "nm", "powell"):
        try:
            t0 = time.perf_counter()
            first = model.fit(method=method, maxiter=5000, disp=False)
            if method == "lbfgs":
                t_default = time.perf_counter() - t0
            polished = model.fit(start_params=first.params, method="lbfgs", maxiter=5000, disp=False)
            best = max(best, first.llf, polished.llf)
        except Exception:
            pass
    return best, t_default


def main():
    warnings.simplefilter("ignore")
    rows = []
    for name, raw, freq in r_series() + statsmodels_series():
        if len(raw) < 40:
            continue
        y, shapes = models(raw, freq)
        for order, seasonal, trend in shapes:
            t0 = time.perf_counter()
            try:
                ours = pelmora.sarimax_fit(y, order, seasonal, trend=trend)
            except Exception as e:  # a failed fit counts as a miss
                ours = {"loglike": -np.inf, "converged": False, "error": str(e)}
            t_ours = time.perf_counter() - t0
            best, t_peer = peer_best(y, order, seasonal, trend)
            gap = best - ours["loglike"]
            rows.append((name, order, seasonal, trend, gap, ours["converged"], t_ours, t_peer))
            print(f"{name:18s} {order}{seasonal} {trend or '':2s} gap {gap:10.4f} converged {ours['converged']!s:5} "
                  f"ours {t_ours * 1e3:8.1f} ms  statsmodels {t_peer * 1e3:8.1f} ms", flush=True)
    gaps = np.array([r[4] for r in rows])
    within = np.mean(gaps <= SLACK)
    short_converged = sum(1 for r in rows if r[5] and r[4] > 0.1)
    print(f"\n{len(rows)} fits: {within:.1%} within {SLACK} of statsmodels' best; "
          f"{short_converged} report converged more than 0.1 short of it")
    print("worst gaps:")
    for r in sorted(rows, key=lambda r: -r[4])[:5]:
        print(f"  {r[0]} {r[1]}{r[2]} {r[3] or ''}: {r[4]:.4f}")
    t_ours, t_peer = sum(r[6] for r in rows), np.nansum([r[7] for r in rows])
    print(f"time: ours {t_ours:.2f} s, statsmodels' default fits {t_peer:.2f} s, ratio {t_peer / t_ours:.0f}x")


if __name__ == "__main__":
    main()
