// pull_branch as the working copy grows, next to its own three commands run bare (stash
// --include-untracked, fetch, rebase, each timed) and to `git pull --rebase origin B`, the
// command a user would type. Every case builds its repositories in a fresh temporary
// directory: a bare remote, a seeder that pushes to it and a working copy cloned from it.
// Each case is timed up to date and with one new commit on the remote (pushed before each
// run, outside the timing), in `rounds` rounds that take the three ways of pulling in turn in
// a balanced order (rotation.hpp: whole after 6 rounds).
//
//   scale_bench [--big] [--rounds N] [--home DIR] [--sync]
//
// --sync times sync_branch instead, at 10 and 10k tracked files (100k with --big), up to date
// and with one change on each side (an edit here, a commit pushed by the seeder), next to
// the same git commands that it ran, replayed bare, and to the loop people type by hand:
// `git add -A`, `git commit -m M`, `git pull --rebase origin B`, `git push origin B`.
//
// Without --big: 10 and 10k tracked files, 1k untracked files, 10k commits (about a minute).
// --big adds 100k tracked files and 20k untracked files (several minutes). The tool's home
// directory, where the pull records its outcome, is the case's temporary directory, on the
// same file system as the repositories, or DIR (which must exist) with --home.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bare_spawn.hpp"
#include "common/git.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "load_average.hpp"
#include "rotation.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ozk::test::git_ok;

struct Size {
  std::string name;
  int tracked_files = 10;
  int untracked_files = 0;
  int commits = 1;
};

