// pull_branch against the three git commands it runs (stash, fetch, rebase) started bare,
// one after the other, in the same working copy: what the library adds is the recovery's
// status queries, a watcher thread per command and the settings' read-modify-write of
// outcome recording, which flushes the file to the storage device.
//
// Two cases: the working copy is up to date (every command has nothing to do), and the
// remote has one new commit per iteration (pushed outside the timed part).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bare_spawn.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

enum class Remote { unchanged, one_new_commit };

// A bare remote, a seeder that pushes to it and a working copy to pull into, with the home
// directory in the same temporary directory.
class Repositories {
 public:
  Repositories() {
    ozk::test::init_bare_repo(remote());
    ozk::test::clone_repo(remote(), seeder());
    branch_ = ozk::test::current_branch(seeder());
    push_commit();
    ozk::test::clone_repo(remote(), work());
  }

  [[nodiscard]] fs::path remote() const { return dir_.path() / "remote.git"; }
  [[nodiscard]] fs::path seeder() const { return dir_.path() / "seeder"; }
  [[nodiscard]] fs::path work() const { return dir_.path() / "work"; }
  [[nodiscard]] const std::string& branch() const { return branch_; }

  void push_commit() {
    const std::string n = std::to_string(++commits_);
    ozk::test::commit_file(seeder(), "seed.txt", "version " + n + "\n", "commit " + n);
    ozk::test::git_ok(seeder(), {"push", "origin", branch_});
  }

 private:
  ozk::test::TempDir dir_;
  ozk::test::HomeOverride home_{dir_.path()};
  std::string branch_;
  int commits_ = 0;
};

// The argument lists of the pull's three commands.
std::vector<std::vector<std::string>> pull_commands(const Repositories& repos) {
  const std::string work = ozk::path_to_text(repos.work());
  const std::string& branch = repos.branch();
  return {
      {"-C", work, "stash", "--include-untracked"},
      {"-C", work, "fetch", "origin", "+refs/heads/" + branch + ":refs/remotes/origin/" + branch},
      {"-C", work, "rebase", "-X", "theirs", "refs/remotes/origin/" + branch}};
}

void prepare(benchmark::State& state, Repositories& repos, Remote remote) {
  if (remote == Remote::one_new_commit) {
    state.PauseTiming();
    repos.push_commit();
    state.ResumeTiming();
  }
}

void BM_PullBranch(benchmark::State& state) {
  Repositories repos;
  const auto remote = static_cast<Remote>(state.range(0));
  for (auto _ : state) {
    prepare(state, repos, remote);
    if (!ozk::pull_branch(repos.branch(), repos.work())) {
      state.SkipWithError("pull_branch failed");
      return;
    }
  }
  state.SetLabel(remote == Remote::unchanged ? "up to date" : "one new commit");
}

void BM_BareGitCommands(benchmark::State& state) {
  Repositories repos;
  const auto remote = static_cast<Remote>(state.range(0));
  const auto commands = pull_commands(repos);
  for (auto _ : state) {
    prepare(state, repos, remote);
    for (const auto& args : commands) {
      if (!ozk::bench::bare_spawn(args, ozk::bench::Keep::everything).success) {
        state.SkipWithError("a git command failed");
        return;
      }
    }
  }
  state.SetLabel(remote == Remote::unchanged ? "up to date" : "one new commit");
}

// The part of a pull that is not git: outcome recording of a successful rebase (load, change,
// save of a small settings file) and the recovery's look for rebase markers.
void BM_PullBookkeeping(benchmark::State& state) {
  const Repositories repos;
  const ozk::GitResult success = std::string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ozk::abort_stuck_rebase(repos.work()));
    ozk::record_pull_outcome(success, repos.branch());
  }
}

BENCHMARK(BM_PullBranch)
    ->Arg(static_cast<int>(Remote::unchanged))
    ->Arg(static_cast<int>(Remote::one_new_commit))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGitCommands)
    ->Arg(static_cast<int>(Remote::unchanged))
    ->Arg(static_cast<int>(Remote::one_new_commit))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullBookkeeping)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
