"""The README's examples run as written, from the repository root: the first snippet (the module's
functions) and the worked example of the Python layer."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def run(blocks, monkeypatch):
    monkeypatch.chdir(ROOT)
    namespace = {"__name__": "readme"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    return namespace


def test_the_first_snippet_runs(monkeypatch):
    namespace = run(python_blocks(README)[:1], monkeypatch)
    assert namespace["fit"]["converged"] and len(namespace["fc"]["mean"]) == 24


def test_the_python_layer_example_runs(monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    section = README.split("\n## Python layer\n", 1)[1].split("\n## ", 1)[0]
    blocks = python_blocks(section)
    assert blocks
    namespace = run(blocks, monkeypatch)
    plt.close("all")
    assert namespace["fit"].converged and len(namespace["forecast"]) == 24


def test_the_long_table_examples_run_on_pandas_and_dask(monkeypatch):
    pytest.importorskip("dask.dataframe")
    pytest.importorskip("distributed")
    section = README.split("\n## Long tables: many series on one machine or a Dask cluster\n", 1)[1].split("\n## ", 1)[0]
    blocks = python_blocks(section)
    assert len(blocks) == 3
    monkeypatch.chdir(ROOT)
    # Run as a script would be, so that the Dask example's main guard lets it start its cluster.
    namespace = {"__name__": "__main__"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    fits, fc, forecasts = namespace["fits"], namespace["fc"], namespace["forecasts"]
    assert len(fits) == 300 and fits["error"].isna().all() and len(fc) == 300 * 12
    pd = namespace["pd"]
    pd.testing.assert_frame_equal(forecasts.sort_values(["unique_id", "ds"]).reset_index(drop=True), fc,
                                  check_dtype=False, check_exact=True)
    assert len(namespace["cv_metrics"]) == 300 and len(namespace["refit"].forecasts) == 300 * 36
