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
