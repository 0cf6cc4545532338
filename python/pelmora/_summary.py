"""The text table of a fit."""
from __future__ import annotations

import math
import textwrap
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from pelmora._model import Diagnostics, Fit, Inference

WIDTH = 78
HALF = (WIDTH - 2) // 2
_TRENDS = {None: "none", "n": "none", "c": "constant", "t": "linear", "ct": "constant + linear"}


def _number(value: float, pattern: str) -> str:
    return format(value, pattern) if math.isfinite(value) else str(value)


def _pair(label: str, value: str) -> str:
    return f"{label:<{HALF - len(value) - 1}} {value}" if len(label) + len(value) < HALF else f"{label} {value}"


def _two_columns(left: list[tuple[str, str]], right: list[tuple[str, str]]) -> list[str]:
    lines = []
    for (a, b), (c, d) in zip(left, right):
        first = _pair(a + ":", b)
        lines.append(f"{first:<{HALF}}  {_pair(c + ':', d)}".rstrip())
    return lines


def _label(value: Any) -> str:
    # Dates at midnight print as dates; anything else as it prints.
    normalize = getattr(value, "normalize", None)
    if callable(normalize) and value == normalize():
        return str(value.strftime("%Y-%m-%d"))
    return str(value)


def summary_text(fit: Fit, inference: Inference, diagnostics: Diagnostics) -> str:
    model = fit.model
    n = len(model.endog)
    if model.index is not None and n > 0:
        sample = f"{_label(model.index[0])} - {_label(model.index[-1])}"
    else:
        sample = f"0 - {n - 1}"
    trend = _TRENDS.get(model.trend, str(model.trend)) if isinstance(model.trend, (str, type(None))) else "?"
    rule, thin = "=" * WIDTH, "-" * WIDTH
    lines = ["pelmora fit summary".center(WIDTH).rstrip(), rule]
    if not fit.converged:
        lines += [f"NOT CONVERGED: the optimiser stopped after {fit.n_iter} iterations ({fit.method}); the",
                  "estimates and their standard errors may be off.", rule]
    lines += _two_columns(
        [("Series", model.name or "y"), ("Model", model.label), ("Trend", trend), ("Method", fit.method),
         ("Converged", "yes" if fit.converged else "NO"), ("Sample", sample)],
        [("Observations", str(fit.n_obs)), ("Log-likelihood", _number(fit.loglike, ".3f")),
         ("AIC", _number(fit.aic, ".3f")), ("BIC", _number(fit.bic, ".3f")), ("Iterations", str(fit.n_iter)),
         ("Covariance", inference.method)])

    table = inference.table
    width = max([10] + [len(str(name)) for name in table.index]) + 2
    low, high = f"[{inference.alpha / 2:.4g}", f"{1 - inference.alpha / 2:.4g}]"
    lines += [rule, f"{'':<{width}}" + "".join(f"{h:>11}" for h in ("estimate", "std err", "z", "P>|z|", low, high)),
              thin]
    for name, row in table.iterrows():
        cells = [_number(row["estimate"], ".6g"), _number(row["std_err"], ".4g"), _number(row["z"], ".3f"),
                 _number(row["p_value"], ".3f"), _number(row["ci_lower"], ".4g"), _number(row["ci_upper"], ".4g")]
        lines.append(f"{str(name):<{width}}" + "".join(f"{c:>11}" for c in cells))

    d = diagnostics
    lines += [rule] + _two_columns(
        [(f"Ljung-Box (Q, {d.ljung_box_df} df)", _number(d.ljung_box_stat, ".3f")),
         ("Jarque-Bera (JB)", _number(d.jarque_bera_stat, ".3f")),
         ("Heteroskedasticity (H)", _number(d.het_stat, ".3f"))],
        [("Prob(Q)", _number(d.ljung_box_pvalue, ".3f")), ("Prob(JB)", _number(d.jarque_bera_pvalue, ".3f")),
         ("Prob(H) (two-sided)", _number(d.het_pvalue, ".3f"))])

    notes = []
    if not fit.converged:
        notes.append(f"The optimiser did not converge ({fit.method}, {fit.n_iter} iterations); raise maxiter or "
                     f"try another method.")
    notes += list(fit.warnings)
    if inference.status != "ok":
        notes.append(f"Standard errors ({inference.method}): {inference.status}"
                     + (f": {inference.message}" if inference.message else "."))
    lines.append(rule)
    if notes:
        lines.append("Warnings:")
        for i, note in enumerate(notes, 1):
            lines += textwrap.wrap(note, WIDTH, initial_indent=f"[{i}] ", subsequent_indent="    ")
    return "\n".join(lines)
