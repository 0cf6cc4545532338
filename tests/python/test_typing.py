"""The type stubs under mypy --strict: a small typed user script passes, a wrong use of the module
is caught (so the stubs, not Any, are what mypy checks against), and the layer checks clean."""
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

USER_SCRIPT = '''
import numpy as np
import numpy.typing as npt
import pandas as pd

import pelmora


def fit_airline(y: pd.Series) -> pelmora.Fit:
    return pelmora.Model(y, (0, 1, 1), (0, 1, 1, 12)).fit(method="lbfgsb", maxiter=200)


def loglike_at(y: npt.NDArray[np.float64], params: npt.NDArray[np.float64]) -> float:
    return pelmora.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, 12), params)


def main() -> None:
    values = np.log(100.0 + np.arange(144.0) + 20.0 * np.sin(np.arange(144.0) * np.pi / 6))
    y = pd.Series(values, index=pd.date_range("1949-01-01", periods=144, freq="MS"))
    fit = fit_airline(y)
    forecast: pd.DataFrame = fit.forecast(24, alpha=0.1)
    table: pd.DataFrame = fit.inference().table
    ljung_box: float = fit.diagnostics().ljung_box_pvalue
    converged: bool = fit.converged
    raw = pelmora.sarimax_fit(values, (0, 1, 1), (0, 1, 1, 12))
    aic: float = raw["aic"]
    n_iter: int = raw["n_iter"]
    version: str = pelmora.__version__
    assert len(forecast) == 24 and len(table) == 3 and "pelmora fit summary" in fit.summary()
    long = pd.DataFrame({"unique_id": "a", "ds": y.index, "y": values})
    fits: pd.DataFrame = pelmora.fit_table(long, (0, 1, 1), (0, 1, 1, 12), chunk_size=100, progress=False)
    cv: pelmora.CrossValidation = pelmora.cross_validate_table(long, (0, 1, 1), (0, 1, 1, 12), h=12, n_windows=2)
    assert fits["converged"].all() and len(cv.metrics) == 1
    print(ljung_box, converged, aic, n_iter, version, loglike_at(values, np.array(raw["params"])))


main()
'''

WRONG_USES = '''
import numpy as np

import pelmora

y = np.zeros(50)
aic: str = pelmora.sarimax_fit(y, (0, 1, 1), (0, 0, 0, 0))["aic"]
pelmora.sarimax_loglike(y, (0, 1), (0, 0, 0, 0), np.zeros(2))
pelmora.Model(y, (1, 0, 0)).fit(maxiter="many")
pelmora.forecast_table(y, (1, 0, 0), h=3, chunk_size="big")
'''


def mypy(tmp_path, *args):
    # Run from an empty folder: pelmora is then the installed package, with its stubs.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / ".mypy"), *args],
                          cwd=tmp_path, capture_output=True, text=True)


def test_a_typed_user_script_passes_and_runs(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent(USER_SCRIPT))
    checked = mypy(tmp_path, "user.py")
    assert checked.returncode == 0, checked.stdout
    ran = subprocess.run([sys.executable, "user.py"], cwd=tmp_path, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_wrong_uses_are_caught(tmp_path):
    (tmp_path / "wrong.py").write_text(WRONG_USES)
    checked = mypy(tmp_path, "wrong.py")
    assert checked.returncode == 1
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["7", "8", "9", "10"], checked.stdout


def test_the_package_checks_clean(tmp_path):
    checked = mypy(tmp_path, "-p", "pelmora")
    assert checked.returncode == 0, checked.stdout
