// A pull by the program against the same pull by the library: `ozk-sync pull BRANCH -C DIR`
// started as a child process (outputs to the null device) and `pull_branch` called in this
// process, on the same working copy of a 10-file repository, up to date, so every git
// command has nothing to do. With it, one update_sync_settings alone: the read-modify-write
// of settings.json that each pull does once. All of that twice: with settings.json as the
// pulls leave it (the record only) and with 10 MiB of other members in front of the record.
//
// The kinds take turns in rounds, in a balanced order (rotation.hpp); each kind
// runs `pulls` times in a row per round. Reports each kind's mean time per call over the
// rounds (median, fastest and slowest round) and the median of the per-round ratio to the
// library's pull, with the one-minute load average before and after.
//
//   cli_pull_rounds [ROUNDS [PULLS]]     (default 9 rounds of 20 pulls; a fifth of the pulls
//                                          with the 10 MiB file)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "load_average.hpp"
#include "rotation.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10;

// A bare remote with one commit of kFiles files, cloned into the working copy, and the
// home directory, all in one temporary directory.
class Repositories {
 public:
  Repositories() {
    ozk::test::init_bare_repo(remote());
    ozk::test::clone_repo(remote(), seeder());
    for (int i = 1; i <= kFiles; ++i) {
      const std::string n = std::to_string(i);
      ozk::test::commit_file(seeder(), "note" + n + ".md", "# Note " + n + "\n", "note " + n);
    }
    branch_ = ozk::test::current_branch(seeder());
    ozk::test::git_ok(seeder(), {"push", "origin", branch_});
    ozk::test::clone_repo(remote(), work());
  }

  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path remote() const { return dir_.path() / "remote.git"; }
  [[nodiscard]] fs::path seeder() const { return dir_.path() / "seeder"; }
  [[nodiscard]] fs::path work() const { return dir_.path() / "work"; }
  [[nodiscard]] const std::string& branch() const { return branch_; }

 private:
  ozk::test::TempDir dir_;
  ozk::test::HomeOverride home_{home()};
  std::string branch_;
};

// About `bytes` of another part's members, one array of small records, in the layout that a
// save renders, so that the file keeps its size.
std::string other_members(std::size_t bytes) {
  std::string text = "{\n  \"history\": [";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    text += i == 0 ? "" : ",";
    text += "\n    {\n      \"id\": " + n;
    text += ",\n      \"path\": \"/home/user/notes/" + n;
    text += ".md\",\n      \"pinned\": false\n    }";
  }
  return text + "\n  ]\n}";
}

// Runs the program with its outputs on the null device; true when it exits with 0.
bool run_program(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes the arguments as char*; it does not write to them.
  std::string program = OZK_SYNC_PROGRAM;
  std::vector<std::string> arguments = args;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : arguments) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Kind {
  const char* name;
  std::function<bool()> call;  // false when the call failed
  std::vector<double> per_call_ms;
};

std::vector<Kind> kinds(const Repositories& repos) {
  const std::vector<std::string> args = {"pull", repos.branch(), "-C",
                                         ozk::path_to_text(repos.work())};
  return {
      {"pull_branch",
       [&repos] { return ozk::pull_branch(repos.branch(), repos.work()).has_value(); },
       {}},
      {"ozk-sync pull", [args] { return run_program(args); }, {}},
      {"update_sync_settings",
       [] { return ozk::update_sync_settings([](ozk::SyncSettings&) {}).has_value(); },
       {}},
  };
}

// The mean time of one call in a loop of `calls`, in milliseconds; nothing on a failure.
std::optional<double> steady_loop(const std::function<bool()>& call, int calls) {
  const auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      return std::nullopt;
    }
  }
  const std::chrono::duration<double, std::milli> spent = Clock::now() - begin;
  return spent.count() / calls;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_table(const std::vector<Kind>& all) {
  std::printf("  %-22s %10s %10s %10s %24s\n", "kind", "median ms", "min ms", "max ms",
              "ratio to pull_branch");
  const std::vector<double>& library = all.front().per_call_ms;
  for (const Kind& kind : all) {
    std::vector<double> ratios;
    ratios.reserve(library.size());
    for (std::size_t r = 0; r < library.size(); ++r) {
      ratios.push_back(kind.per_call_ms[r] / library[r]);
    }
    std::printf("  %-22s %10.2f %10.2f %10.2f %8.3f (%.3f-%.3f)\n", kind.name,
                median(kind.per_call_ms), *std::ranges::min_element(kind.per_call_ms),
                *std::ranges::max_element(kind.per_call_ms), median(ratios),
                *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
  }
}

// One table: the kinds in `rounds` interleaved rounds of `calls` calls each.
bool measure(const char* title, const Repositories& repos, int rounds, int calls) {
  std::vector<Kind> all = kinds(repos);
  const double load_before = ozk::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (const std::size_t place :
         ozk::bench::round_order(all.size(), static_cast<std::size_t>(round))) {
      Kind& kind = all[place];
      const std::optional<double> mean = steady_loop(kind.call, calls);
      if (!mean) {
        static_cast<void>(std::fprintf(stderr, "%s: a call failed\n", kind.name));
        return false;
      }
      kind.per_call_ms.push_back(*mean);
    }
  }
  const double load_after = ozk::bench::load_average();
  const auto size = fs::file_size(repos.home() / "settings.json");
  std::printf(
      "%s (settings.json %.1f KiB): %d rounds of %d calls per kind; load average %.2f "
      "before, %.2f after\n",
      title, static_cast<double>(size) / 1024, rounds, calls, load_before, load_after);
  print_table(all);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const int rounds = args.size() > 1 ? std::stoi(args[1]) : 9;
  const int pulls = args.size() > 2 ? std::stoi(args[2]) : 20;
  const Repositories repos;
  // The first pull writes the record; the rounds then start from the same file.
  if (!ozk::pull_branch(repos.branch(), repos.work())) {
    static_cast<void>(std::fprintf(stderr, "the first pull failed\n"));
    return 1;
  }
  if (!measure("record only", repos, rounds, pulls)) {
    return 1;
  }
  std::ofstream(repos.home() / "settings.json", std::ios::binary) << other_members(10U << 20U);
  return measure("10 MiB of other members", repos, rounds, std::max(1, pulls / 5)) ? 0 : 1;
}
