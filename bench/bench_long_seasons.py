"""Long seasonal models against statsmodels, side by side in one process, at equal log-likelihood.

Rows (each can be chosen or skipped by name; see --help):
  airline-fit     default fits of (0,1,1)(0,1,1,12) and (1,1,1)(1,1,1,12) on the log air passengers
  weekly-loglike  one log-likelihood of (1,0,1)(1,1,1,52) on 10 simulated years
  weekly-fit      default fit of the weekly airline (0,1,1)(0,1,1,52) on 10 simulated years
  daily-fit       default fit of (1,0,1)(0,1,1,365), simple differencing, 4 simulated years
  daily-memory    peak resident memory of that daily fit, in a subprocess

Every row first checks that both libraries give the same log-likelihood at the same parameters
(1e-8 relative), the peer run with ssm.tolerance = 0: its default filter stops updating its
covariance once it looks converged, which on seasonal models can happen too early to be exact.
The peer's timings use its default settings. Timing rounds alternate between the two libraries
and the best of each is kept.

The daily fit takes statsmodels hours, so that row times one of its log-likelihood evaluations,
and checks our optimum by evaluating its log-likelihood there and letting its own L-BFGS (default
finite-difference gradient) run a few capped iterations from it.
"""
import os

# The peer's dense products go through OpenBLAS; one thread, like ours, keeps the comparison fair.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import argparse
import pathlib
import resource
import subprocess
import sys
import time
import warnings

import numpy as np

import pelmora

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROWS = ("airline-fit", "weekly-loglike", "weekly-fit", "daily-fit", "daily-memory")
AGREEMENT = 1e-8  # relative, both libraries at the same parameters
LOGLIKE_SLACK = 0.01  # our fitted log-likelihood may trail the peer's by at most this

# Simulated models: (order, seasonal, true params, length, seed, simple_differencing).
WEEKLY_LOGLIKE = ((1, 0, 1), (1, 1, 1, 52), [0.5, 0.3, 0.4, -0.6, 1.0], 520, 52, False)
WEEKLY_FIT = ((0, 1, 1), (0, 1, 1, 52), [-0.4, -0.6, 1.0], 520, 520, False)
DAILY_FIT = ((1, 0, 1), (0, 1, 1, 365), [0.6, 0.3, -0.6, 1.0], 1461, 365, True)


def lag_poly(coefs, step, sign):
    """1 + sign * sum_i c_i L^(i * step) as a coefficient array."""
    out = np.zeros(len(coefs) * step + 1)
    out[0] = 1.0
    for i, c in enumerate(coefs, start=1):
        out[i * step] = sign * c
    return out


def simulate(order, seasonal, params, n, seed, burn=2000):
    """A draw from the SARIMA model: the ARMA part by its recursion after a burn-in, then the
    seasonal and the regular integrations started from zero."""
    p, d, q = order
    P, D, Q, s = seasonal
    params = list(params)
    ar, ma = params[:p], params[p:p + q]
    sar, sma = params[p + q:p + q + P], params[p + q + P:p + q + P + Q]
    ar_poly = np.convolve(lag_poly(ar, 1, -1.0), lag_poly(sar, s, -1.0))
    ma_poly = np.convolve(lag_poly(ma, 1, 1.0), lag_poly(sma, s, 1.0))
    ar_terms = [(i, c) for i, c in enumerate(ar_poly) if i > 0 and c != 0.0]
    ma_terms = [(j, c) for j, c in enumerate(ma_poly) if c != 0.0]
    rng = np.random.default_rng(seed)
    e = rng.normal(scale=np.sqrt(params[-1]), size=n + burn)
    x = np.zeros(n + burn)
    for t in range(n + burn):
        x[t] = sum(c * e[t - j] for j, c in ma_terms if j <= t) - sum(c * x[t - i] for i, c in ar_terms if i <= t)
    y = x[burn:]
    for _ in range(D):
        y = y.copy()
        for t in range(s, n):
            y[t] += y[t - s]
    for _ in range(d):
        y = np.cumsum(y)
    return y


