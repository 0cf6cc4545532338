"""Long tables of many series: every number equals the single-series call on that series, failed
series are reported by id without stopping the others, and forecast times continue each series'
own time column."""
import multiprocessing
import warnings

import numpy as np
import pandas as pd
import pytest

import pelmora

ORDER, SEASONAL = (1, 1, 1), (0, 0, 0, 0)
SHORT_ID, NAN_ID = "s-short", "s-nan"


def simulate(n, seed, with_exog=True):
    """An ARIMA(1,1,1) path plus 0.8 times a regressor."""
    rng = np.random.default_rng(seed)
    e = rng.normal(size=n + 1)
    w = np.zeros(n)
    for t in range(n):
        w[t] = (0.5 * w[t - 1] if t else 0.0) + e[t + 1] + 0.3 * e[t]
    x = rng.normal(size=n)
    return np.cumsum(w) + (0.8 * x if with_exog else 0.0), x


def long_table(lengths, seed=0, start="2001-01-01", freq="MS"):
    """One row per series and month, rows shuffled; a series too short for the model and one with
    a NaN among them."""
    frames = []
    for j, n in enumerate(lengths):
        y, x = simulate(n, seed + j)
        frames.append(pd.DataFrame({"unique_id": f"s{j:02d}", "ds": pd.date_range(start, periods=n, freq=freq),
                                    "y": y, "x": x}))
    y, x = simulate(2, seed + 99)
    frames.append(pd.DataFrame({"unique_id": SHORT_ID, "ds": pd.date_range(start, periods=2, freq=freq), "y": y,
                                "x": x}))
    y, x = simulate(50, seed + 98)
    y[20] = np.nan
    frames.append(pd.DataFrame({"unique_id": NAN_ID, "ds": pd.date_range(start, periods=50, freq=freq), "y": y,
                                "x": x}))
    table = pd.concat(frames, ignore_index=True)
    return table.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def one(table, uid):
    rows = table[table["unique_id"] == uid].sort_values("ds")
    return rows["y"].to_numpy(), rows[["x"]].to_numpy()


def single_error(call, *args, **kwargs):
    with pytest.raises((ValueError, RuntimeError)) as raised:
        call(*args, **kwargs)
    return str(raised.value)


@pytest.fixture(scope="module")
def table():
    return long_table([60, 75, 90, 41, 120])


@pytest.fixture(scope="module")
def fits(table):
    return pelmora.fit_table(table, ORDER, exog_cols=["x"], chunk_size=2, progress=False)


def test_fits_are_the_single_fits_bit_for_bit(table, fits):
    assert list(fits["unique_id"]) == sorted(table["unique_id"].unique())
    assert list(fits.columns[1:6]) == ["x", "ar.L1", "ma.L1", "sigma2", "loglike"]
    for row in fits.itertuples(index=False):
        y, x = one(table, row.unique_id)
        if row.unique_id in (SHORT_ID, NAN_ID):
            continue
        single = pelmora.sarimax_fit(y, ORDER, SEASONAL, exog=x)
        assert np.array_equal(fits.loc[fits["unique_id"] == row.unique_id, ["x", "ar.L1", "ma.L1", "sigma2"]]
                              .to_numpy()[0], np.array(single["params"]))
        assert (row.loglike, row.aic, row.bic, row.n_obs, row.n_iter, row.converged, row.error) == \
            (single["loglike"], single["aic"], single["bic"], len(y), single["n_iter"], single["converged"], None)
        assert row.warnings == ("; ".join(single["warnings"]) or None)


def test_failed_series_are_reported_by_id_with_the_single_calls_text(table, fits):
    failed = fits.set_index("unique_id").loc[[SHORT_ID, NAN_ID]]
    for uid, row in failed.iterrows():
        y, x = one(table, uid)
        assert row["error"] == single_error(pelmora.sarimax_fit, y, ORDER, SEASONAL, exog=x)
        assert np.isnan(row[["x", "ar.L1", "loglike", "aic"]].to_numpy(dtype=float)).all() and not row["converged"]
    assert "NaN" in failed.loc[NAN_ID, "error"]
    assert fits["error"].notna().sum() == 2


def test_bad_model_or_columns_raise_before_any_fit(table):
    with pytest.raises(ValueError, match="order"):
        pelmora.fit_table(table, (30, 0, 0))
    with pytest.raises(KeyError, match="'value'"):
        pelmora.fit_table(table, ORDER, target_col="value")
    with pytest.raises(TypeError, match="dates, periods or integers"):
        pelmora.fit_table(table.assign(ds=table["ds"].astype(str)), ORDER)
    with pytest.raises(ValueError, match="chunk_size"):
        pelmora.fit_table(table, ORDER, chunk_size=0)


