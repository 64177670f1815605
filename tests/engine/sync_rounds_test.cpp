// A sync's push rounds: the random waits between them stay within their doubling bound and
// follow their seed, and a round that finds origin where the round before found it ends the
// rounds, since no further round would cure the refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/engine/round_waits.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::chrono::milliseconds> draws(std::uint64_t seed) {
  detail::RoundWaits waits(seed, 50ms, 2000ms);
  std::vector<std::chrono::milliseconds> drawn;
  for (std::uint32_t round = 2; round <= 12; ++round) {
    drawn.push_back(waits.before_round(round));
  }
  return drawn;
}

// The waits are drawn from a seeded generator, not measured: the bounds hold on any machine.
TEST(RoundWaits, StayWithinADoublingBoundUpToTheCap) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const std::vector<std::chrono::milliseconds> drawn = draws(seed);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const auto bound = std::min(2000ms, 50ms * (1 << i));
      EXPECT_GE(drawn[i], 0ms);
      EXPECT_LE(drawn[i], bound) << "round " << i + 2 << ", seed " << seed;
    }
  }
}

TEST(RoundWaits, FollowTheirSeed) {
  EXPECT_EQ(draws(7), draws(7));
  EXPECT_NE(draws(7), draws(8));
}

// Pushes go to another repository than fetches come from, one with a history of its own:
// every push is refused as if origin had moved, but every fetch finds origin as it was.
class SyncRoundsWithoutProgress : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    test::init_bare_repo(temp_.path() / "remote.git");
    test::init_bare_repo(temp_.path() / "elsewhere.git");
    test::clone_repo(temp_.path() / "elsewhere.git", temp_.path() / "other");
    test::commit_file(temp_.path() / "other", "other.md", "other\n", "other");
    branch_ = test::current_branch(temp_.path() / "other");
    test::git_ok(temp_.path() / "other", {"push", "-q", "origin", branch_});
    test::clone_repo(temp_.path() / "remote.git", work());
    test::commit_file(work(), "notes.md", "first\n", "first");
    test::git_ok(work(), {"push", "-q", "origin", branch_});
    test::git_ok(work(), {"remote", "set-url", "--push", "origin",
                          path_to_text(temp_.path() / "elsewhere.git")});
    test::overwrite_file(work() / "notes.md", "first\nsecond\n");
  }

  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }

  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  test::HomeOverride home_{temp_.path() / "home"};
  std::string branch_;
};

TEST_F(SyncRoundsWithoutProgress, EndAfterARoundThatFoundNothingNew) {
  SyncOptions options;
  options.round_wait_seed = 1;

  const SyncReport report = sync_branch(branch_, work(), options);

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Push);
  EXPECT_EQ(report.rounds, 2U) << "of " << options.push_rounds;
  EXPECT_EQ(report.round_waits.size(), 1U);
}

// A push killed midway, its git-receive-pack with it, leaves the branch's lock file in a
// path remote, and every later push of every machine is refused: one that no process holds
// open and that is older than a few seconds is removed, one that may be in use stays.
class SyncWithALockLeftInOrigin : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    branch_ =
        test::make_remote_and_clones(remote(), workspace_.root() / "seed", work(), "one\n").branch;
    if (!test::refs_are_files(remote())) {
      GTEST_SKIP() << "the remote keeps no ref lock files of its own (reftable)";
    }
    test::overwrite_file(work() / "notes.txt", "one\ntwo\n");
  }

  [[nodiscard]] fs::path remote() const { return workspace_.root() / "remote.git"; }
  [[nodiscard]] fs::path work() const { return workspace_.root() / "work"; }
  [[nodiscard]] fs::path lock() const { return remote() / "refs" / "heads" / (branch_ + ".lock"); }

  void leave_lock(std::chrono::seconds age) const {
    test::overwrite_file(lock(), "");
    fs::last_write_time(lock(), fs::file_time_type::clock::now() - age);
  }

  test::TestWorkspace workspace_;
  std::string branch_;
};

TEST_F(SyncWithALockLeftInOrigin, AStaleOneIsRemovedAndThePushGoesThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not tell whether a process holds a file open";
#endif
  leave_lock(60s);
  SyncOptions options;
  options.round_wait_seed = 1;

  const SyncReport report = sync_branch(branch_, work(), options);

  ASSERT_FALSE(report.failure.has_value()) << report.failure->error;
  EXPECT_EQ(report.origin_locks_removed, std::vector<fs::path>{fs::weakly_canonical(lock())});
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(test::git_stdout(remote(), {"rev-parse", branch_}),
            test::git_stdout(work(), {"rev-parse", "HEAD"}));
}

TEST_F(SyncWithALockLeftInOrigin, AYoungOneStays) {
  leave_lock(0s);
  SyncOptions options;
  options.round_wait_seed = 1;
  options.push_rounds = 2;

  const SyncReport report = sync_branch(branch_, work(), options);

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Push);
  EXPECT_TRUE(report.origin_locks_removed.empty());
  EXPECT_TRUE(fs::exists(lock()));
}

}  // namespace
}  // namespace ozk
