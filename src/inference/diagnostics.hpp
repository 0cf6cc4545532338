#pragma once

#include <cstddef>
#include <span>

namespace pelmora {

// Three classical tests on the standardized one-step residuals.
struct DiagnosticsResult {
  double ljung_box_stat = 0.0;      // Q
  double ljung_box_pvalue = 1.0;    // upper chi-squared(df) tail of Q
  std::size_t ljung_box_df = 0;     // degrees of freedom used
  double jarque_bera_stat = 0.0;    // JB
  double jarque_bera_pvalue = 1.0;  // upper chi-squared(2) tail of JB
  double het_stat = 1.0;            // H = variance of the last third / variance of the first third
  double het_pvalue = 1.0;          // two-sided F(h-1, h-1) probability of H
};

// Ljung-Box on min(max(N/5, 1), 10) lags (degrees of freedom reduced by n_params only while
// fewer than the lags), Jarque-Bera, and the variance ratio of the last and first thirds, on
// all N entries of x. Never fails: degenerate samples give fixed values (Q = 0, p = 1 for a
// constant series; JB = 0, p = 1 below 3 entries; H = 1, p = 1 below 2 entries per third;
// H = inf, p = 0 for a constant first third).
DiagnosticsResult residual_diagnostics(std::span<const double> x, std::size_t n_params);

}  // namespace pelmora
