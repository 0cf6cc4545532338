"""A long table of many short monthly series through `pelmora.forecast_table` (a fit and a 12-month
forecast per series), on pandas and on a local Dask cluster.

The table: --n series (100,000 by default) of the airline model (0,1,1)(0,1,1,12), each of its
own length (60 to 120 months, all ending in December 2025) and coefficients, with a few broken
on purpose: too short for the model, a NaN inside, constant. It is written once as Parquet files
(one per partition) under --data. Each path then runs in a fresh process that reads the files and
forecasts every series:

- pandas: `pd.read_parquet` and `forecast_table` on the whole table (batch calls on this process's
  worker pool, `chunk_size` series at a time);
- dask/W: a `distributed.LocalCluster` of W worker processes with one thread each, for each W
  of --workers (1 and 2 by default), `dd.read_parquet` and `forecast_table` on the Dask
  DataFrame, the result collected by the driver. The workers are spawned (the default), so each
  owns its worker pool, whose batch calls use all cores: two workers on two cores run four pool
  threads.

Reported: wall time, series per second and CPU time (all threads of all processes) of each path
(reading included); the overhead of Dask over pandas in both (on a shared machine the CPU time
is the steadier figure: other jobs stretch the wall time of whichever path they overlap); the
peak resident memory of the driver and of each worker (VmHWM, a worker's through `client.run`);
the number of series that failed; and the load average before and after each path.

    .venv/bin/python bench/bench_table.py              # 100,000 series: 10 to 30 minutes on 2 shared cores
    .venv/bin/python bench/bench_table.py --n 5000     # a quick look
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

ORDER, SEASONAL, H = (0, 1, 1), (0, 1, 1, 12), 12
LAST_MONTH = "2025-12-01"


def simulate(n_series, seed):
    """(1 - B)(1 - B^12) y = (1 + theta B)(1 + Theta B^12) e, coefficients drawn per series, as a
    long table; the last few series broken."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    longest, burn = 120, 26
    size = longest + burn
    theta = rng.uniform(-0.7, -0.1, size=(n_series, 1))
    big_theta = rng.uniform(-0.8, -0.2, size=(n_series, 1))
    e = rng.normal(scale=0.05, size=(n_series, size + 13))
    w = e[:, 13:] + theta * e[:, 12:-1] + big_theta * e[:, 1:-12] + theta * big_theta * e[:, :-13]
    z = np.empty_like(w)
    for r in range(12):
        z[:, r::12] = np.cumsum(w[:, r::12], axis=1)
    y = 5.0 + np.cumsum(z, axis=1)[:, burn:]
    lengths = rng.integers(60, longest + 1, size=n_series)
    broken = max(3, n_series // 20_000)
    lengths[-broken:] = 8                      # too short for the airline model
    y[-2 * broken:-broken, -30] = np.nan       # a NaN inside
    y[-3 * broken:-2 * broken, :] = 1.0        # constant
    rows = np.concatenate([np.arange(longest - n, longest) for n in lengths])
    series = np.repeat(np.arange(n_series), lengths)
    months = pd.date_range(end=LAST_MONTH, periods=longest, freq="MS")
    return pd.DataFrame({"unique_id": series.astype(np.int64), "ds": months[rows], "y": y[series, rows]})


def write(path, n_series, seed, files):
    import numpy as np

    table = simulate(n_series, seed)
    path.mkdir(parents=True, exist_ok=True)
    for old in path.glob("*.parquet"):
        old.unlink()
    # Rows in no particular order across files, as a table appended to over time would be.
    table = table.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    for k, part in enumerate(np.array_split(np.arange(len(table)), files)):
        table.iloc[part].to_parquet(path / f"part-{k:03d}.parquet", index=False)
    return len(table)


def peak_mib():
    """This process's own peak resident memory: the high-water mark of its address space (VmHWM).
    ru_maxrss would not do for a child: Linux carries the parent's peak into it across fork and
    exec, so every process started from a big one would report at least that one's size."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def cpu_seconds():
    """User and system time of this process, all its threads."""
    import resource

    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def digest(out):
    """The forecasts, ordered by series and time, as a hash: both paths must give the same."""
    ordered = out.assign(key=out["unique_id"].astype(str)).sort_values(["key", "ds"], kind="stable")
    return hashlib.sha256(ordered[["mean", "lower", "upper"]].to_numpy(dtype=float).tobytes()).hexdigest()


def run_pandas(data, chunk_size):
    import pandas as pd

    import pelmora

    start, cpu = time.perf_counter(), cpu_seconds()
    table = pd.read_parquet(data)
    out = pelmora.forecast_table(table, ORDER, SEASONAL, h=H, chunk_size=chunk_size, progress=False)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "cpu": cpu_seconds() - cpu, "series": int(out["unique_id"].nunique()),
            "failed": int(out.loc[out["error"].notna(), "unique_id"].nunique()), "driver_peak_mib": peak_mib(),
            "forecast_rows": len(out), "digest": digest(out)}


def run_dask(data, chunk_size, workers):
    import dask
    import dask.dataframe as dd
    import distributed

    import pelmora

    # Workers must start with no pool of their own; "spawn" is distributed's default, set here so
    # that a site configuration cannot make them forked children of this process.
    dask.config.set({"distributed.worker.multiprocessing-method": "spawn"})
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                  worker_dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: warnings.simplefilter("ignore"))
        # The scheduler and the nannies run in this process: its CPU time and the workers' add up
        # to all the work done.
        start, cpu = time.perf_counter(), cpu_seconds() + sum(client.run(cpu_seconds).values())
        table = dd.read_parquet(data)
        out = pelmora.forecast_table(table, ORDER, SEASONAL, h=H, chunk_size=chunk_size).compute()
        seconds = time.perf_counter() - start
        cpu = cpu_seconds() + sum(client.run(cpu_seconds).values()) - cpu
        worker_peaks = client.run(peak_mib)
    return {"seconds": seconds, "cpu": cpu, "series": int(out["unique_id"].nunique()),
            "failed": int(out.loc[out["error"].notna(), "unique_id"].nunique()), "driver_peak_mib": peak_mib(),
            "worker_peak_mib": sorted(worker_peaks.values()), "forecast_rows": len(out),
            "partitions": int(table.npartitions), "digest": digest(out)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000, help="number of series")
    parser.add_argument("--files", type=int, default=16, help="Parquet files (Dask partitions)")
    parser.add_argument("--workers", default="1,2",
                        help="Dask worker processes, one cluster per number listed (each worker's batch calls use "
                             "all cores)")
    parser.add_argument("--chunk-size", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", type=pathlib.Path, default=None, help="folder for the Parquet files")
    parser.add_argument("--path", choices=["write", "pandas", "dask"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    warnings.simplefilter("ignore")  # near-cancellation warnings of single fits: the table's warnings column has them
    if args.path == "write":
        print(json.dumps({"rows": write(args.data, args.n, args.seed, args.files)}))
        return
    if args.path == "pandas":
        print(json.dumps(run_pandas(args.data, args.chunk_size)))
        return
    if args.path == "dask":
        print(json.dumps(run_dask(args.data, args.chunk_size, int(args.workers))))
        return

    with tempfile.TemporaryDirectory() as scratch:
        data = args.data or pathlib.Path(scratch) / "table"
        # Every step in a process of its own: this one stays small, and each reports its own peak.
        made = subprocess.run([sys.executable, __file__, "--path", "write", "--data", str(data), "--n", str(args.n),
                               "--seed", str(args.seed), "--files", str(args.files)], capture_output=True, text=True,
                              check=True)
        rows = json.loads(made.stdout.strip().splitlines()[-1])["rows"]
        print(f"{args.n} series, {rows} rows, {args.files} Parquet files; model {ORDER}{SEASONAL}, h = {H}; "
              f"chunk_size {args.chunk_size}; {os.cpu_count()} cores")
        results = {}
        runs = [("pandas", "pandas", "0")] + [(f"dask/{w}", "dask", w) for w in args.workers.split(",")]
        for name, path, workers in runs:
            before = os.getloadavg()
            done = subprocess.run([sys.executable, __file__, "--path", path, "--data", str(data), "--chunk-size",
                                   str(args.chunk_size), "--workers", workers], capture_output=True,
                                  text=True, check=True)
            results[name] = json.loads(done.stdout.strip().splitlines()[-1])
            results[name]["load"] = (before, os.getloadavg())
    # Equal results before any timing is read: the same forecasts, bit for bit, on every path.
    for name, r in results.items():
        if r["digest"] != results["pandas"]["digest"] or r["forecast_rows"] != results["pandas"]["forecast_rows"]:
            raise SystemExit(f"{name} gave other forecasts than the pandas path")
    for path, r in results.items():
        extra = ""
        if "worker_peak_mib" in r:
            extra = (f", peak per worker {' / '.join(f'{m:.0f}' for m in r['worker_peak_mib'])} MiB, "
                     f"{r['partitions']} partitions")
        print(f"{path:8s}: {r['seconds']:8.1f} s, {r['series'] / r['seconds']:7.1f} series/s, {r['cpu']:.0f} CPU s, "
              f"{r['failed']} series "
              f"failed (reported), driver peak {r['driver_peak_mib']:.0f} MiB{extra}; load average "
              f"{r['load'][0][0]:.2f} before, {r['load'][1][0]:.2f} after")
    for name, r in results.items():
        if name != "pandas":
            overhead = r["seconds"] / results["pandas"]["seconds"] - 1.0
            work = r["cpu"] / results["pandas"]["cpu"] - 1.0
            print(f"{name} over pandas: {100 * overhead:+.1f} % wall time, {100 * work:+.1f} % CPU time")


if __name__ == "__main__":
    main()
