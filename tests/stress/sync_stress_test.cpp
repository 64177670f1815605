// sync_branch as people use it on several machines: clones of one bare remote that append
// lines to the same notes and sync now and then, some of them at once in child processes,
// and syncs killed with SIGKILL at random moments. Every line written must survive: in the
// final tip, in the working tree, or in a stash entry that a sync saved.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "contenders.hpp"
#include "process_census.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::git_ok;
using test::git_output;
using test::git_stdout;

constexpr std::array<std::string_view, 3> kNotes = {"home.md", "work.md", "ideas.md"};
constexpr std::array<std::uint32_t, 3> kSeeds = {1, 2, 3};
// Syncs until a whole pass changes nothing: a pass settles what the one before left, so a
// few suffice; more means the syncs do not converge.
constexpr int kSettlingPasses = 4;
// A guard only: the processes that a killed sync left running end by themselves.
constexpr auto kOrphanGuard = 60s;
constexpr std::string_view kMarkVariable = "OZK_SYNC_STRESS_MARK";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The text of every file in the tree of `commit`, one after the other.
std::string all_text_at(const fs::path& repo, const std::string& commit) {
  std::string text;
  for (const std::string& name :
       lines_of(git_stdout(repo, {"ls-tree", "-r", "--name-only", commit}))) {
    text += git_output(repo, {"show", commit + ":" + name}).stdout_bytes;
    text += '\n';
  }
  return text;
}

class Laptops : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    test::init_bare_repo(remote());
    const fs::path first = laptop(0);
    test::clone_repo(remote(), first);
    // Every shared note exists before the laptops write: the same note created on two
    // laptops is a conflict of both sides, which appending to one never is.
    for (const std::string_view note : kNotes)
      test::commit_file(first, std::string(note), "# notes\n", "first");
    branch_ = test::current_branch(first);
    git_ok(first, {"push", "origin", branch_});
  }

  void add_laptops(int count) {
    for (int i = 1; i < count; ++i)
      test::clone_repo(remote(), laptop(i));
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path laptop(int i) const {
    return temp_.path() / ("laptop-" + std::to_string(i));
  }

  // Appends a line that no one else writes, and remembers it.
  void write_line(int i, std::string_view file) {
    const std::string line = "laptop " + std::to_string(i) + " line " + std::to_string(++count_);
    const fs::path path = laptop(i) / file;
    std::string text = test::read_text_normalized(path);
    test::overwrite_file(path, text + line + "\n");
    written_.push_back(line);
  }

  // A morning's writing: lines in some shared notes, now and then a new note.
  void write_some(int i) {
    std::uniform_int_distribution<int> count(1, 3);
    std::uniform_int_distribution<std::size_t> note(0, kNotes.size() - 1);
    for (int n = count(random_); n > 0; --n)
      write_line(i, kNotes.at(note(random_)));
    if (std::bernoulli_distribution(0.2)(random_))
      write_line(i, "new-" + std::to_string(i) + "-" + std::to_string(count_) + ".md");
  }

  SyncReport sync(int i) {
    SyncOptions options;
    options.host_name = "laptop-" + std::to_string(i);
    return sync_branch(branch_, laptop(i), options);
  }

  // A sync in a child process; its standard error goes to errors_of(started).
  test::Contender start_sync(int i, int delay_ms = 0) {
    return test::start_contender(
        {"sync", path_to_text(laptop(i)), branch_, std::to_string(delay_ms)},
        error_file(++started_));
  }
  [[nodiscard]] fs::path error_file(int started) const {
    return temp_.path() / ("sync-" + std::to_string(started) + ".err");
  }
  // What the sync started last but `back` wrote to standard error.
  [[nodiscard]] std::string errors_of_started(int back = 0) const {
    return test::read_text_normalized(error_file(started_ - back));
  }

  // git that a killed sync started runs on until it ends by itself, as it would for people.
  void wait_for_orphans() const {
    const auto give_up = std::chrono::steady_clock::now() + kOrphanGuard;
    while (!test::processes_with_env_entry(std::string(kMarkVariable) + "=" + marker_).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "git left by a killed sync hangs";
      std::this_thread::sleep_for(10ms);
    }
  }

  // Syncs every laptop, pass after pass, until a pass changes nothing anywhere.
  void settle(int laptops) {
    for (int pass = 0; pass < kSettlingPasses; ++pass) {
      bool changed = false;
      for (int i = 0; i < laptops; ++i) {
        const SyncReport report = sync(i);
        ASSERT_TRUE(report.result().has_value())
            << "laptop " << i << ": " << report.result().error();
        changed =
            changed || report.committed || report.pushed || report.head_before != report.head_after;
      }
      if (!changed)
        return;
    }
    FAIL() << "the syncs did not settle within " << kSettlingPasses << " passes";
  }

  void expect_all_at_the_remote_tip(int laptops) const {
    const std::string tip = git_stdout(remote(), {"rev-parse", "refs/heads/" + branch_});
    for (int i = 0; i < laptops; ++i) {
      SCOPED_TRACE("laptop " + std::to_string(i));
      EXPECT_EQ(git_stdout(laptop(i), {"rev-parse", "HEAD"}), tip);
      EXPECT_EQ(git_stdout(laptop(i), {"status", "--porcelain", "--untracked-files=all"}), "");
      EXPECT_FALSE(fs::exists(laptop(i) / ".git/MERGE_HEAD"));
      EXPECT_FALSE(fs::exists(laptop(i) / ".git/rebase-merge"));
      EXPECT_FALSE(fs::exists(laptop(i) / ".git/rebase-apply"));
    }
  }

  // The lines that are not in `text`.
  [[nodiscard]] std::vector<std::string> missing_from(const std::string& text) const {
    std::set<std::string> present;
    for (const std::string& line : lines_of(text))
      present.insert(line);
    std::vector<std::string> missing;
    for (const std::string& line : written_) {
      if (!present.contains(line))
        missing.push_back(line);
    }
    return missing;
  }

  [[nodiscard]] std::string stashed_text(const fs::path& repo) const {
    std::string text;
    for (const std::string& entry : lines_of(git_stdout(repo, {"stash", "list", "--format=%H"})))
      text += all_text_at(repo, entry);
    return text;
  }

  // Files in the remote's tip that no laptop wrote: temporary files of git or of the sync
  // that a kill left behind and a later sync committed.
  [[nodiscard]] std::vector<std::string> files_left_by_the_kills() const {
    std::vector<std::string> strays;
    for (const std::string& name : lines_of(
             git_stdout(remote(), {"ls-tree", "-r", "--name-only", "refs/heads/" + branch_}))) {
      if (!name.ends_with(".md"))
        strays.push_back(name);
    }
    return strays;
  }

  std::string branch_;
  std::vector<std::string> written_;
  std::mt19937 random_;

 private:
  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  test::HomeOverride home_{temp_.path() / "home"};
  // Marks every process that the test starts, and what those start in turn.
  std::string marker_ = test::unique_marker();
  test::ScopedEnv mark_{std::string(kMarkVariable), marker_};
  int count_ = 0;
  int started_ = 0;
};