def simulated(case):
    order, seasonal, params, n, seed, simple = case
    return simulate(order, seasonal, params, n, seed), order, seasonal, np.array(params), simple


def air_passengers():
    return np.log(np.loadtxt(ROOT / "examples" / "air_passengers.csv", delimiter=",", skiprows=2, usecols=1))


# --- the peer -----------------------------------------------------------------------------------

def peer_model(y, order, seasonal, simple=False, exact=False):
    import statsmodels.api as sm

    model = sm.tsa.SARIMAX(y, order=order, seasonal_order=seasonal, simple_differencing=simple)
    if exact:
        # Never switch to the steady state: an exact filter up to rounding.
        model.ssm.tolerance = 0.0
    return model


class CountingLoglike:
    """Installed on a peer model, counts its log-likelihood evaluations (complex-valued ones are
    complex-step derivatives)."""

    def __init__(self, model):
        self.inner = model.loglike
        self.real = 0
        self.complex = 0
        model.loglike = self

    def __call__(self, params, *args, **kwargs):
        if np.iscomplexobj(params):
            self.complex += 1
        else:
            self.real += 1
        return self.inner(params, *args, **kwargs)

    def reset(self):
        self.real = self.complex = 0


class EvaluationCap(Exception):
    pass


def peer_search(model, start, start_loglike, step_scale=1e-4, maxiter=2, maxls=5, max_evaluations=16):
    """Whether the peer's own optimiser finds a better point near ours: scipy's L-BFGS-B, the routine
    statsmodels' fit() calls, on the objective fit() gives it (-loglike / nobs in the unconstrained
    parameters) with fit()'s default gradient (forward differences, step 1e-5), capped. The variables
    are scaled by step_scale because L-BFGS-B sets its first trial step to unit length, which from
    an optimum costs a dozen line-search trials of n_params + 1 evaluations each; the difference
    step (1e-5) and the gradient tolerance (scipy's 1e-5) keep their values in the unconstrained
    parameters. Returns the best log-likelihood it saw."""
    from scipy.optimize import fmin_l_bfgs_b

    u0 = model.untransform_params(start)
    seen = {u0.tobytes(): start_loglike}
    order = []  # (unconstrained params, loglike) in the order evaluated
    iterations = []

    def objective(z):
        u = u0 + step_scale * z
        key = u.tobytes()
        if key not in seen:
            if len(seen) > max_evaluations:
                raise EvaluationCap
            seen[key] = model.loglike(u, transformed=False)
            order.append((u, seen[key]))
        return -seen[key] / model.nobs

    t0 = time.perf_counter()
    try:
        _, _, info = fmin_l_bfgs_b(objective, np.zeros(len(u0)), approx_grad=True, epsilon=1e-5 / step_scale,
                                   pgtol=1e-5 * step_scale, maxiter=maxiter, maxls=maxls,
                                   callback=lambda z: iterations.append(1))
        stop = str(info["task"]).strip()
    except EvaluationCap:
        stop = f"stopped at the cap of {max_evaluations} evaluations"
    # The first probes are its difference gradient at the start, one parameter at a time.
    gradient = [(ll - start_loglike) / (u - u0)[i] for i, (u, ll) in enumerate(order[:len(u0)])
                if np.count_nonzero(u != u0) == 1 and u[i] != u0[i]]
    return {"best": max(seen.values()), "evaluations": len(seen) - 1, "iterations": len(iterations),
            "seconds": time.perf_counter() - t0, "stop": stop,
            "gradient": np.array(gradient) if len(gradient) == len(u0) else None}


def check_agreement(ours, peer, where):
    """Both libraries' log-likelihoods at the same parameters; the relative gap is returned."""
    rel = abs(ours - peer) / abs(peer)
    if not rel <= AGREEMENT:
        raise AssertionError(f"{where}: pelmora {ours!r}, statsmodels {peer!r}, relative gap {rel:.2e} > {AGREEMENT}")
    return rel


