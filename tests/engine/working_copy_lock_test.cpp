// The working copy's lock as pull_branch and abort_stuck_rebase take it: a holder makes them
// wait, and past the wait's bound they give up without running git. The fake git logs
// every invocation (and fails it: no real git is handed on to), so these run also where
// there is no git.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.hpp"
#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s;
const PullLimits kShortLockWait{.step = 10s, .abort = 10s, .lock_wait = 50ms};

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A working copy made by hand, with the fake git first on PATH logging to log().
class WorkingCopyLock : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    test::make_git_directory(git_dir_);
  }

  [[nodiscard]] fs::path log() const { return temp_.path() / "git.log"; }
  [[nodiscard]] std::vector<std::string> git_runs() const { return lines_of(log()); }

  // The lock as another pull of the working copy holds it.
  [[nodiscard]] detail::FileLock hold_lock() const {
    auto lock = detail::FileLock::acquire(git_dir_ / "ozk-sync.lock", 0s);
    if (!lock)
      throw std::runtime_error("the test could not take the working copy's lock");
    return *std::move(lock);
  }

  // A ".git" file naming the git directory, as a linked worktree has one.
  void make_linked_worktree() {
    git_dir_ = temp_.path() / "main.git" / "worktrees" / "work";
    test::make_git_directory(git_dir_);
    fs::remove_all(work_ / ".git");
    test::overwrite_file(work_ / ".git", "gitdir: " + path_to_text(git_dir_) + "\n");
  }

  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path work_ = temp_.path() / "work";
  fs::path git_dir_ = work_ / ".git";
  test::HomeOverride home_override_{home_};
  test::FakeGitEnv fake_{std::nullopt, log(), ""};
};

TEST_F(WorkingCopyLock, PullPastTheWaitReturnsTimeoutWithoutRunningGit) {
  fs::create_directories(git_dir_ / "rebase-merge");
  const detail::FileLock other_pull = hold_lock();

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  EXPECT_TRUE(git_runs().empty());
  EXPECT_TRUE(fs::exists(git_dir_ / "rebase-merge"));
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

TEST_F(WorkingCopyLock, AbortPastTheWaitLeavesTheOtherPullsRebaseAlone) {
  fs::create_directories(git_dir_ / "rebase-merge");
  const detail::FileLock other_pull = hold_lock();

  EXPECT_FALSE(abort_stuck_rebase(work_, kShortLockWait));

  EXPECT_TRUE(git_runs().empty());
  EXPECT_TRUE(fs::exists(git_dir_ / "rebase-merge"));
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

TEST_F(WorkingCopyLock, LinkedWorktreeIsLockedInItsOwnGitDirectory) {
  make_linked_worktree();
  const detail::FileLock other_pull = hold_lock();

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  EXPECT_TRUE(git_runs().empty());
  EXPECT_FALSE(fs::exists(work_ / "ozk-sync.lock"));
}

// A pull from a directory inside the working copy waits for the lock that a pull from its top
// holds, for a ".git" directory and a linked worktree's ".git" file alike.
TEST_F(WorkingCopyLock, PullFromASubdirectoryWaitsForTheLockOfItsTop) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked worktree" : ".git directory");
    if (linked)
      make_linked_worktree();
    const fs::path sub = work_ / "notes" / "sub";
    fs::create_directories(sub);
    const detail::FileLock other_pull = hold_lock();

    const auto pulled = pull_branch("main", sub, kShortLockWait);

    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error(), GitError(Timeout{}));
    EXPECT_TRUE(git_runs().empty());
  }
}

// Released in the middle of the wait, the lock goes to the waiting pull, which then runs
// all its commands (each failing here: the fake git hands nothing on).
TEST_F(WorkingCopyLock, PullWaitsForTheHolderThenRuns) {
  std::optional<detail::FileLock> other_pull{hold_lock()};
  std::atomic<bool> done{false};
  std::optional<std::expected<void, GitError>> pulled;
  std::thread puller([&] {
    pulled = pull_branch("main", work_, PullLimits{.lock_wait = kGenerousWait});
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  const bool ran_while_held = done || !git_runs().empty();
  other_pull.reset();
  puller.join();

  EXPECT_FALSE(ran_while_held);
  ASSERT_TRUE(pulled.has_value());
  ASSERT_FALSE(pulled->has_value());
  EXPECT_TRUE(pulled->error().is<Nonzero>()) << pulled->error();
  EXPECT_EQ(git_runs().size(), 2U) << "stash and fetch";
}

TEST_F(WorkingCopyLock, DirectoryWithoutGitDirectoryIsPulledUnlocked) {
  fs::remove_all(work_ / ".git");

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().is<Nonzero>()) << pulled.error();
  EXPECT_EQ(git_runs().size(), 2U) << "stash and fetch";
  EXPECT_EQ(test::entry_names(work_), std::vector<std::string>{});
}

}  // namespace
}  // namespace ozk
