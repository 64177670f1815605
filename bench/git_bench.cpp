// The cost of run_git next to the least a program can do to run the same child: posix_spawnp,
// poll on its pipes, waitpid. Two workloads: `git --version` (start-up cost) and a child that
// writes 1 GiB to standard output (throughput and peak memory).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_spawn.hpp"
#include "common/git.hpp"
#include "fake_git_env.hpp"
#include "load_average.hpp"
#include "test_support.hpp"
#include "watcher_anywhere.hpp"

namespace {

using ozk::bench::bare_run;
using ozk::bench::Keep;

constexpr std::size_t kOneGiB = std::size_t{1} << 30;
const std::vector<std::string> kVersion = {"--version"};
const std::vector<std::string> kFillOneGiB = {"ozk-fake", "fill:" + std::to_string(kOneGiB)};

// ---- Environment and memory ----------------------------------------------------------------

// Puts the fake git first on PATH for one benchmark.
struct FakeGitOnPath {
  ozk::test::ScopedEnv path{"PATH", ozk::test::path_with_fake_git()};
};

// A field of /proc/self/status in bytes (VmRSS, VmHWM), 0 where there is none.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":"))
      return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Measures how far the resident set grows above where it stood at the start, by resetting
// the kernel's high-water mark (Linux: "5" to /proc/self/clear_refs).
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = status_bytes("VmRSS");
  }
  [[nodiscard]] std::size_t growth() const {
    const std::size_t peak = status_bytes("VmHWM");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_ = 0;
};

void report_throughput(benchmark::State& state, std::size_t peak_growth) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kOneGiB));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
  state.counters["peak_per_output"] = static_cast<double>(peak_growth) / kOneGiB;
}

// ---- Benchmarks ----------------------------------------------------------------------------

void BM_RunGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    const ozk::GitResult result = ozk::run_git(kVersion, std::nullopt, std::chrono::seconds{30});
    if (!result) {
      state.SkipWithError(ozk::debug_string(result.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
  ozk::bench::report_load(state);
}

void BM_BareSpawnVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_run(kVersion, Keep::everything));
  }
  ozk::bench::report_load(state);
}

// The runner as it was before its watcher started on the runner's processor.
void BM_RunGitVersionWatcherAnywhere(benchmark::State& state) {
  for (auto _ : state) {
    const std::optional<std::string> result =
        ozk::bench::run_git_watcher_anywhere(kVersion, std::chrono::seconds{30}).text;
    if (!result) {
      state.SkipWithError("git --version failed");
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
  ozk::bench::report_load(state);
}

// The bare spawn plus the one thing the runner's design adds on every call: a thread that
// waits on a condition variable with a time limit, is notified at the end and joined.
// Shows how much of the difference to the bare spawn that thread accounts for.
void BM_BareSpawnVersionWithWaitingThread(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      done_changed.wait_for(lock, std::chrono::seconds{30}, [&] { return done; });
    });
    benchmark::DoNotOptimize(bare_run(kVersion, Keep::everything));
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    waiter.join();
  }
  ozk::bench::report_load(state);
}

void BM_RunGitOneGiB(benchmark::State& state) {
  const FakeGitOnPath fake;
  std::size_t peak_growth = 0;
  for (auto _ : state) {
    const PeakMemory peak;
    const ozk::GitResult result = ozk::run_git(kFillOneGiB, std::nullopt, std::chrono::minutes{5});
    if (!result || result->size() != kOneGiB) {
      state.SkipWithError("the 1 GiB call failed");
      return;
    }
    peak_growth = std::max(peak_growth, peak.growth());
  }
  report_throughput(state, peak_growth);
}

void BM_BarePipeOneGiB(benchmark::State& state) {
  const FakeGitOnPath fake;
  const auto keep = static_cast<Keep>(state.range(0));
  std::size_t peak_growth = 0;
  for (auto _ : state) {
    const PeakMemory peak;
    if (bare_run(kFillOneGiB, keep) != kOneGiB) {
      state.SkipWithError("the 1 GiB child failed");
      return;
    }
    peak_growth = std::max(peak_growth, peak.growth());
  }
  state.SetLabel(keep == Keep::everything ? "kept in a string" : "dropped");
  report_throughput(state, peak_growth);
}

// Each repetition is a steady loop of one kind; with --benchmark_enable_random_interleaving
// the repetitions of all of them are run in a shuffled order.
BENCHMARK(BM_RunGitVersion)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(ozk::bench::with_spread);
BENCHMARK(BM_RunGitVersionWatcherAnywhere)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(ozk::bench::with_spread);
BENCHMARK(BM_BareSpawnVersion)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(ozk::bench::with_spread);
BENCHMARK(BM_BareSpawnVersionWithWaitingThread)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(ozk::bench::with_spread);
BENCHMARK(BM_RunGitOneGiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BarePipeOneGiB)
    ->Arg(static_cast<int>(Keep::everything))
    ->Arg(static_cast<int>(Keep::nothing))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