def test_a_repeated_or_missing_time_fails_only_its_series(table):
    doubled = pd.concat([table, table[table["unique_id"] == "s01"].head(1)], ignore_index=True)
    gap = table.copy()
    gap.loc[gap.index[gap["unique_id"] == "s02"][3], "ds"] = pd.NaT
    for broken, uid, text in ((doubled, "s01", "repeats a time"), (gap, "s02", "has a missing value")):
        out = pelmora.fit_table(broken, ORDER, exog_cols=["x"]).set_index("unique_id")
        assert text in out.loc[uid, "error"]
        assert out["error"].notna().sum() == 3 and out.loc["s00", "error"] is None


def future_regressors(table, h, seed=7, drop_one=None):
    rng = np.random.default_rng(seed)
    rows = []
    for uid, group in table.groupby("unique_id"):
        last = group["ds"].max()
        dates = pd.date_range(last, periods=h + 1, freq="MS")[1:]
        if uid == drop_one:
            dates = dates[:-1]
        rows.append(pd.DataFrame({"unique_id": uid, "ds": dates, "x": rng.normal(size=len(dates))}))
    return pd.concat(rows, ignore_index=True).sample(frac=1.0, random_state=1)


def test_forecasts_are_the_single_forecasts_at_the_fitted_parameters(table, fits):
    h = 5
    X_df = future_regressors(table, h, drop_one="s03")
    out = pelmora.forecast_table(table, ORDER, h=h, X_df=X_df, fitted=fits, exog_cols=["x"], chunk_size=3)
    refit = pelmora.forecast_table(table, ORDER, h=h, X_df=X_df, exog_cols=["x"])
    pd.testing.assert_frame_equal(out, refit, check_exact=True)
    for uid, params in fits.set_index("unique_id")[["x", "ar.L1", "ma.L1", "sigma2"]].iterrows():
        rows = out[out["unique_id"] == uid]
        if uid in (SHORT_ID, NAN_ID, "s03"):
            assert len(rows) == 1 and rows["ds"].isna().all() and rows["mean"].isna().all()
            continue
        y, x = one(table, uid)
        future = X_df[X_df["unique_id"] == uid].sort_values("ds")
        single = pelmora.sarimax_forecast(y, ORDER, SEASONAL, np.ascontiguousarray(params), steps=h, exog=x,
                                          future_exog=future[["x"]].to_numpy())
        assert np.array_equal(rows["mean"], single["mean"]) and np.array_equal(rows["lower"], single["ci_lower"])
        assert np.array_equal(rows["upper"], single["ci_upper"]) and rows["error"].isna().all()
        assert list(rows["ds"]) == list(future["ds"])
    assert "X_df has no regressor values for 1 of the 5" in out.set_index("unique_id").loc["s03", "error"]
    with pytest.raises(ValueError, match="X_df"):
        pelmora.forecast_table(table, ORDER, h=h, exog_cols=["x"])


@pytest.mark.parametrize("kind", ["monthly", "weekly", "daily", "quarterly-periods", "integer"])
def test_forecast_times_continue_each_series_own_time_column(kind):
    frames, expected = [], {}
    for j, (n, start) in enumerate([(30, 0), (45, 3), (37, 11)]):
        y, _ = simulate(n, 40 + j, with_exog=False)
        if kind == "monthly":
            times = pd.date_range("2010-01-01", periods=n + start, freq="MS")[start:]
            future = pd.date_range(times[-1], periods=4, freq="MS")[1:]
        elif kind == "weekly":
            times = pd.date_range("2010-01-03", periods=n + start, freq="W-SUN")[start:]
            future = times[-1] + pd.Timedelta(weeks=1) * np.arange(1, 4)
        elif kind == "daily":
            times = pd.date_range("2019-12-30", periods=n + start, freq="D")[start:]
            future = times[-1] + pd.Timedelta(days=1) * np.arange(1, 4)
        elif kind == "quarterly-periods":
            times = pd.period_range("2000Q1", periods=n + start, freq="Q")[start:]
            future = pd.period_range(times[-1] + 1, periods=3, freq="Q")
        else:
            step = j + 1
            times = 1000 + step * np.arange(start, start + n)
            future = times[-1] + step * np.arange(1, 4)
        frames.append(pd.DataFrame({"unique_id": j, "ds": times, "y": y}))
        expected[j] = list(future)
    irregular = pd.to_datetime(["2010-01-01", "2010-01-05", "2010-02-11", "2010-03-01", "2010-05-17"] * 8) \
        + pd.to_timedelta(np.repeat(np.arange(8) * 400, 5), unit="D")
    gappy = 1000 + np.cumsum(np.tile([1, 2], 20))
    frames.append(pd.DataFrame({"unique_id": 9, "ds": gappy if kind == "integer" else (
        irregular.to_period("Q") if kind == "quarterly-periods" else irregular), "y": simulate(40, 9, False)[0]}))
    table = pd.concat(frames, ignore_index=True)
    if kind == "quarterly-periods":
        table = table.drop_duplicates(["unique_id", "ds"])  # the irregular dates as quarters, some gaps
    out = pelmora.forecast_table(table, (0, 1, 1), h=3)
    for j, future in expected.items():
        assert list(out.loc[out["unique_id"] == j, "ds"]) == future
    assert out.set_index("unique_id").loc[9, "error"].startswith(
        "cannot infer the frequency" if kind in ("monthly", "weekly", "daily") else "time column 'ds' is not evenly")


