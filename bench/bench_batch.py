"""Batch work against its peers, side by side in one process.

1. 1,000 simulated monthly series of length 120, SARIMA(1,1,1)(0,1,1,12):
   sarimax_batch_fit against a loop of statsmodels' SARIMAX(...).fit() (a subset of 50, scaled up)
   and against statsforecast's ARIMA with the same fixed order on n_jobs=2. Series per second, and
   the log-likelihood gap (ours minus the peer's) of every fit, all parameter sets scored by one
   yardstick: statsmodels' exact likelihood with the steady-state shortcut off (ssm.tolerance = 0).
2. Scaling: the same batch fit with the process pinned to one core (taskset -c 0) against both.
3. 10,000 series of length 120: sarimax_batch_loglike against a Python loop of sarimax_loglike,
   and the peak memory that each adds to the process (fresh processes, peak resident size).

Run as
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_batch.py
(the peers' BLAS single-threaded and on its native kernel). Peers: `bench/requirements.txt`.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402

import pelmora  # noqa: E402
from statsforecast.models import ARIMA  # noqa: E402


class Fallback(ARIMA):
    """Marks the series on which statsforecast's own fit raised (its worker processes need the
    class at module level)."""

ORDER, SEASONAL = (1, 1, 1), (0, 1, 1, 12)
N_SERIES, LENGTH, STATSMODELS_SUBSET = 1000, 120, 50
N_LOGLIKE = 10_000
LOGLIKE_PARAMS = np.array([0.4, -0.3, -0.6, 1.0])


def simulate(count, n, seed, burn=60):
    """(1 - phi B)(1 - B)(1 - B^12) y = (1 + theta B)(1 + Theta B^12) e, coefficients drawn per series."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        phi, theta, big_theta = rng.uniform(0.2, 0.7), rng.uniform(-0.6, -0.1), rng.uniform(-0.8, -0.3)
        ma = np.zeros(14)
        ma[[0, 1, 12, 13]] = [1.0, theta, big_theta, theta * big_theta]
        w = lfilter(ma, [1.0, -phi], rng.standard_normal(n + burn))
        diff = np.zeros(14)
        diff[[0, 1, 12, 13]] = [1.0, -1.0, -1.0, 1.0]
        out.append(100.0 + lfilter([1.0], diff, w)[burn:])
    return out


def yardstick(y, params):
    """statsmodels' exact log-likelihood at (ar, ma, seasonal ma, sigma2)."""
    import statsmodels.api as sm
    model = sm.tsa.SARIMAX(y, order=ORDER, seasonal_order=SEASONAL)
    model.ssm.tolerance = 0.0
    return model.loglike(np.asarray(params, dtype=float))


def gap_line(name, ours, peer):
    gap = np.asarray(ours) - np.asarray(peer)
    return (f"  log-likelihood gap vs {name} (ours - peer, same yardstick): mean {gap.mean():+.4f}, "
            f"worst {gap.min():+.4f}, ours better or equal (to 1e-6) on {np.sum(gap >= -1e-6)}/{gap.size}")


def batch_fit_seconds(series):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        out = pelmora.sarimax_batch_fit(series, ORDER, SEASONAL)
        return time.perf_counter() - t0, out


def fits_against_peers(series):
    import pandas as pd
    import statsmodels.api as sm
    from statsforecast import StatsForecast

    print(f"1. {len(series)} series of length {LENGTH}, SARIMA{ORDER}x{SEASONAL}")
    t_ours, ours = min((batch_fit_seconds(series) for _ in range(2)), key=lambda r: r[0])
    failed = [r for r in ours if "error" in r]
    print(f"  pelmora sarimax_batch_fit: {t_ours:.2f} s, {len(series) / t_ours:.0f} series/s "
          f"({len(failed)} failed)")

    # statsmodels, one fit after the other, on a subset.
    subset = series[:STATSMODELS_SUBSET]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        sm_params = [sm.tsa.SARIMAX(y, order=ORDER, seasonal_order=SEASONAL).fit(disp=False).params
                     for y in subset]
        t_sm = (time.perf_counter() - t0) * len(series) / len(subset)
    print(f"  statsmodels loop: {t_sm:.1f} s for {len(series)} (from {len(subset)}), "
          f"{len(series) / t_sm:.1f} series/s -> ratio {t_sm / t_ours:.0f}x")

    # statsforecast on two worker processes; one small fit first so that nothing is compiled
    # or imported inside the timed run.
    def frame(ys):
        ds = pd.date_range("2000-01-01", periods=LENGTH, freq="MS")
        return pd.DataFrame({"unique_id": np.repeat([f"s{i:05d}" for i in range(len(ys))], LENGTH),
                             "ds": np.tile(ds, len(ys)), "y": np.concatenate(ys)})

    def statsforecast_fit(ys):
        # Its CSS-ML fit raises on a few series; those fall back to its plain ML fit and are
        # counted as its failures.
        model = ARIMA(order=ORDER, season_length=12, seasonal_order=SEASONAL[:3])
        fallback = Fallback(order=ORDER, season_length=12, seasonal_order=SEASONAL[:3], method="ML")
        sf = StatsForecast(models=[model], freq="MS", n_jobs=2, fallback_model=fallback)
        data = frame(ys)
        t0 = time.perf_counter()
        sf.fit(data)
        return time.perf_counter() - t0, sf

    statsforecast_fit(series[:4])
    t_sf, sf = min((statsforecast_fit(series) for _ in range(2)), key=lambda r: r[0])
    sf_params, sf_failed = [], 0
    for i in range(len(series)):
        fitted = sf.fitted_[i, 0]
        m = fitted.model_
        failed = type(fitted).__name__ == "Fallback"
        sf_failed += failed
        sf_params.append(None if failed else
                         [m["coef"]["ar1"], m["coef"]["ma1"], m["coef"]["sma1"], m["sigma2"]])
    print(f"  statsforecast ARIMA, n_jobs=2: {t_sf:.2f} s, {len(series) / t_sf:.0f} series/s "
          f"-> ratio {t_sf / t_ours:.1f}x ({sf_failed} failed)")

    # One yardstick for every parameter set.
    ours_ll = [yardstick(y, r["params"]) if "params" in r else -np.inf for y, r in zip(series, ours)]
    print(gap_line("statsmodels", ours_ll[:len(subset)], [yardstick(y, p) for y, p in zip(subset, sm_params)]))
    kept = [i for i, p in enumerate(sf_params) if p is not None]
    print(gap_line("statsforecast", [ours_ll[i] for i in kept], [yardstick(series[i], sf_params[i]) for i in kept]))
    own = np.array([r["loglike"] for r in ours if "loglike" in r])
    agree = np.max(np.abs(own - np.array([v for v, r in zip(ours_ll, ours) if "loglike" in r])))
    print(f"  (our reported log-likelihoods against the yardstick at our estimates: max difference {agree:.2e})")
    return t_ours


