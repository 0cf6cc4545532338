// The interrupt check: asked at its interval on the job's own thread only, sticky once it asks
// to stop, carried into pool tasks; a stopped fit or rolling forecast ends with Interrupted, and
// leaves nothing behind that changes the next call.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forecast/forecast.hpp"
#include "interrupt/interrupt.hpp"
#include "optimizer/mod.hpp"
#include "test_data.hpp"

namespace pelmora {
namespace {

// Asks to stop from its `stop_at`-th call on, and counts the calls.
class CountingCheck final : public InterruptCheck {
 public:
  explicit CountingCheck(int stop_at) : stop_at_(stop_at) {}
  bool stop_requested() override { return ++calls >= stop_at_; }
  int calls = 0;

 private:
  int stop_at_;
};

// A zero interval asks the check on every poll, so that tests count polls instead of time.
constexpr std::chrono::steady_clock::duration kEveryPoll{0};
constexpr std::chrono::hours kNever{24};

SarimaxConfig airline() {
  SarimaxConfig c;
  c.order = SarimaxOrder{0, 1, 1, 0, 1, 1, 12};
  return c;
}

TEST(Interrupt, NothingIsPolledWithoutAScope) {
  EXPECT_EQ(current_interrupt_scope(), nullptr);
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(interrupt_seen());
  EXPECT_EQ(SarimaxError::interrupted().display(), "interrupted");
}

TEST(Interrupt, TheCheckIsAskedAtItsIntervalAndAStopSticks) {
  CountingCheck idle(1);
  {
    const InterruptScope scope(idle, kNever);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(interrupt_requested());
    EXPECT_EQ(idle.calls, 0);
  }
  CountingCheck third(3);
  const InterruptScope scope(third, kEveryPoll);
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(interrupt_seen());
  EXPECT_TRUE(interrupt_requested());
  EXPECT_TRUE(interrupt_requested());
  EXPECT_TRUE(interrupt_seen());
  EXPECT_TRUE(scope.stopped());
  EXPECT_EQ(third.calls, 3);  // never asked again once it said stop
}

TEST(Interrupt, ScopesNestAndRestoreTheOuterOne) {
  CountingCheck outer_check(1);
  CountingCheck inner_check(1);
  const InterruptScope outer(outer_check, kNever);
  {
    const InterruptScope inner(inner_check, kEveryPoll);
    EXPECT_EQ(current_interrupt_scope(), &inner);
    EXPECT_TRUE(interrupt_requested());
  }
  EXPECT_EQ(current_interrupt_scope(), &outer);
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(outer.stopped());
  EXPECT_EQ(outer_check.calls, 0);
}

TEST(Interrupt, PoolTasksSeeTheJobsStopButNeverAskTheCheck) {
  CountingCheck second(2);
  InterruptScope scope(second, kEveryPoll);
  auto task_sees_stop = [&](InterruptScope* job) {
    bool seen = true;
    InterruptScope* installed = nullptr;
    std::thread worker([&] {
      const InterruptForward forward(job);
      installed = current_interrupt_scope();
      seen = interrupt_requested();
    });
    worker.join();
    EXPECT_EQ(installed, job);
    return seen;
  };
  EXPECT_FALSE(task_sees_stop(&scope));
  EXPECT_FALSE(interrupt_requested());  // the job's thread asks: first call, no stop
  EXPECT_FALSE(task_sees_stop(&scope));
  EXPECT_EQ(second.calls, 1);
  EXPECT_TRUE(interrupt_requested());  // second call: stop
  EXPECT_TRUE(task_sees_stop(&scope));
  EXPECT_FALSE(task_sees_stop(nullptr));
  EXPECT_EQ(second.calls, 2);
  {
    // A task run on the job's own thread keeps it the asking thread.
    const InterruptForward same(&scope);
    EXPECT_EQ(current_interrupt_scope(), &scope);
  }
  EXPECT_EQ(current_interrupt_scope(), &scope);
}

TEST(Interrupt, AStoppedFitEndsWithInterruptedAndTheNextFitIsUnchanged) {
  const std::vector<double> y = testing::log_airline();
  const SarimaxConfig c = airline();
  const FitResult before = fit(y, c, std::nullopt, std::nullopt, std::nullopt, nullptr).value();
  for (const char* method : {"lbfgsb", "lbfgsb-multi", "lbfgsb-hybrid", "lbfgsb-adaptive", "lbfgs", "bfgs",
                             "trust-region", "profile-trust-region", "nelder-mead"}) {
    for (int stop_at : {1, 20}) {
      CountingCheck check(stop_at);
      const InterruptScope scope(check, kEveryPoll);
      auto stopped = fit(y, c, std::nullopt, std::string(method), std::nullopt, nullptr);
      ASSERT_FALSE(stopped.has_value()) << method << " " << stop_at;
      EXPECT_EQ(stopped.error().kind(), SarimaxError::Kind::Interrupted) << method;
      EXPECT_EQ(check.calls, stop_at) << method;
    }
  }
  const FitResult after = fit(y, c, std::nullopt, std::nullopt, std::nullopt, nullptr).value();
  EXPECT_EQ(after.params, before.params);
  EXPECT_EQ(after.n_iter, before.n_iter);
  EXPECT_EQ(after.loglike, before.loglike);
}

TEST(Interrupt, AStoppedRollingForecastEndsWithInterrupted) {
  const std::vector<double> y = testing::log_airline();
  const SarimaxConfig c = airline();
  const std::vector<double> flat{-0.4, -0.55, 0.00135};
  const SarimaxParams params = SarimaxParams::from_flat(flat, c).value();
  const auto whole = rolling_forecast_pipeline(y, c, params, 20, 0.05, 1, 12, nullptr).value();
  CountingCheck check(30);
  const InterruptScope scope(check, kEveryPoll);
  auto stopped = rolling_forecast_pipeline(y, c, params, 20, 0.05, 1, 12, nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), SarimaxError::Kind::Interrupted);
  // One poll per origin: the stop came at the thirtieth of the 124.
  EXPECT_EQ(whole.origins.size(), 124u);
  EXPECT_EQ(check.calls, 30);
}

}  // namespace
}  // namespace pelmora
