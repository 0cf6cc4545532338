"""The classic airline model, (0,1,1)(0,1,1,12) on the log of the monthly airline passengers.

Fits the model by exact maximum likelihood, prints the fit summary (parameters with standard
errors, the residual tests) and a 24-month forecast on the passenger scale, and saves two plots
in the current directory: the history with the forecast (airline_forecast.png) and the residual
diagnostics (airline_diagnostics.png).
"""
import pathlib

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import pelmora  # noqa: E402

here = pathlib.Path(__file__).resolve().parent
data = pd.read_csv(here / "air_passengers.csv", comment="#")
dates = pd.date_range("1949-01-01", periods=len(data), freq="MS")
y = pd.Series(np.log(data["value"].to_numpy(dtype=float)), index=dates, name="log passengers")

print(f"pelmora {pelmora.__version__}: airline model on the log passengers, {len(y)} months 1949-1960\n")
fit = pelmora.Model(y, (0, 1, 1), (0, 1, 1, 12)).fit()
print(fit.summary())

# exp of the Gaussian log-scale forecast is log-normal: exp(mean) is its median, and the interval
# ends map one to one.
forecast = np.exp(fit.forecast(24, alpha=0.05)[["mean", "lower", "upper"]]).rename(columns={"mean": "median"})
forecast.index = forecast.index.strftime("%Y-%m")
print("\nForecast, thousands of passengers (exp of the log-scale forecast: median and 95% interval)")
print(forecast.to_string(float_format=lambda v: f"{v:8.1f}"))

out = pathlib.Path.cwd()
figure = fit.plot_forecast(
    24, alpha=0.05, inverse=np.exp, ylabel="passengers (thousands)",
    title="Airline passengers 1949-1960 and a 24-month forecast\n"
          "SARIMA(0,1,1)(0,1,1,12) fitted to the log series; median and 95% interval back on the passenger scale")
figure.tight_layout()
figure.savefig(out / "airline_forecast.png", dpi=110)
fit.plot_diagnostics().savefig(out / "airline_diagnostics.png", dpi=110)
print(f"\nplots saved to {out / 'airline_forecast.png'} and {out / 'airline_diagnostics.png'}")
