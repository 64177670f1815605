// Several processes pull one working copy at once, started up to 250 ms apart, round after
// round, while the remote gains commits and the working copy gains local commits, edits of
// tracked files and untracked files. Each pull must succeed, and nothing may be lost: every
// local commit stays on the branch, every edit and untracked file is in the working tree or
// in a stash entry, HEAD stays on the branch, and no rebase is left in progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "contenders.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::git_output;
using test::git_stdout;

constexpr int kRounds = 8;
constexpr int kPullers = 6;
constexpr int kLatestStartMs = 250;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// What the stash entries hold: the tracked file's edited texts and the untracked names.
struct Stashed {
  std::set<std::string> edits;
  std::set<std::string> untracked;
};

class ConcurrentPulls : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    test::init_bare_repo(remote_);
    test::clone_repo(remote_, seed_);
    test::commit_file(seed_, "notes.txt", "one\n", "first");
    branch_ = test::current_branch(seed_);
    git_ok(seed_, {"push", "origin", branch_});
    test::clone_repo(remote_, work_);
  }

  // One round's new state: an upstream commit, a local commit, an edit, an untracked file.
  void prepare_round(int round) {
    const std::string n = std::to_string(round);
    test::commit_file(seed_, "upstream-" + n + ".txt", "upstream " + n + "\n", "upstream " + n);
    git_ok(seed_, {"push", "origin", branch_});
    test::commit_file(work_, "local-" + n + ".txt", "local " + n + "\n", "local " + n);
    test::overwrite_file(work_ / "notes.txt", "edit " + n + "\n");
    test::overwrite_file(work_ / ("untracked-" + n + ".txt"), "untracked " + n + "\n");
  }

  // Starts the pullers at random moments within kLatestStartMs and collects their failures.
  std::vector<std::string> pull_all_at_once(int round) {
    std::uniform_int_distribution<int> start_after(0, kLatestStartMs);
    std::vector<test::Contender> pullers;
    pullers.reserve(kPullers);
    for (int i = 0; i < kPullers; ++i) {
      pullers.push_back(test::start_contender(
          {"pull", path_to_text(work_), branch_, std::to_string(start_after(random_))},
          error_file(static_cast<std::size_t>(i))));
    }
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < pullers.size(); ++i) {
      if (test::wait_for(pullers[i]) != 0) {
        failures.push_back("round " + std::to_string(round) + ", pull " + std::to_string(i) + ": " +
                           test::read_text_normalized(error_file(i)));
      }
    }
    return failures;
  }

  [[nodiscard]] Stashed stashed() const {
    Stashed found;
    for (const std::string& entry : lines_of(git_stdout(work_, {"stash", "list", "--format=%H"}))) {
      const auto notes = git_output(work_, {"show", entry + ":notes.txt"});
      if (notes.success())
        found.edits.insert(test::normalize_line_ends(notes.stdout_bytes));
      // The third parent of a stash entry holds its untracked files.
      const auto names = git_output(work_, {"ls-tree", "--name-only", entry + "^3"});
      for (const std::string& name : lines_of(names.success() ? names.stdout_bytes : ""))
        found.untracked.insert(name);
    }
    return found;
  }

  void expect_nothing_lost(int rounds_done) {
    const auto head = git_output(work_, {"symbolic-ref", "-q", "HEAD"});
    EXPECT_TRUE(head.success()) << "HEAD is detached";
    EXPECT_FALSE(fs::exists(work_ / ".git/rebase-merge")) << "a rebase is left in progress";
    EXPECT_FALSE(fs::exists(work_ / ".git/rebase-apply")) << "a rebase is left in progress";
    EXPECT_TRUE(git_output(work_, {"merge-base", "--is-ancestor",
                                   git_stdout(seed_, {"rev-parse", "HEAD"}), "HEAD"})
                    .success())
        << "the newest upstream commit is not on the branch";

    const std::vector<std::string> subjects =
        lines_of(git_stdout(work_, {"log", "--format=%s", "HEAD"}));
    const Stashed stash = stashed();
    const std::string notes = test::read_text_normalized(work_ / "notes.txt");
    for (int round = 0; round < rounds_done; ++round) {
      const std::string n = std::to_string(round);
      EXPECT_NE(std::ranges::find(subjects, "local " + n), subjects.end())
          << "local commit " << n << " is lost";
      EXPECT_TRUE(notes == "edit " + n + "\n" || stash.edits.contains("edit " + n + "\n"))
          << "edit " << n << " is lost";
      const std::string untracked = "untracked-" + n + ".txt";
      EXPECT_TRUE(fs::exists(work_ / untracked) || stash.untracked.contains(untracked))
          << untracked << " is lost";
    }
  }

  [[nodiscard]] fs::path error_file(std::size_t puller) const {
    return temp_.path() / ("puller-" + std::to_string(puller) + ".err");
  }

  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  fs::path remote_ = temp_.path() / "remote.git";
  fs::path seed_ = temp_.path() / "seed";
  fs::path work_ = temp_.path() / "work";
  std::string branch_;
  test::HomeOverride home_{temp_.path() / "home"};
  std::mt19937 random_{std::random_device{}()};
};

TEST_F(ConcurrentPulls, NoPullFailsBecauseOfAnotherAndNothingIsLost) {
  for (int round = 0; round < kRounds; ++round) {
    prepare_round(round);
    const std::vector<std::string> failures = pull_all_at_once(round);
    EXPECT_EQ(failures, std::vector<std::string>{});
    expect_nothing_lost(round + 1);
    if (HasFailure())
      break;
  }
}

}  // namespace
}  // namespace ozk
