"""Plots of a fit, drawn with matplotlib (an optional dependency: pip install 'pelmora[plot]')."""
from __future__ import annotations

from statistics import NormalDist
from typing import TYPE_CHECKING, Any, Callable, cast

import numpy as np

from pelmora import _inputs

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from pelmora._model import Fit

# The two-sided 95% band of a sample autocorrelation under white noise, in units of 1/sqrt(n).
_WHITE_NOISE_BAND = 1.959963984540054


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("pelmora's plots need matplotlib: pip install 'pelmora[plot]' (or matplotlib)") from error
    return plt


def plot_forecast(fit: Fit, steps: int, alpha: float, exog: Any, *, history: int | None,
                  inverse: Callable[[Any], Any] | None, ax: Axes | None, title: str | None,
                  ylabel: str | None) -> Figure:
    plt = _pyplot()
    model = fit.model
    n = len(model.endog)
    if n == 0:
        raise ValueError("the series is empty: nothing to plot")
    forecast = fit.forecast(steps, exog=exog, alpha=alpha)
    x = _inputs.plot_positions(_inputs.extended_index(model.index, n, len(forecast)), n + len(forecast))
    back: Callable[[Any], Any] = inverse if inverse is not None else (lambda v: v)
    first = 0 if history is None else max(n - history, 0)
    if ax is None:
        figure, ax = plt.subplots(figsize=(10, 5))
    else:
        figure = ax.figure
    figure = cast("Figure", figure)
    last = model.endog[-1]
    ax.plot(x[first:n], back(model.endog[first:]), color="black", lw=1.2, label="observed")
    # The forecast path starts at the last observation, so the line and the band join the history.
    path_x = x[n - 1:]
    mean = back(np.r_[last, forecast["mean"].to_numpy()])
    lower = back(np.r_[last, forecast["lower"].to_numpy()])
    upper = back(np.r_[last, forecast["upper"].to_numpy()])
    ax.fill_between(path_x, lower, upper, color="tab:blue", alpha=0.25, lw=0, label=f"{1 - alpha:.0%} interval")
    # A monotone back-transform of a Gaussian forecast gives its median, not its mean.
    ax.plot(path_x, mean, color="tab:blue", lw=1.6, label="forecast median" if inverse is not None else "forecast")
    ax.axvline(x[n - 1], color="dimgray", ls="--", lw=1.0)
    ax.annotate("forecast origin", xy=(x[n - 1], 1.0), xycoords=("data", "axes fraction"), xytext=(-5, -5),
                textcoords="offset points", ha="right", va="top", fontsize=9, color="dimgray")
    ax.set_title(title if title is not None else f"{model.name or 'y'}: {model.label}, {len(forecast)}-step forecast")
    ax.set_ylabel(ylabel if ylabel is not None else (model.name or "y"))
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)
    return figure


def _autocorrelations(z: np.ndarray, lags: int) -> np.ndarray:
    centred = z - z.mean()
    denominator = float(centred @ centred)
    if denominator == 0.0:
        return np.zeros(lags)
    return np.array([float(centred[:-k] @ centred[k:]) / denominator for k in range(1, lags + 1)])


def plot_diagnostics(fit: Fit, lags: int | None, fig: Figure | None) -> Figure:
    plt = _pyplot()
    model = fit.model
    residuals = fit.residuals()
    kept = residuals[~residuals["burn_in"].to_numpy()]
    z = kept["standardized"].to_numpy()
    n = len(z)
    if n < 3:
        raise ValueError(f"{n} residuals after the burn-in: too few to plot")
    s = model.seasonal[3]
    if lags is None:
        lags = max(10, 2 * s) if s > 1 else 10
    lags = max(1, min(lags, n - 1))
    figure = plt.figure(figsize=(11, 8)) if fig is None else fig
    (top_left, top_right), (bottom_left, bottom_right) = figure.subplots(2, 2)

    top_left.plot(_inputs.plot_positions(kept.index, n), z, color="black", lw=0.9)
    top_left.axhline(0.0, color="dimgray", lw=0.8)
    top_left.set_title("Standardized residuals")

    grid = np.linspace(min(-4.0, z.min()), max(4.0, z.max()), 200)
    top_right.hist(z, bins="auto", density=True, color="tab:blue", alpha=0.5, label="residuals")
    top_right.plot(grid, np.exp(-0.5 * grid**2) / np.sqrt(2.0 * np.pi), color="black", lw=1.2, label="N(0,1)")
    top_right.set_title("Histogram and standard normal density")
    top_right.legend(loc="upper right")

    normal = NormalDist()
    theoretical = np.array([normal.inv_cdf((i - 0.5) / n) for i in range(1, n + 1)])
    bottom_left.plot(theoretical, np.sort(z), "o", ms=3, color="tab:blue")
    bound = max(abs(theoretical[0]), abs(theoretical[-1]))
    bottom_left.plot([-bound, bound], [-bound, bound], color="black", lw=1.0)
    bottom_left.set_title("Normal Q-Q")
    bottom_left.set_xlabel("theoretical quantiles")
    bottom_left.set_ylabel("sample quantiles")

    acf = _autocorrelations(z, lags)
    band = _WHITE_NOISE_BAND / np.sqrt(n)
    ks = np.arange(1, lags + 1)
    bottom_right.vlines(ks, 0.0, acf, color="tab:blue", lw=1.5)
    bottom_right.plot(ks, acf, "o", ms=3, color="tab:blue")
    bottom_right.axhline(0.0, color="black", lw=0.8)
    bottom_right.fill_between([0.5, lags + 0.5], -band, band, color="gray", alpha=0.2, lw=0, label="95% white noise")
    bottom_right.set_xlim(0.5, lags + 0.5)
    bottom_right.set_title("Correlogram")
    bottom_right.set_xlabel("lag")
    bottom_right.legend(loc="upper right")

    figure.suptitle(f"{model.name or 'y'}: {model.label}, residual diagnostics "
                    f"({n} observations after a burn-in of {len(residuals) - n})")
    figure.tight_layout()
    return figure
