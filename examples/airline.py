"""The classic airline model, (0,1,1)(0,1,1,12) on the log of the monthly airline passengers.

Fits the model by exact maximum likelihood, prints the fitted parameters with their standard
errors and the residual diagnostics, forecasts 24 months ahead with 95% intervals, and saves a plot of the history, the forecast and its band as airline_forecast.png in
the current directory.
"""
import pathlib

import numpy as np

import pelmora

here = pathlib.Path(__file__).resolve().parent
data = np.loadtxt(here / "air_passengers.csv", delimiter=",", skiprows=2)
time, passengers = data[:, 0], data[:, 1]
y = np.log(passengers)
order, seasonal = (0, 1, 1), (0, 1, 1, 12)

print(f"pelmora {pelmora.version()}: airline model {order}{seasonal} on log passengers, "
      f"{len(y)} months 1949-1960\n")
fit = pelmora.sarimax_fit(y, order, seasonal)
params = np.array(fit["params"])
# Standard errors from the numerical Hessian of the log-likelihood (95% intervals).
inf = pelmora.sarimax_inference(y, order, seasonal, params, method="hessian", alpha=0.05)
print("Fitted parameters            estimate   std. err.        z      p-value   95% interval")
for name, value, se, z, p, lo, hi in zip(["ma.L1     theta", "ma.S.L12  Theta", "sigma2"], params, inf["std_err"],
                                         inf["z_stat"], inf["p_value"], inf["ci_lower"], inf["ci_upper"]):
    print(f"  {name:24s} {value: .6f}   {se:.6f}  {z:7.2f}   {p:.2e}   [{lo: .6f}, {hi: .6f}]")
if inf["message"]:
    print(f"  ({inf['status']}: {inf['message']})")
print(f"log-likelihood {fit['loglike']:.3f}   AIC {fit['aic']:.3f}   BIC {fit['bic']:.3f}")
print(f"n_obs {fit['n_obs']}   iterations {fit['n_iter']}   converged {fit['converged']}   "
      f"method {fit['method']}\n")

diag = pelmora.sarimax_diagnostics(y, order, seasonal, params)
print("Residual diagnostics (standardized one-step residuals)")
tests = [(f"Ljung-Box Q ({diag['ljung_box_df']} df)", diag["ljung_box_stat"], diag["ljung_box_pvalue"]),
         ("Jarque-Bera JB", diag["jarque_bera_stat"], diag["jarque_bera_pvalue"]),
         ("heteroskedasticity H", diag["het_stat"], diag["het_pvalue"])]
for label, stat, p in tests:
    print(f"  {label:22s} {stat:7.3f}   p = {p:.3f}")
print()

steps = 24
forecast = pelmora.sarimax_forecast(y, order, seasonal, params, steps=steps, alpha=0.05)
future = time[-1] + np.arange(1, steps + 1) / 12.0
mean = np.exp(forecast["mean"])
lower, upper = np.exp(forecast["ci_lower"]), np.exp(forecast["ci_upper"])
print("Forecast (thousands of passengers, 95% interval)")
print("  month      mean     lower     upper")
for t, m, lo, hi in zip(future, mean, lower, upper):
    year, month = int(t + 1e-9), int(round((t - int(t + 1e-9)) * 12)) + 1
    print(f"  {year}-{month:02d}  {m:8.1f}  {lo:8.1f}  {hi:8.1f}")

import matplotlib  # noqa: E402  (only the example plots)

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

fig, ax = plt.subplots(figsize=(10, 5))
ax.plot(time, passengers, color="black", lw=1.2, label="passengers 1949-1960")
ax.fill_between(future, lower, upper, color="tab:blue", alpha=0.25, label="95% interval")
ax.plot(future, mean, color="tab:blue", lw=1.6, label="forecast")
ax.set_title("Airline passengers: SARIMA(0,1,1)(0,1,1,12) on the log scale, 24-month forecast")
ax.set_xlabel("year")
ax.set_ylabel("passengers (thousands)")
ax.legend(loc="upper left")
ax.grid(alpha=0.3)
fig.tight_layout()
out = pathlib.Path.cwd() / "airline_forecast.png"
fig.savefig(out, dpi=110)
print(f"\nplot saved to {out}")