std::vector<Size> sizes(bool big) {
  std::vector<Size> all = {{"10 files", 10, 0, 1},
                           {"10k files", 10'000, 0, 1},
                           {"1k untracked", 10, 1'000, 1},
                           {"10k commits", 10, 0, 10'000}};
  if (big) {
    all.push_back({"100k files", 100'000, 0, 1});
    all.push_back({"20k untracked", 10, 20'000, 1});
  }
  return all;
}

// `count` small files under `dir`, a thousand to a folder.
void write_files(const fs::path& dir, int count, std::string_view stem) {
  for (int i = 0; i < count; ++i) {
    const fs::path folder = dir / (std::string(stem) + std::to_string(i / 1000));
    if (i % 1000 == 0) {
      fs::create_directories(folder);
    }
    ozk::test::overwrite_file(folder / ("f" + std::to_string(i) + ".txt"),
                              "line " + std::to_string(i) + "\n");
  }
}

// `count` commits of one file on `branch`, written by fast-import (committing one by one
// would take minutes).
void import_commits(const fs::path& repo, const std::string& branch, int count) {
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    const std::string content = "history " + std::to_string(i) + "\n";
    const std::string message = "commit " + std::to_string(i) + "\n";
    stream += "commit refs/heads/" + branch + "\n";
    stream += "committer ozk-test <ozk-test@ozk.invalid> " + std::to_string(1'700'000'000 + i) +
              " +0000\n";
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    if (i == 1) {
      stream += "from refs/heads/" + branch + "^0\n";
    }
    stream += "M 100644 inline history.txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  const auto imported = ozk::run_git({"-C", ozk::path_to_text(repo), "fast-import", "--quiet"},
                                     stream, std::chrono::minutes{5});
  if (!imported) {
    throw ozk::test::FixtureFailure("fast-import failed: " + ozk::debug_string(imported.error()));
  }
  git_ok(repo, {"reset", "--hard", "-q", branch});
}

class Repositories {
 public:
  Repositories(const Size& size, const std::optional<fs::path>& home)
      : size_(size), home_(home.value_or(dir_.path())) {
    ozk::test::init_bare_repo(remote());
    ozk::test::clone_repo(remote(), seeder());
    ozk::test::commit_file(seeder(), "seed.txt", "version 0\n", "first");
    branch_ = ozk::test::current_branch(seeder());
    write_files(seeder(), size.tracked_files, "tracked");
    git_ok(seeder(), {"add", "-A"});
    git_ok(seeder(), {"commit", "-q", "-m", "tracked files"});
    if (size.commits > 1) {
      import_commits(seeder(), branch_, size.commits - 1);
    }
    git_ok(seeder(), {"push", "-q", "origin", branch_});
    ozk::test::clone_repo(remote(), work());
    // A stash of many untracked files leaves as many loose objects, and the next fetch or
    // push would start a detached `git gc --auto` that repacks while later rounds are timed.
    for (const fs::path& repo : {remote(), seeder(), work()}) {
      git_ok(repo, {"config", "gc.auto", "0"});
      git_ok(repo, {"config", "maintenance.auto", "false"});
    }
  }

  [[nodiscard]] fs::path remote() const { return dir_.path() / "remote.git"; }
  [[nodiscard]] fs::path seeder() const { return dir_.path() / "seeder"; }
  [[nodiscard]] fs::path work() const { return dir_.path() / "work"; }
  [[nodiscard]] const std::string& branch() const { return branch_; }

  // The state before one timed sync: with `changes`, an edit of a tracked file here and a
  // commit pushed by the seeder, which first takes in what the working copy pushed.
  void prepare_sync(bool changes) {
    if (!changes)
      return;
    const std::string n = std::to_string(++pushed_);
    git_ok(seeder(), {"pull", "-q", "--rebase", "origin", branch_});
    ozk::test::commit_file(seeder(), "seed.txt", "version " + n + "\n", "commit " + n);
    git_ok(seeder(), {"push", "-q", "origin", branch_});
    ozk::test::overwrite_file(work() / "tracked0" / "f0.txt", "edit " + n + "\n");
  }

  // The state before one timed pull: untracked files back in place (a stash took them), no
  // stash entries piling up, and with `new_commit` one commit more on the remote.
  void prepare(bool new_commit) {
    git_ok(work(), {"stash", "clear"});
    if (size_.untracked_files > 0) {
      write_files(work(), size_.untracked_files, "untracked");
    }
    if (new_commit) {
      const std::string n = std::to_string(++pushed_);
      ozk::test::commit_file(seeder(), "seed.txt", "version " + n + "\n", "commit " + n);
      git_ok(seeder(), {"push", "-q", "origin", branch_});
    }
  }

 private:
  Size size_;
  ozk::test::TempDir dir_;
  ozk::test::HomeOverride home_;
  std::string branch_;
  int pushed_ = 0;
};

double elapsed_ms(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Runs git bare, failing the benchmark when it fails; gives the time in milliseconds.
double timed_bare(const std::vector<std::string>& args) {
  const auto begin = Clock::now();
  if (!ozk::bench::bare_spawn(args, ozk::bench::Keep::everything).success) {
    throw ozk::test::FixtureFailure("git failed: " + ozk::test::format_args(args));
  }
  return elapsed_ms(begin);
}

struct Times {
  std::vector<double> library, bare, stash, fetch, rebase, git_pull;
};

void time_round(Repositories& repos, bool new_commit, int round, Times& times) {
  const std::string work = ozk::path_to_text(repos.work());
  const std::string& branch = repos.branch();
  const std::vector<std::function<void()>> ways = {
      [&] {
        repos.prepare(new_commit);
        const auto begin = Clock::now();
        if (!ozk::pull_branch(branch, repos.work())) {
          throw ozk::test::FixtureFailure("pull_branch failed");
        }
        times.library.push_back(elapsed_ms(begin));
      },
      [&] {
        repos.prepare(new_commit);
        times.stash.push_back(timed_bare({"-C", work, "stash", "--include-untracked"}));
        times.fetch.push_back(
            timed_bare({"-C", work, "fetch", "origin",
                        "+refs/heads/" + branch + ":refs/remotes/origin/" + branch}));
        times.rebase.push_back(
            timed_bare({"-C", work, "rebase", "-X", "theirs", "origin/" + branch}));
        times.bare.push_back(times.stash.back() + times.fetch.back() + times.rebase.back());
      },
      [&] {
        repos.prepare(new_commit);
        times.git_pull.push_back(
            timed_bare({"-C", work, "pull", "-q", "--rebase", "origin", branch}));
      }};
  for (const std::size_t way :
       ozk::bench::round_order(ways.size(), static_cast<std::size_t>(round))) {
    ways[way]();
  }
}

// The commit message of every sync and hand loop, so that both commit alike.
constexpr std::string_view kSyncMessage = "notes";

// A command of a sync and whether it succeeded there: a `git grep` that finds no conflict
// marker exits with 1, which the sync takes as the answer, and so does its replay.
struct SyncCommand {
  std::vector<std::string> args;
  bool succeeded = true;
};

struct SyncTimes {
  std::vector<double> library, bare, by_hand;
  std::vector<SyncCommand> commands;  // what the last sync ran
};

ozk::SyncReport timed_sync(Repositories& repos, std::vector<double>& times) {
  const auto begin = Clock::now();
  ozk::SyncReport report = ozk::sync_branch(
      repos.branch(), repos.work(),
      ozk::SyncOptions{.message = std::string(kSyncMessage), .host_name = {}, .time = {}});
  times.push_back(elapsed_ms(begin));
  if (!report.result()) {
    throw ozk::test::FixtureFailure("sync_branch failed: " +
                                    ozk::debug_string(report.result().error()));
  }
  return report;
}

std::vector<SyncCommand> commands_of(const ozk::SyncReport& report) {
  std::vector<SyncCommand> commands;
  for (const ozk::GitCommandRecord& command : report.commands)
    commands.push_back({.args = command.args, .succeeded = !command.error.has_value()});
  return commands;
}

// A command of the sync run bare, failing the benchmark when it ends otherwise than it did
// in the sync; gives the time in milliseconds.
double timed_replay(const SyncCommand& command) {
  const auto begin = Clock::now();
  if (ozk::bench::bare_spawn(command.args, ozk::bench::Keep::everything).success !=
      command.succeeded) {
    throw ozk::test::FixtureFailure("git ended otherwise than in the sync: " +
                                    ozk::test::format_args(command.args));
  }
  return elapsed_ms(begin);
}

// A step of the hand loop that may fail as it would for people: the commit when nothing
// changed.
double timed_allowing_failure(const std::vector<std::string>& args) {
  const auto begin = Clock::now();
  static_cast<void>(ozk::bench::bare_spawn(args, ozk::bench::Keep::everything));
  return elapsed_ms(begin);
}

void time_sync_round(Repositories& repos, bool changes, int round, SyncTimes& times) {
  const std::string work = ozk::path_to_text(repos.work());
  const std::string& branch = repos.branch();
  const std::vector<std::function<void()>> ways = {
      [&] {
        repos.prepare_sync(changes);
        times.commands = commands_of(timed_sync(repos, times.library));
      },
      [&] {
        repos.prepare_sync(changes);
        double total = 0;
        for (const SyncCommand& command : times.commands)
          total += timed_replay(command);
        times.bare.push_back(total);
      },
      [&] {
        repos.prepare_sync(changes);
        double total = timed_bare({"-C", work, "add", "-A"});
        total +=
            timed_allowing_failure({"-C", work, "commit", "-q", "-m", std::string(kSyncMessage)});
        total += timed_bare({"-C", work, "pull", "-q", "--rebase", "origin", branch});
        total += timed_bare({"-C", work, "push", "-q", "origin", branch});
        times.by_hand.push_back(total);
      }};
  for (const std::size_t way :
       ozk::bench::round_order(ways.size(), static_cast<std::size_t>(round))) {
    ways[way]();
  }
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return std::to_string(std::lround(low)) + "-" + std::to_string(std::lround(high));
}

const char* slowest_step(double stash, double fetch, double rebase) {
  if (stash >= fetch && stash >= rebase) {
    return "stash";
  }
  return fetch >= rebase ? "fetch" : "rebase";
}

void report(const Size& size, bool new_commit, const Times& t) {
  const double stash = median(t.stash);
  const double fetch = median(t.fetch);
  const double rebase = median(t.rebase);
  const char* dominant = slowest_step(stash, fetch, rebase);
  std::printf("%-14s %-15s %8.1f (%s) %8.1f (%s) %5.0f/%5.0f/%5.0f %-7s %8.1f (%s) %6.2f %6.2f\n",
              size.name.c_str(), new_commit ? "one new commit" : "up to date", median(t.library),
              spread(t.library).c_str(), median(t.bare), spread(t.bare).c_str(), stash, fetch,
              rebase, dominant, median(t.git_pull), spread(t.git_pull).c_str(),
              median(t.library) / median(t.bare), median(t.library) / median(t.git_pull));
  static_cast<void>(std::fflush(stdout));
}

void report_sync(const Size& size, bool changes, const SyncTimes& t) {
  std::printf("%-10s %-20s %8.1f (%s) %8.1f (%s) %8.1f (%s) %6.2f %6.2f %3zu\n", size.name.c_str(),
              changes ? "one change each side" : "up to date", median(t.library),
              spread(t.library).c_str(), median(t.bare), spread(t.bare).c_str(), median(t.by_hand),
              spread(t.by_hand).c_str(), median(t.library) / median(t.bare),
              median(t.library) / median(t.by_hand), t.commands.size());
  static_cast<void>(std::fflush(stdout));
}

void run_sync_table(bool big, int rounds, const std::optional<fs::path>& home) {
  std::printf("%-10s %-20s %-18s %-18s %-18s %6s %6s %3s\n", "case", "sides", "sync_branch",
              "its commands bare", "add/commit/pull/push", "/bare", "/hand", "cmd");
  std::vector<Size> all = {{"10 files", 10, 0, 1}, {"10k files", 10'000, 0, 1}};
  if (big)
    all.push_back({"100k files", 100'000, 0, 1});
  for (const Size& size : all) {
    Repositories repos(size, home);
    for (const bool changes : {false, true}) {
      SyncTimes times;
      // An untimed first sync, whose commands the bare way replays until a timed one ran.
      std::vector<double> warm_up;
      repos.prepare_sync(changes);
      times.commands = commands_of(timed_sync(repos, warm_up));
      for (int round = 0; round < rounds; ++round)
        time_sync_round(repos, changes, round, times);
      report_sync(size, changes, times);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool big = false;
  bool sync = false;
  int rounds = 5;
  std::optional<fs::path> home;
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--big") {
      big = true;
    } else if (arg == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::stoi(args[++i]));
    } else if (arg == "--sync") {
      sync = true;
    } else if (arg == "--home" && i + 1 < args.size()) {
      home = fs::path(args[++i]);
    } else {
      static_cast<void>(
          std::fprintf(stderr, "usage: scale_bench [--big] [--rounds N] [--home DIR] [--sync]\n"));
      return 2;
    }
  }
  std::printf(
      "%d rounds; medians in ms (fastest-slowest); home %s; load average %.2f at the start\n",
      rounds, home ? ozk::path_to_text(*home).c_str() : "beside the repositories",
      ozk::bench::load_average());
  if (sync) {
    try {
      run_sync_table(big, rounds, home);
    } catch (const std::exception& e) {
      static_cast<void>(std::fprintf(stderr, "scale_bench: %s\n", e.what()));
      return 1;
    }
    std::printf("load average %.2f at the end\n", ozk::bench::load_average());
    return 0;
  }
  std::printf("%-14s %-15s %-18s %-18s %-17s %-7s %-18s %6s %6s\n", "case", "remote", "pull_branch",
              "bare commands", "stash/fetch/rebase", "most", "git pull --rebase", "/bare", "/pull");
  try {
    for (const Size& size : sizes(big)) {
      Repositories repos(size, home);
      for (const bool new_commit : {false, true}) {
        Times times;
        for (int round = 0; round < rounds; ++round) {
          time_round(repos, new_commit, round, times);
        }
        report(size, new_commit, times);
      }
    }
  } catch (const std::exception& e) {
    static_cast<void>(std::fprintf(stderr, "scale_bench: %s\n", e.what()));
    return 1;
  }
  std::printf("load average %.2f at the end\n", ozk::bench::load_average());
  return 0;
}
