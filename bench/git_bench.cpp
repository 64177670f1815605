// The cost of run_git next to the least a program can do to run the same child: posix_spawnp,
// poll on its pipes, waitpid. Two workloads: `git --version` (start-up cost) and a child that
// writes 1 GiB to standard output (throughput and peak memory).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

constexpr std::size_t kOneGiB = std::size_t{1} << 30;
const std::vector<std::string> kVersion = {"--version"};
const std::vector<std::string> kFillOneGiB = {"ozk-fake", "fill:" + std::to_string(kOneGiB)};

// ---- The bare baseline -------------------------------------------------------------------

enum class Keep { everything, nothing };

// Starts git with both outputs on pipes, reads them with poll until both end and waits
// for the exit. Keeps standard output in a string (appended to, as a plain program would)
// or drops it. Gives the number of bytes read from standard output.
std::size_t bare_run(const std::vector<std::string>& args, Keep keep) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0)
    throw std::runtime_error("posix_spawnp");

  std::string kept;
  std::size_t total = 0;
  std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0)
        continue;
      const ssize_t count = ::read(fd.fd, buffer.data(), buffer.size());
      if (count <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
      } else if (&fd == &fds[0]) {
        total += static_cast<std::size_t>(count);
        if (keep == Keep::everything)
          kept.append(buffer.data(), static_cast<std::size_t>(count));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(kept.data());
  return total;
}

// ---- Environment and memory ----------------------------------------------------------------

// Puts the fake git first on PATH for one benchmark.
class FakeGitOnPath {
 public:
  FakeGitOnPath() {
    const char* path = std::getenv("PATH");
    if (path != nullptr)
      saved_ = path;
    ::setenv("PATH", (std::string(OZK_FAKE_GIT_DIR) + ":" + saved_.value_or("")).c_str(), 1);
  }
  ~FakeGitOnPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeGitOnPath(const FakeGitOnPath&) = delete;
  FakeGitOnPath& operator=(const FakeGitOnPath&) = delete;

 private:
  std::optional<std::string> saved_;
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
}

void BM_BareSpawnVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_run(kVersion, Keep::everything));
  }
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

BENCHMARK(BM_RunGitVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnVersionWithWaitingThread)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunGitOneGiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BarePipeOneGiB)
    ->Arg(static_cast<int>(Keep::everything))
    ->Arg(static_cast<int>(Keep::nothing))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