@pytest.fixture(scope="module")
def seasonal_table():
    """Monthly series with a seasonal pattern, mixed lengths, no regressors."""
    rng = np.random.default_rng(3)
    frames = []
    for j, n in enumerate([72, 96, 84, 110]):
        t = np.arange(n)
        y = 10 + 0.05 * t + 2 * np.sin(2 * np.pi * t / 12 + j) + np.cumsum(rng.normal(scale=0.3, size=n))
        frames.append(pd.DataFrame({"unique_id": j, "ds": pd.date_range("2000-01-01", periods=n, freq="MS"), "y": y}))
    return pd.concat(frames, ignore_index=True)


CANDIDATES = [((0, 1, 1), (0, 1, 1, 12)), ((1, 1, 0), (0, 1, 1, 12)), ((1, 0, 0), None), ((1, 1, 1), (1, 1, 0, 12))]


@pytest.mark.parametrize("criterion", ["aic", "bic"])
def test_order_choice_is_the_best_single_fit_by_the_criterion(seasonal_table, criterion):
    out = pelmora.select_order_table(seasonal_table, CANDIDATES, criterion=criterion).set_index("unique_id")
    for uid, group in seasonal_table.groupby("unique_id"):
        y = group["y"].to_numpy()
        singles = [pelmora.sarimax_fit(y, order, seasonal or (0, 0, 0, 0)) for order, seasonal in CANDIDATES]
        best = int(np.argmin([s[criterion] for s in singles]))
        row = out.loc[uid]
        assert row["order"] == CANDIDATES[best][0]
        assert row["seasonal_order"] == (CANDIDATES[best][1] or (0, 0, 0, 0))
        assert row["params"] == singles[best]["params"] and row[criterion] == singles[best][criterion]
        assert row["error"] is None


def test_cross_validation_with_fixed_parameters_is_the_rolling_forecast(table):
    h, n_windows, step = 3, 4, 2
    cv, metrics = pelmora.cross_validate_table(table, ORDER, h=h, n_windows=n_windows, step=step, exog_cols=["x"],
                                               chunk_size=2)
    for uid, rows in cv.groupby("unique_id"):
        y, x = one(table, uid)
        if uid in (SHORT_ID, NAN_ID):
            assert len(rows) == 1 and rows["error"].iloc[0] is not None
            continue
        n = len(y)
        first = n - h - (n_windows - 1) * step
        params = np.array(pelmora.sarimax_fit(y[:first], ORDER, SEASONAL, exog=x[:first])["params"])
        roll = pelmora.sarimax_rolling_forecast(y, ORDER, SEASONAL, params, start=first, step=step, horizon=h, exog=x)
        assert roll["origins"] == [first + step * w for w in range(n_windows)]
        assert np.array_equal(rows["mean"].to_numpy().reshape(n_windows, h), np.array(roll["mean"]))
        assert np.array_equal(rows["upper"].to_numpy().reshape(n_windows, h), np.array(roll["ci_upper"]))
        targets = (np.array(roll["origins"])[:, None] + np.arange(h)).ravel()
        assert np.array_equal(rows["y"], y[targets]) and list(rows["h"]) == [1, 2, 3] * n_windows
        dates = table[table["unique_id"] == uid].sort_values("ds")["ds"].to_numpy()
        assert np.array_equal(rows["ds"], dates[targets]) and np.array_equal(rows["cutoff"],
                                                                             np.repeat(dates[targets[::h] - 1], h))
    assert set(metrics["unique_id"]) == set(table["unique_id"])