# --- timing -------------------------------------------------------------------------------------

def interleaved_best(fns, numbers, rounds):
    """Best seconds per call of each function over rounds that alternate between them, and the
    last value each returned."""
    best = [np.inf] * len(fns)
    last = [None] * len(fns)
    for _ in range(rounds):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            t0 = time.perf_counter()
            for _ in range(number):
                last[i] = fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / number)
    return best, last


def calls_per_round(seconds_per_call, budget=0.25):
    return max(1, int(budget / max(seconds_per_call, 1e-9)))


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_model(order, seasonal):
    return "({},{},{})({},{},{},{})".format(*order, *seasonal)


def fmt_vector(values):
    return "n/a" if values is None else ", ".join(f"{v:.1e}" for v in values)


def fmt_ll(ours, peer):
    return f"{ours:.4f} / {peer:.4f}"


def row(name, ours, peer, ratio, loglike, target, met):
    return {"row": name, "ours": ours, "peer": peer, "ratio": ratio, "loglike": loglike, "target": target, "met": met}


# --- rows ---------------------------------------------------------------------------------------

def fit_row(name, y, order, seasonal, rounds, target_ratio, notes, simple=False):
    """A default fit of each library, timed; ours must be target_ratio times faster and at least as
    good as the peer's optimum, both optima scored by the exact peer filter."""
    exact = peer_model(y, order, seasonal, simple, exact=True)
    t0 = time.perf_counter()
    warm = pelmora.sarimax_fit(y, order, seasonal, simple_differencing=simple)
    warm_seconds = time.perf_counter() - t0
    rel_ours = check_agreement(warm["loglike"], exact.loglike(np.array(warm["params"])), f"{name} at our optimum")

    model = peer_model(y, order, seasonal, simple)
    counter = CountingLoglike(model)
    evaluations = []

    def peer_fit():
        counter.reset()
        res = model.fit(disp=False)
        evaluations.append((counter.real, counter.complex))
        return res

    (t_ours, t_peer), (ours, res) = interleaved_best(
        [lambda: pelmora.sarimax_fit(y, order, seasonal, simple_differencing=simple), peer_fit],
        [calls_per_round(warm_seconds), 1], rounds)
    peer_params = np.asarray(res.params)
    peer_ll = exact.loglike(peer_params)
    rel_peer = check_agreement(
        pelmora.sarimax_loglike(y, order, seasonal, peer_params, simple_differencing=simple), peer_ll,
        f"{name} at the peer's optimum")
    ratio = t_peer / t_ours
    ok = ratio >= target_ratio and ours["loglike"] >= peer_ll - LOGLIKE_SLACK
    real, cplx = evaluations[-1]
    notes.append(f"{name} {fmt_model(order, seasonal)}: agreement {max(rel_ours, rel_peer):.1e} relative; statsmodels fit: "
                 f"{res.mle_retvals['iterations']} iterations, {real} loglike evaluations"
                 + (f" (+{cplx} complex-step)" if cplx else "")
                 + f", llf by its default filter {res.llf:.6f}; ours: {ours['n_iter']} iterations, "
                 f"loglike {ours['loglike'] - peer_ll:+.1e} against the peer's exact one")
    return row(f"{name} {fmt_model(order, seasonal)}", fmt_time(t_ours), fmt_time(t_peer), f"{ratio:.1f}x",
               fmt_ll(ours["loglike"], peer_ll), f">= {target_ratio}x, ll >= peer-{LOGLIKE_SLACK}", ok)


def bench_airline_fit(notes):
    y = air_passengers()
    return [fit_row("airline-fit", y, (0, 1, 1), (0, 1, 1, 12), 5, 40, notes),
            fit_row("airline-fit", y, (1, 1, 1), (1, 1, 1, 12), 5, 40, notes)]


