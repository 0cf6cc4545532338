// Where sharing one covariance recursion pays in batch_loglike: the same batch with the
// sharing off and with several block sizes, per model, both enforcement settings. Best of
// several rounds, interleaved so that every variant sees the same machine.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "batch/batch.hpp"
#include "params/params.hpp"

using namespace pelmora;

namespace {

struct Case {
  const char* name;
  SarimaxOrder order;
  std::vector<double> params;  // flat: ar, ma, seasonal ar, seasonal ma, sigma2
};

// Each of the count series is a random walk with steps of standard deviation 0.3, plus a sine of
// amplitude 2 and period 12, plus unit noise; the fixed seed makes every run see the same batch.
std::vector<std::vector<double>> simulate(std::size_t count, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> out(count, std::vector<double>(n));
  for (auto& y : out) {
    double level = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      level += 0.3 * z(rng);
      y[t] = level + 2.0 * std::sin(6.283185307179586 * static_cast<double>(t) / 12.0) + z(rng);
    }
  }
  return out;
}

// Wall time of one batch_loglike call over the whole batch, with no regressors and no probe; only
// the first outcome is checked, and an error there is printed without stopping the run.
double seconds_of(const std::vector<std::vector<double>>& series, const SarimaxParams& params,
                  const SarimaxConfig& config, const LoglikeSharing& sharing) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = batch_loglike(series, params, config, nullptr, {}, sharing);
  const auto t1 = std::chrono::steady_clock::now();
  if (!out.empty() && !out[0]) std::printf("  (error: %s)\n", out[0].error().display().c_str());
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  const std::vector<Case> cases = {
      {"(1,1,1)(0,1,1,12)", {1, 1, 1, 0, 1, 1, 12}, {0.3, -0.4, -0.6, 1.0}},
      {"(2,0,1)(0,0,0,0)", {2, 0, 1, 0, 0, 0, 0}, {0.5, 0.2, 0.3, 1.0}},
      {"(0,1,1)(0,1,1,12)", {0, 1, 1, 0, 1, 1, 12}, {-0.4, -0.6, 1.0}},
      {"(2,1,1)(1,1,1,12)", {2, 1, 1, 1, 1, 1, 12}, {0.3, 0.1, -0.4, 0.2, -0.6, 1.0}},
      {"(1,0,0)(0,0,0,0)", {1, 0, 0, 0, 0, 0, 0}, {0.6, 1.0}},
      {"(1,1,1)(0,0,0,0)", {1, 1, 1, 0, 0, 0, 0}, {0.6, -0.3, 1.0}},
      {"(3,0,2)(0,0,0,0)", {3, 0, 2, 0, 0, 0, 0}, {0.4, 0.1, 0.1, 0.3, 0.1, 1.0}},
      {"(0,1,1)(0,1,1,4)", {0, 1, 1, 0, 1, 1, 4}, {-0.4, -0.6, 1.0}},
      {"(1,0,0)(1,0,0,52)", {1, 0, 0, 1, 0, 0, 52}, {0.5, 0.4, 1.0}},
  };
  // Each size is passed as block_values = size * n with max_block = size, so block_values / n
  // gives exactly that size before the thread cap of loglike_tasks, which may make it smaller.
  const std::size_t blocks[] = {8, 16, 32, 64, 128};
  const std::size_t count = 2048;
  for (std::size_t n : {60, 120, 480, 1000, 2000}) {
    const auto series = simulate(count, n, 7);
    for (const Case& c : cases) {
      for (bool enforce : {false, true}) {
        SarimaxConfig config;
        config.order = c.order;
        config.enforce_stationarity = enforce;
        config.enforce_invertibility = enforce;
        auto params = SarimaxParams::from_flat(c.params, config);
        if (!params) return 1;
        // Best times so far, started far above any real measurement so the first round always
        // replaces them.
        double off = 1e300, rule = 1e300;
        std::vector<double> on(std::size(blocks), 1e300);
        // Each round runs every variant once in turn, so a slow stretch of the machine touches all
        // of them rather than one.
        for (int round = 0; round < 3; ++round) {
          // min_group 0 groups nothing and every series runs alone; this time is the numerator of
          // every ratio.
          off = std::min(off, seconds_of(series, *params, config, {0, 0, 0, 0}));
          rule = std::min(rule, seconds_of(series, *params, config, kDefaultLoglikeSharing));
          for (std::size_t b = 0; b < std::size(blocks); ++b) {
            // min_group 2 with no length limit, so series are grouped whatever n is.
            on[b] = std::min(on[b], seconds_of(series, *params, config, {2, SIZE_MAX, blocks[b] * n, blocks[b]}));
          }
        }
        // Ratios are the alone time over a variant's time, so above 1 means sharing is faster; 2.0
        // ms for 2048 series prints 0.98 us/series.
        std::printf("n=%4zu %-18s enforce=%d  alone %7.2f us/series", n, c.name, enforce ? 1 : 0,
                    off / count * 1e6);
        for (std::size_t b = 0; b < std::size(blocks); ++b) {
          std::printf(" |%4zu: %5.2fx", blocks[b], off / on[b]);
        }
        std::printf(" | default: %5.2fx\n", off / rule);
      }
    }
  }
  return 0;
}
