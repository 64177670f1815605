// Many machines syncing one remote with ozk-sync at the same time: each is a clone that
// appends its own lines to one shared note and runs the program, all of them at once, a few
// rounds each. Pushes that origin overtook are retried after short random waits, so hardly
// any sync gives up; whatever happens, every line written ends in origin's tip exactly once.
// (tests/harness/sync_machines.py measures the share that gives up at thirty machines.)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::git_stdout;

constexpr int kMachines = 8;
constexpr int kSyncsEach = 3;
// A sync that gives up leaves its lines for the next: this many of all the syncs may.
constexpr int kGiveUpsAllowed = 1;
// The syncs that gave up committed their lines: one pass of syncs one after the other
// brings them to origin.
constexpr int kSettlingPasses = 1;
constexpr std::string_view kNote = "shared.md";

class Machines : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    test::init_bare_repo(remote());
    test::clone_repo(remote(), machine(0));
    test::commit_file(machine(0), std::string(kNote), "# shared\n", "first");
    branch_ = test::current_branch(machine(0));
    git_ok(machine(0), {"push", "-q", "origin", branch_});
    for (int i = 1; i < kMachines; ++i) {
      test::clone_repo(remote(), machine(i));
    }
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path machine(int i) const {
    return temp_.path() / ("machine-" + std::to_string(i));
  }

  static std::string line_of(int i, int round) {
    return "machine " + std::to_string(i) + " line " + std::to_string(round);
  }

  // The program in clone `i`, with a home of the clone's own as on a machine of its own.
  [[nodiscard]] test::ChildResult sync(int i) const {
    test::ChildOptions options;
    options.environment.emplace_back("OZK_HOME",
                                     path_to_text(temp_.path() / ("home-" + std::to_string(i))));
    auto result = test::run_child(OZK_SYNC_PROGRAM,
                                  {"sync", branch_, "-C", path_to_text(machine(i)), "-q"}, options);
    if (!result) {
      throw test::FixtureFailure("cannot start ozk-sync");
    }
    return *std::move(result);
  }

  void write_and_sync(int i, std::vector<std::string>& failures) {
    for (int round = 1; round <= kSyncsEach; ++round) {
      const fs::path note = machine(i) / kNote;
      test::overwrite_file(note, test::read_text_normalized(note) + line_of(i, round) + "\n");
      const test::ChildResult synced = sync(i);
      if (!synced.success()) {
        const std::scoped_lock guard(mutex_);
        failures.push_back(synced.stderr_bytes);
      }
    }
  }

  std::mutex mutex_;
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  std::string branch_;
};

TEST_F(Machines, SyncingAtOnceGiveUpRarelyAndLoseNoLine) {
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> running;
    for (int i = 0; i < kMachines; ++i) {
      running.emplace_back([&, i] { write_and_sync(i, failures); });
    }
  }
  std::cout << "gave up: " << failures.size() << " of " << kMachines * kSyncsEach << " syncs\n";
  EXPECT_LE(failures.size(), std::size_t{kGiveUpsAllowed})
      << "of " << kMachines * kSyncsEach
      << " syncs; the first: " << (failures.empty() ? "" : failures.front());

  for (int pass = 0; pass < kSettlingPasses; ++pass) {
    for (int i = 0; i < kMachines; ++i) {
      EXPECT_TRUE(sync(i).success()) << "settling, machine " << i;
    }
  }
  std::map<std::string, int> seen;
  std::istringstream tip(git_stdout(remote(), {"show", branch_ + ":" + std::string(kNote)}));
  for (std::string line; std::getline(tip, line);) {
    ++seen[line];
  }
  for (int i = 0; i < kMachines; ++i) {
    for (int round = 1; round <= kSyncsEach; ++round) {
      EXPECT_EQ(seen[line_of(i, round)], 1) << line_of(i, round);
    }
  }
}

}  // namespace
}  // namespace ozk