def bench_weekly_loglike(notes):
    y, order, seasonal, params, simple = simulated(WEEKLY_LOGLIKE)
    ours = pelmora.sarimax_loglike(y, order, seasonal, params)
    exact = peer_model(y, order, seasonal, exact=True).loglike(params)
    rel = check_agreement(ours, exact, "weekly-loglike")
    model = peer_model(y, order, seasonal)
    t0 = time.perf_counter()
    default_ll = model.loglike(params)
    peer_once = time.perf_counter() - t0
    t0 = time.perf_counter()
    pelmora.sarimax_loglike(y, order, seasonal, params)
    ours_once = time.perf_counter() - t0
    (t_ours, t_peer), _ = interleaved_best(
        [lambda: pelmora.sarimax_loglike(y, order, seasonal, params), lambda: model.loglike(params)],
        [calls_per_round(ours_once), calls_per_round(peer_once)], 7)
    ratio = t_peer / t_ours
    notes.append(f"weekly-loglike {fmt_model(order, seasonal)}, n={len(y)}: agreement {rel:.1e} relative; "
                 f"statsmodels' default filter gives {default_ll:.6f} ({default_ll - exact:+.2e} from exact)")
    return [row(f"weekly-loglike {fmt_model(order, seasonal)}", fmt_time(t_ours), fmt_time(t_peer), f"{ratio:.1f}x",
                fmt_ll(ours, exact), ">= 100x", ratio >= 100)]


def bench_weekly_fit(notes):
    y, order, seasonal, params, simple = simulated(WEEKLY_FIT)
    rel = check_agreement(pelmora.sarimax_loglike(y, order, seasonal, params),
                          peer_model(y, order, seasonal, exact=True).loglike(params), "weekly-fit at the true params")
    out = fit_row("weekly-fit", y, order, seasonal, 2, 50, notes)
    notes[-1] += f"; agreement at the true params {rel:.1e}"
    return [out]


def bench_daily_fit(notes):
    y, order, seasonal, params, simple = simulated(DAILY_FIT)
    exact = peer_model(y, order, seasonal, simple, exact=True)
    rel_true = check_agreement(pelmora.sarimax_loglike(y, order, seasonal, params, simple_differencing=simple),
                               exact.loglike(params), "daily-fit at the true params")

    model = peer_model(y, order, seasonal, simple)
    optimum = {}

    def ours_fit():
        out = pelmora.sarimax_fit(y, order, seasonal, simple_differencing=simple)
        optimum.setdefault("params", np.array(out["params"]))
        return out

    # One peer evaluation at our optimum per round (the first round of ours sets it).
    (t_ours, t_peer), (ours, default_ll) = interleaved_best(
        [ours_fit, lambda: model.loglike(optimum["params"])], [1, 1], 2)
    p_ours = np.array(ours["params"])
    ours_ll = ours["loglike"]
    peer_at_ours = exact.loglike(p_ours)
    rel_opt = check_agreement(pelmora.sarimax_loglike(y, order, seasonal, p_ours, simple_differencing=simple),
                              peer_at_ours, "daily-fit at our optimum")

    search = peer_search(exact, p_ours, peer_at_ours)
    peer_best = search["best"]
    ok = t_ours < 5.0 and ours_ll >= peer_best - LOGLIKE_SLACK
    notes.append(f"daily-fit {fmt_model(order, seasonal)} simple_differencing, n={len(y)}: agreement "
                 f"{max(rel_true, rel_opt):.1e} relative (true params, our optimum); the peer column is ONE "
                 f"statsmodels loglike at our optimum (default filter: {default_ll:.6f}); ours: {ours['n_iter']} "
                 f"iterations")
    notes.append(f"daily-fit check: L-BFGS-B on statsmodels' fit objective from our optimum, its default gradient "
                 f"(forward differences, step 1e-5), exact filter: {search['iterations']} iterations, "
                 f"{search['evaluations']} loglike evaluations, {search['seconds']:.0f} s ({search['stop']}); "
                 f"best llf seen {peer_best:.6f} ({peer_best - ours_ll:+.2e} against ours); its loglike gradient at "
                 f"our optimum [{fmt_vector(search['gradient'])}] per unconstrained unit")
    return [row(f"daily-fit {fmt_model(order, seasonal)}", fmt_time(t_ours), fmt_time(t_peer) + " (1 ll)",
                f"{t_peer / t_ours:.2f}x", fmt_ll(ours_ll, peer_best), f"< 5 s, ll >= peer-{LOGLIKE_SLACK}", ok)]


