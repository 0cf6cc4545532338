"""The long-table functions on a Dask DataFrame: one shuffle puts every series whole on one
partition, and the pandas path runs on each partition, lazily.

Inside a partition the batch calls release the interpreter lock and spread the series over the
worker's cores (its own process-wide pool). That pool must belong to the worker process: a
worker forked from a process that had used the pool would find its threads gone. Dask's
distributed workers are started with the "spawn" method of multiprocessing by default
(`distributed.worker.multiprocessing-method`), so each begins with no pool and makes its own;
should a worker still be a forked child of a process that used the pool, the batch calls refuse
every item there and the table functions run the items one by one with the single-series calls
(same numbers, one core).
"""
from __future__ import annotations

import importlib
from typing import Any, Callable, Sequence


def by_series(partition: Callable[..., Any], df: Any, id_col: str, others: Sequence[Any],
              kwargs: dict[str, Any]) -> Any:
    """`partition(part, *other_parts, **kwargs)` on each partition of `df` after a shuffle on the
    id; each other table (None, pandas or Dask) is shuffled alike onto as many partitions, so the
    rows of one series meet on the same partition. The output's schema is the partition function's
    output on the empty tables."""
    dd: Any = importlib.import_module("dask.dataframe")

    if id_col not in df.columns:
        raise KeyError(f"the table has no column {id_col!r}; name the columns with id_col=, time_col=, target_col= "
                       f"and exog_cols=")
    parts = df.npartitions
    main = df.shuffle(on=id_col, npartitions=parts)
    aligned: list[Any] = []
    for other in others:
        if other is None:
            aligned.append(None)
            continue
        if not isinstance(other, dd.DataFrame):
            other = dd.from_pandas(other, npartitions=1)
        if id_col not in other.columns:
            raise KeyError(f"a second table has no column {id_col!r}")
        # Equal ids must hash alike in both tables, so they land on partitions of the same number.
        other = other.astype({id_col: df[id_col].dtype})
        aligned.append(other.shuffle(on=id_col, npartitions=parts))
    meta = partition(main._meta, *[None if o is None else o._meta for o in aligned], progress=False, **kwargs)
    return dd.map_partitions(partition, main, *aligned, meta=meta, align_dataframes=False, progress=False, **kwargs)
