"""The long-table functions on a Dask DataFrame, run on a local cluster of two worker processes
started after this process used the worker pool: lazy outputs with the same numbers as the pandas
path, which equals the single-series calls (tests/python/test_table.py)."""
import numpy as np
import pandas as pd
import pytest

import pelmora

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from test_table import NAN_ID, ORDER, SEASONAL, SHORT_ID, future_regressors, long_table, one  # noqa: E402


@pytest.fixture(scope="module")
def table():
    return long_table([60, 75, 90, 41, 120, 66, 83], seed=11)


@pytest.fixture(scope="module")
def client(table):
    # The pool of this process is in use before the workers start: they must not inherit it.
    pelmora.sarimax_batch_fit([one(table, "s00")[0]], ORDER, SEASONAL)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  worker_dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def ddf(table):
    return dd.from_pandas(table, npartitions=3)


def test_each_worker_owns_its_pool(client):
    def batch_in_worker():
        import os

        result = pelmora.sarimax_batch_loglike([np.linspace(0.0, 1.0, 30)] * 2, (1, 0, 0), (0, 0, 0, 0),
                                               np.array([0.5, 1.0]))
        return os.getpid(), result

    import os

    outcomes = client.run(batch_in_worker)
    assert len(outcomes) == 2
    for pid, result in outcomes.values():
        assert pid != os.getpid() and all("loglike" in item for item in result), result


def test_fits_on_dask_are_the_pandas_fits(client, table, ddf):
    lazy = pelmora.fit_table(ddf, ORDER, exog_cols=["x"])
    assert isinstance(lazy, dd.DataFrame)
    got = lazy.compute().sort_values("unique_id").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pelmora.fit_table(table, ORDER, exog_cols=["x"]), check_dtype=False, check_exact=True)
    y, x = one(table, "s04")
    single = pelmora.sarimax_fit(y, ORDER, SEASONAL, exog=x)
    assert got.set_index("unique_id").loc["s04", "loglike"] == single["loglike"]
    assert set(got.loc[got["error"].notna(), "unique_id"]) == {SHORT_ID, NAN_ID}


def test_forecasts_and_cross_validation_on_dask_are_the_pandas_ones(client, table, ddf):
    X_df = future_regressors(table, 4, drop_one="s02")
    got = pelmora.forecast_table(ddf, ORDER, h=4, X_df=dd.from_pandas(X_df, npartitions=2), exog_cols=["x"])
    want = pelmora.forecast_table(table, ORDER, h=4, X_df=X_df, exog_cols=["x"])
    pd.testing.assert_frame_equal(got.compute().sort_values(["unique_id", "ds"]).reset_index(drop=True),
                                  want.sort_values(["unique_id", "ds"]).reset_index(drop=True), check_dtype=False, check_exact=True)
    for refit in (False, True):
        cv = pelmora.cross_validate_table(ddf, ORDER, h=3, n_windows=2, step=2, refit=refit, exog_cols=["x"])
        forecasts, metrics = client.compute([cv.forecasts, cv.metrics], sync=True)
        plain = pelmora.cross_validate_table(table, ORDER, h=3, n_windows=2, step=2, refit=refit, exog_cols=["x"])
        key = ["unique_id", "cutoff", "h"]
        pd.testing.assert_frame_equal(forecasts.sort_values(key).reset_index(drop=True),
                                      plain.forecasts.sort_values(key).reset_index(drop=True), check_dtype=False, check_exact=True)
        pd.testing.assert_frame_equal(metrics.sort_values("unique_id").reset_index(drop=True), plain.metrics,
                                      check_dtype=False, check_exact=True)


def test_order_choice_on_dask_is_the_pandas_one(client, table, ddf):
    candidates = [((1, 1, 1), None), ((0, 1, 1), None), ((1, 1, 0), None)]
    got = pelmora.select_order_table(ddf, candidates, criterion="bic", exog_cols=["x"]).compute()
    want = pelmora.select_order_table(table, candidates, criterion="bic", exog_cols=["x"])
    pd.testing.assert_frame_equal(got.sort_values("unique_id").reset_index(drop=True), want, check_dtype=False,
                                  check_exact=True)
    assert want["error"].notna().sum() == 2