def child_rss_kib(mode):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", mode], env=env, check=True,
                         capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def bench_daily_memory(notes):
    baseline = child_rss_kib("baseline")
    fitted = child_rss_kib("daily-fit")
    extra_mb = (fitted - baseline) / 1024
    notes.append(f"daily-memory: peak RSS {fitted / 1024:.1f} MB for the fit, {baseline / 1024:.1f} MB for a "
                 f"process that only imports numpy and pelmora")
    return [row("daily-memory (1,0,1)(0,1,1,365)", f"{extra_mb:.1f} MB", "-", "-", "-", "< 100 MB", extra_mb < 100)]


def peak_rss_kib():
    """This process image's peak resident set. On Linux ru_maxrss is no use here: a child started by
    fork and exec inherits the parent's high-water mark (the parent holds statsmodels and the data),
    while VmHWM belongs to the image started by exec."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(mode):
    """Run in a subprocess: the daily fit (or nothing), then print the peak resident set in KiB."""
    if mode == "daily-fit":
        y, order, seasonal, _, simple = simulated(DAILY_FIT)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pelmora.sarimax_fit(y, order, seasonal, simple_differencing=simple)
    print(peak_rss_kib())


BENCHES = {
    "airline-fit": bench_airline_fit,
    "weekly-loglike": bench_weekly_loglike,
    "weekly-fit": bench_weekly_fit,
    "daily-fit": bench_daily_fit,
    "daily-memory": bench_daily_memory,
}


def print_table(rows):
    head = row("row", "ours", "peer", "ratio", "loglike ours / peer", "target", "met")
    cols = list(head)
    text = [[r[c] if c != "met" or isinstance(r[c], str) else ("yes" if r[c] else "NO") for c in cols]
            for r in [head] + rows]
    widths = [max(len(t[i]) for t in text) for i in range(len(cols))]
    for j, t in enumerate(text):
        print("  ".join(v.ljust(w) for v, w in zip(t, widths)).rstrip())
        if j == 0:
            print("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rows", nargs="*", metavar="ROW", help=f"rows to run (default: all): {', '.join(ROWS)}")
    parser.add_argument("--skip", action="append", default=[], choices=ROWS, metavar="ROW", help="row to leave out")
    parser.add_argument("--child", choices=("baseline", "daily-fit"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        parser.error(f"unknown rows {unknown}; choose from {', '.join(ROWS)}")
    selected = [r for r in (args.rows or ROWS) if r not in args.skip]

    import statsmodels

    print(f"pelmora {pelmora.version()}, statsmodels {statsmodels.__version__}, numpy {np.__version__}, "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}, {os.cpu_count()} cores")
    default_tolerance = peer_model(air_passengers(), (0, 1, 1), (0, 1, 1, 12)).ssm.tolerance
    print(f"statsmodels timed with its default settings (ssm.tolerance = {default_tolerance:g}); "
          "its log-likelihoods in the table come from ssm.tolerance = 0")
    rows, notes = [], []
    start = time.perf_counter()
    for name in selected:
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rows += BENCHES[name](notes)
        print(f"  {name}: done in {time.perf_counter() - t0:.0f} s", flush=True)
    print()
    print_table(rows)
    print()
    for note in notes:
        print(f"- {note}")
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