def scaling(series_seed):
    print("2. Scaling of the same batch fit")
    runs = {"0": [], "0,1": []}
    for _ in range(2):  # interleaved, so both see the same machine
        for cores in runs:
            run = subprocess.run(["taskset", "-c", cores, sys.executable, __file__, "--child", "fit",
                                  "--seed", str(series_seed)], capture_output=True, text=True, check=True)
            runs[cores].append(json.loads(run.stdout))
    one, both = (min(runs[c], key=lambda r: r["seconds"]) for c in ("0", "0,1"))
    # CPU time shows the work done; against the wall time it shows the cores the run was given.
    print(f"  taskset -c 0: {one['seconds']:.2f} s (CPU {one['cpu']:.2f} s); taskset -c 0,1: "
          f"{both['seconds']:.2f} s (CPU {both['cpu']:.2f} s) -> {one['seconds'] / both['seconds']:.2f}x")


def loglike_against_loop():
    print(f"3. {N_LOGLIKE} series of length {LENGTH}: log-likelihoods at fixed parameters")
    series = simulate(N_LOGLIKE, LENGTH, seed=11)
    flags = dict(enforce_stationarity=False, enforce_invertibility=False)  # the batch call's defaults
    t_batch = t_loop = np.inf
    for _ in range(3):
        t0 = time.perf_counter()
        batch = pelmora.sarimax_batch_loglike(series, ORDER, SEASONAL, LOGLIKE_PARAMS)
        t_batch = min(t_batch, time.perf_counter() - t0)
        t0 = time.perf_counter()
        loop = [pelmora.sarimax_loglike(y, ORDER, SEASONAL, LOGLIKE_PARAMS, **flags) for y in series]
        t_loop = min(t_loop, time.perf_counter() - t0)
    worst = max(abs(b["loglike"] - v) / abs(v) for b, v in zip(batch, loop))
    print(f"  sarimax_batch_loglike: {t_batch * 1e3:.0f} ms; loop of sarimax_loglike: {t_loop * 1e3:.0f} ms "
          f"-> ratio {t_loop / t_batch:.1f}x (largest relative difference {worst:.1e})")
    for what in ("loglike", "loop"):
        run = subprocess.run([sys.executable, __file__, "--child", what], capture_output=True, text=True,
                             check=True)
        r = json.loads(run.stdout)
        print(f"  peak memory added by the {'batch call' if what == 'loglike' else 'Python loop'}: "
              f"{r['added_mib']:.1f} MiB (inputs {r['input_mib']:.1f} MiB)")


def child(what, seed):
    """Runs one measurement in a fresh process and reports it as JSON."""
    if what == "fit":
        series = simulate(N_SERIES, LENGTH, seed)
        cpu0 = time.process_time()
        seconds, _ = batch_fit_seconds(series)
        print(json.dumps({"seconds": seconds, "cpu": time.process_time() - cpu0}))
        return
    series = simulate(N_LOGLIKE, LENGTH, seed=11)
    flags = dict(enforce_stationarity=False, enforce_invertibility=False)
    # The peak resident size is reset to the current one, so the peak after the call is its own.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    if what == "loglike":
        out = pelmora.sarimax_batch_loglike(series, ORDER, SEASONAL, LOGLIKE_PARAMS)
    else:
        out = [pelmora.sarimax_loglike(y, ORDER, SEASONAL, LOGLIKE_PARAMS, **flags) for y in series]
    peak = status_kib("VmHWM")
    assert len(out) == N_LOGLIKE
    print(json.dumps({"added_mib": (peak - before) / 1024, "input_mib": sum(y.nbytes for y in series) / 2**20}))


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", choices=["fit", "loglike", "loop"])
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--only", choices=["fits", "scaling", "loglike"])
    args = parser.parse_args()
    if args.child:
        child(args.child, args.seed)
        return
    try:
        from threadpoolctl import threadpool_info
        blas = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        print(f"peers' BLAS: {blas}")
    except ImportError:
        pass
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    if args.only in (None, "fits"):
        fits_against_peers(simulate(N_SERIES, LENGTH, args.seed))
    if args.only in (None, "scaling"):
        scaling(args.seed)
    if args.only in (None, "loglike"):
        loglike_against_loop()
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