// Three laptops write all day long into the same notes; now and then one syncs, sometimes two
// at the same moment. At the end of the day every line is on every laptop.
TEST_F(Laptops, ThreeLaptopsWritingIntoTheSameNotesLoseNoLine) {
  constexpr int kLaptops = 3;
  constexpr int kHours = 8;
  add_laptops(kLaptops);
  for (const std::uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_.seed(seed);
    for (int hour = 0; hour < kHours; ++hour) {
      for (int i = 0; i < kLaptops; ++i)
        write_some(i);
      std::uniform_int_distribution<int> pick(0, kLaptops - 1);
      const int first = pick(random_);
      if (std::bernoulli_distribution(0.5)(random_)) {
        const int second = (first + 1 + pick(random_) % (kLaptops - 1)) % kLaptops;
        std::array contenders{start_sync(first), start_sync(second)};
        EXPECT_EQ(test::wait_for(contenders[0]), 0) << errors_of_started(1);
        EXPECT_EQ(test::wait_for(contenders[1]), 0) << errors_of_started(0);
      } else {
        const SyncReport report = sync(first);
        EXPECT_TRUE(report.result().has_value()) << report.result().error();
      }
    }
    settle(kLaptops);
    expect_all_at_the_remote_tip(kLaptops);
    const std::string tip_text = all_text_at(remote(), "refs/heads/" + branch_);
    EXPECT_EQ(missing_from(tip_text), std::vector<std::string>{});
    // Appending never makes both sides change the same lines.
    EXPECT_EQ(tip_text.find("<<<<<<<"), std::string::npos);
    if (HasFailure())
      return;
  }
}

// Syncs of one working copy take turns: each succeeds, and none undoes another's work.
TEST_F(Laptops, SyncsOfOneWorkingCopyAtOnceTakeTurns) {
  constexpr int kAtOnce = 4;
  constexpr int kRounds = 4;
  constexpr int kLatestStartMs = 100;
  add_laptops(2);
  random_.seed(kSeeds[0]);
  std::uniform_int_distribution<int> start_after(0, kLatestStartMs);
  for (int round = 0; round < kRounds; ++round) {
    write_some(1);
    ASSERT_TRUE(sync(1).result().has_value());
    write_some(0);
    std::vector<test::Contender> syncs;
    for (int n = 0; n < kAtOnce; ++n)
      syncs.push_back(start_sync(0, start_after(random_)));
    for (int n = 0; n < kAtOnce; ++n) {
      EXPECT_EQ(test::wait_for(syncs.at(static_cast<std::size_t>(n))), 0)
          << errors_of_started(kAtOnce - 1 - n);
    }
  }
  settle(2);
  expect_all_at_the_remote_tip(2);
  EXPECT_EQ(missing_from(all_text_at(remote(), "refs/heads/" + branch_)),
            std::vector<std::string>{});
}

// A sync killed at any moment loses nothing, and the next one completes.
TEST_F(Laptops, ASyncKilledAtAnyMomentLosesNoLine) {
  constexpr int kKills = 10;
  constexpr int kLatestKillMs = 400;
  add_laptops(2);
  int interrupted = 0;
  for (const std::uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_.seed(seed);
    std::uniform_int_distribution<int> kill_after(0, kLatestKillMs);
    for (int kill = 0; kill < kKills; ++kill) {
      // The other laptop's lines in the same notes make each sync merge.
      write_some(1);
      ASSERT_TRUE(sync(1).result().has_value());
      write_some(0);
      test::Contender killed = start_sync(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after(random_)));
      ::kill(killed.pid, SIGKILL);
      if (!test::wait_for(killed).has_value())
        ++interrupted;
      wait_for_orphans();
    }
    const SyncReport final_sync = sync(0);
    ASSERT_TRUE(final_sync.result().has_value()) << final_sync.result().error();
    settle(2);
    expect_all_at_the_remote_tip(2);
    // What a recovery put aside counts as kept: the stash entry was named by its sync.
    const std::vector<std::string> missing =
        missing_from(all_text_at(remote(), "refs/heads/" + branch_) + stashed_text(laptop(0)));
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(files_left_by_the_kills(), std::vector<std::string>{});
    if (HasFailure())
      return;
  }
  // Kills that all came after the sync had ended would have shown nothing.
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace ozk
