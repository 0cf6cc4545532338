// The worker-pool fork guard. Its own executable: the owner cell is process-wide and write-once,
// so the order of guarded calls in the process must be known.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/fork_guard.hpp"

namespace pelmora {
namespace {

// Runs `body` in a forked child and returns its exit status (the child reports by exit code).
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkGuard, ChildForkedBeforeAnyGuardedCallOwnsItsPool) {
  // Nothing in this process has called the guard yet.
  EXPECT_EQ(in_child([] { return guard_worker_pool_fork() && guard_worker_pool_fork() ? 0 : 1; }), 0);
}

TEST(ForkGuard, ChildOfAnOwnerIsRefused) {
  ASSERT_TRUE(guard_worker_pool_fork().has_value());
  ASSERT_TRUE(guard_worker_pool_fork().has_value());
  const std::string parent = std::to_string(getpid());
  const int status = in_child([&] {
    const auto refused = guard_worker_pool_fork();
    if (refused) return 1;
    const std::string expected = "invalid input: parallel API called in fork()ed child (pid " +
                                 std::to_string(getpid()) + ") but the oneTBB thread pool belongs to parent pid " +
                                 parent +
                                 "; running would deadlock. Use the 'spawn' multiprocessing context, or fork "
                                 "before the first parallel call.";
    return refused.error().display() == expected && refused.error().kind() == SarimaxError::Kind::InvalidInput ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(guard_worker_pool_fork().has_value());  // the parent is unaffected
}

TEST(ForkGuard, BatchCallsInAChildOfTheOwnerRefuseEveryItemAndSubmitNothing) {
  SarimaxConfig config;
  config.order = SarimaxOrder{1, 0, 0, 0, 0, 0, 0};
  const SarimaxParams params = SarimaxParams::from_flat(std::vector<double>{0.5, 1.0}, config).value();
  const std::vector<std::vector<double>> series(3, std::vector<double>{0.1, -0.4, 0.3, 0.9, -0.2, 0.5});
  const std::vector<std::vector<double>> params_list(3, std::vector<double>{0.5, 1.0});
  const std::vector<SarimaxConfig> configs(2, config);
  // The parent uses the pool first.
  ASSERT_TRUE(batch_loglike(series, params, config, nullptr)[0].has_value());
  const std::string parent = std::to_string(getpid());
  const int status = in_child([&] {
    alarm(60);  // anything submitted to the pool would wait for threads that do not exist
    const std::string expected = "invalid input: parallel API called in fork()ed child (pid " +
                                 std::to_string(getpid()) + ") but the oneTBB thread pool belongs to parent pid " +
                                 parent +
                                 "; running would deadlock. Use the 'spawn' multiprocessing context, or fork "
                                 "before the first parallel call.";
    auto all_refused = [&](const auto& outcomes, std::size_t n) {
      if (outcomes.size() != n) return false;
      for (const auto& o : outcomes) {
        if (o || o.error().kind() != SarimaxError::Kind::InvalidInput || o.error().display() != expected) return false;
      }
      return true;
    };
    if (!all_refused(batch_loglike(series, params, config, nullptr), 3)) return 1;
    if (!all_refused(batch_fit(series, config, std::nullopt, std::nullopt, nullptr), 3)) return 2;
    if (!all_refused(batch_forecast(series, params_list, config, 4, 0.05, nullptr, nullptr), 3)) return 3;
    if (!all_refused(grid_search_fit(series[0], configs, std::nullopt, std::nullopt, nullptr), 2)) return 4;
    if (!batch_loglike({}, params, config, nullptr).empty()) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(batch_loglike(series, params, config, nullptr)[2].has_value());  // the parent is unaffected
}

}  // namespace
}  // namespace pelmora