def test_cross_validation_with_refits_is_a_fit_of_each_truncated_series(seasonal_table):
    h, n_windows, step = 6, 3, 4
    cv, _ = pelmora.cross_validate_table(seasonal_table, (0, 1, 1), (0, 1, 1, 12), h=h, n_windows=n_windows,
                                         step=step, refit=True)
    for uid, rows in cv.groupby("unique_id"):
        y = seasonal_table[seasonal_table["unique_id"] == uid]["y"].to_numpy()
        for w in range(n_windows):
            window = rows.iloc[w * h:(w + 1) * h]
            t = len(y) - h - (n_windows - 1 - w) * step
            params = np.array(pelmora.sarimax_fit(y[:t], (0, 1, 1), (0, 1, 1, 12))["params"])
            single = pelmora.sarimax_forecast(y[:t], (0, 1, 1), (0, 1, 1, 12), params, steps=h)
            assert np.array_equal(window["mean"], single["mean"])
            assert np.array_equal(window["lower"], single["ci_lower"])
            assert np.array_equal(window["y"], y[t:t + h])


def test_error_summaries_match_a_plain_computation(seasonal_table):
    h, n_windows, step, alpha = 4, 5, 3, 0.2
    cv, metrics = pelmora.cross_validate_table(seasonal_table, (0, 1, 1), (0, 1, 1, 12), h=h, n_windows=n_windows,
                                               step=step, alpha=alpha)
    for uid, group in seasonal_table.groupby("unique_id"):
        y = group["y"].to_numpy()
        rows = cv[cv["unique_id"] == uid]
        errors = rows["mean"].to_numpy() - rows["y"].to_numpy()
        scaled = []
        for w in range(n_windows):
            t = len(y) - h - (n_windows - 1 - w) * step
            scale = np.mean([abs(y[i] - y[i - 12]) for i in range(12, t)])
            scaled += [abs(e) / scale for e in errors[w * h:(w + 1) * h]]
        inside = [lo <= v <= hi for lo, v, hi in zip(rows["lower"], rows["y"], rows["upper"])]
        row = metrics.set_index("unique_id").loc[uid]
        assert row["n"] == n_windows * h and row["error"] is None
        np.testing.assert_allclose([row["mae"], row["rmse"], row["mase"], row["coverage"]],
                                   [np.mean(np.abs(errors)), np.sqrt(np.mean(errors ** 2)), np.mean(scaled),
                                    np.mean(inside)], rtol=1e-12)


def test_cross_validation_refuses_conflicting_and_bad_windows(table, fits):
    with pytest.raises(ValueError, match="refit"):
        pelmora.cross_validate_table(table, ORDER, h=2, refit=True, fitted=fits, exog_cols=["x"])
    with pytest.raises(ValueError, match="n_windows"):
        pelmora.cross_validate_table(table, ORDER, h=2, n_windows=0, exog_cols=["x"])
    cv, metrics = pelmora.cross_validate_table(table, ORDER, h=10, n_windows=4, step=10, exog_cols=["x"])
    by_id = cv.set_index("unique_id")
    # 41 observations: the first window is fitted on one observation, and that fit fails.
    y, x = one(table, "s03")
    assert by_id.loc["s03", "error"] == single_error(pelmora.sarimax_fit, y[:1], ORDER, SEASONAL, exog=x[:1])
    assert by_id.loc[SHORT_ID, "error"] == "a series of 2 observations is too short for 4 window(s) of 10 step(s), 10 apart"
    assert np.isfinite(by_id.loc["s04", "mean"]).all() and len(by_id.loc["s04"]) == 40
    assert metrics.set_index("unique_id").loc[[SHORT_ID, "s03"], "n"].tolist() == [0, 0]


def _fit_in_child(table, queue):
    queue.put(pelmora.fit_table(table, ORDER, exog_cols=["x"]))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork of a process with threads
def test_a_child_forked_after_the_pool_was_used_gets_the_same_fits(table, fits):
    pelmora.sarimax_batch_fit([one(table, "s00")[0]], ORDER, SEASONAL)  # the parent owns the pool now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_fit_in_child, args=(table, queue))
    child.start()
    got = queue.get(timeout=120)
    child.join()
    pd.testing.assert_frame_equal(got, fits, check_exact=True)


def test_a_progress_bar_is_drawn_when_asked(table, capsys):
    pytest.importorskip("tqdm")
    pelmora.fit_table(table, ORDER, exog_cols=["x"], chunk_size=3, progress=True)
    assert "7/7" in capsys.readouterr().err
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pelmora.fit_table(table, ORDER, exog_cols=["x"], progress=None)
    assert capsys.readouterr().err == ""
