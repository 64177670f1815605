// How long run_git takes to return once a child's time limit has passed, for the three ways
// a child can end: it ends on SIGTERM; it ignores SIGTERM, so that only the SIGKILL after the
// grace period ends it; or it ends on SIGTERM but leaves a grandchild that ignores SIGTERM
// and keeps the output pipes open. The reported time is the time past the limit (manual
// time); the goal is the limit plus the grace period plus at most 50 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/runner/process.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"
#include "watcher_anywhere.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLimit{200};

enum class Child { ends_on_term, ignores_term, leaves_grandchild };
// run_git, or the runner as it was before its watcher started on the runner's processor.
enum class Runner { run_git, watcher_anywhere };

// Whether the call ended with a time-out.
bool timed_out(Runner runner, const std::vector<std::string>& args) {
  if (runner == Runner::watcher_anywhere) {
    return ozk::bench::run_git_watcher_anywhere(args, kLimit).timed_out;
  }
  const ozk::GitResult result = ozk::run_git(args, std::nullopt, kLimit);
  return !result && result.error().is<ozk::Timeout>();
}

std::vector<std::string> fake_args(Child child, const ozk::test::TempDir& dir) {
  switch (child) {
    case Child::ends_on_term:
      return {"ozk-fake", "sleep:60000"};
    case Child::ignores_term:
      return {"ozk-fake", "ignore-term", "sleep:60000"};
    case Child::leaves_grandchild:
      return {"ozk-fake", "grandchild:" + ozk::path_to_text(dir.path() / "grandchild.pid"),
              "sleep:60000"};
  }
  return {};
}

const char* label(Child child) {
  switch (child) {
    case Child::ends_on_term:
      return "ends on SIGTERM";
    case Child::ignores_term:
      return "ignores SIGTERM";
    case Child::leaves_grandchild:
      return "grandchild holds the pipes";
  }
  return "";
}

void BM_LimitToReturn(benchmark::State& state) {
  const ozk::test::ScopedEnv path("PATH", ozk::test::path_with_fake_git());
  const ozk::test::TempDir dir;
  const auto child = static_cast<Child>(state.range(0));
  const auto runner = static_cast<Runner>(state.range(1));
  const std::vector<std::string> args = fake_args(child, dir);
  double worst_ms = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const bool ended_by_limit = timed_out(runner, args);
    const std::chrono::duration<double> past_limit = Clock::now() - begin - kLimit;
    if (!ended_by_limit) {
      state.SkipWithError("the call did not time out");
      return;
    }
    state.SetIterationTime(past_limit.count());
    worst_ms = std::max(worst_ms, past_limit.count() * 1000);
  }
  state.SetLabel(std::string(label(child)) +
                 (runner == Runner::run_git ? "" : ", watcher anywhere"));
  state.counters["worst_past_limit_ms"] = worst_ms;
  state.counters["grace_ms"] =
      static_cast<double>(std::chrono::milliseconds(ozk::detail::kStopGrace).count());
}

BENCHMARK(BM_LimitToReturn)
    ->ArgsProduct({{static_cast<int>(Child::ends_on_term), static_cast<int>(Child::ignores_term),
                    static_cast<int>(Child::leaves_grandchild)},
                   {static_cast<int>(Runner::run_git), static_cast<int>(Runner::watcher_anywhere)}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
