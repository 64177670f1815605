#pragma once

// The program ozk-sync run as a child process against real repositories: the fixture that
// each command's tests share, and the checks they make of its output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {

// A macro: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_GIT()               \
  do {                                   \
    if (!git_available())                \
      GTEST_SKIP() << "git not on PATH"; \
  } while (false)

// Whether the text matches the pattern, in which "*" stands for any run of characters
// other than a line feed. (std::regex draws warnings from GCC 12 in optimised builds.)
bool glob_match(std::string_view text, std::string_view pattern);

testing::AssertionResult matches(const std::string& text, const std::string& pattern);
testing::AssertionResult starts_with(const std::string& text, const std::string& prefix);
testing::AssertionResult contains(const std::string& text, const std::string& part);

constexpr const char* kUsageHint = "Run with --help for more information.\n";

struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

void write_file(const std::filesystem::path& path, std::string_view text);

// Standard output and error are text streams: on Windows their lines end in CR LF.
std::string lf_lines(std::string text);

std::string timestamp_from_now(std::chrono::seconds offset);

// What a terminal acts on besides printing: C0 controls other than the line feed, DEL, and
// the C1 controls U+0080-U+009F (C2 80 to C2 9F in UTF-8).
std::size_t raw_control_bytes(std::string_view output);

std::vector<std::string> lines_of(std::string_view text);

// A temporary directory with OZK_HOME pointing below it, and on demand a bare remote, a
// seeding clone that pushes to it and the working copy that the program pulls into.
class OzkSync : public testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] std::filesystem::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] std::filesystem::path seeder() const { return temp_.path() / "seeder"; }
  [[nodiscard]] std::filesystem::path work() const { return temp_.path() / "work"; }
  [[nodiscard]] std::string work_text() const { return path_to_text(work()); }
  // The working copy as the program's messages give it in commands to copy.
  [[nodiscard]] std::string work_word() const { return cli::shell_word(work_text()); }

  // What a pull says of the local changes it stashed as `entry`: the command to restore them
  // names the entry by its commit, which later stashes do not shift.
  [[nodiscard]] std::string stash_notice(const std::string& entry,
                                         std::string_view when = "") const {
    return "local changes stashed as " + entry + "; to restore them" + std::string(when) +
           ": git -C " + work_word() + " stash apply " + git_stdout(work(), {"rev-parse", entry}) +
           " (the entry then stays in the stash list until dropped)";
  }

  // The remote with one commit of notes.txt, cloned into the working copy.
  void make_repos() {
    SeededRemote made = make_remote_and_clones(remote(), seeder(), work(), "first\n");
    first_commit_ = std::move(made.first_commit);
    branch_ = std::move(made.branch);
  }

  // A local edit of notes.txt, which the remote deletes: a conflict that "-X theirs" does not
  // settle, so the rebase stops and stays in progress.
  void make_conflict() {
    commit_file(work(), "notes.txt", "mine\n", "mine");
    git_ok(seeder(), {"rm", "-q", "notes.txt"});
    commit_file(seeder(), "other.txt", "other\n", "delete notes");
    git_ok(seeder(), {"push", "origin", branch_});
  }

  // A newer notes.txt on the remote; returns its commit.
  std::string push_update() {
    const std::string commit = commit_file(seeder(), "notes.txt", "second\n", "second");
    git_ok(seeder(), {"push", "origin", branch_});
    return commit;
  }

  void write_settings(std::string_view sync_member) {
    write_file(home() / "settings.json", "{\"sync\": " + std::string(sync_member) + "}");
  }

  // Runs the program in the zone two hours east of UTC, so that local times are checkable,
  // and by default in the temporary directory, which lies in no working copy.
  [[nodiscard]] ChildResult run(const std::vector<std::string>& args,
                                ChildOptions options = {}) const {
    options.environment.emplace_back("TZ", "ABC-2");
    if (!options.working_directory) {
      options.working_directory = temp_.path();
    }
    auto result = run_child(OZK_SYNC_PROGRAM, args, options);
    if (!result) {
      throw FixtureFailure("cannot start ozk-sync: " + display_text(result.error()));
    }
    result->stdout_bytes = lf_lines(std::move(result->stdout_bytes));
    result->stderr_bytes = lf_lines(std::move(result->stderr_bytes));
    return std::move(*result);
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  HomeOverride home_override_{home()};
  std::string first_commit_;
  std::string branch_;
};

}  // namespace ozk::test
