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

}  // namespace
}  // namespace ozk
