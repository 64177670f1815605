// An index lock in the way of a sync, the program run as a child process against real
// repositories: one that a killed git left (no process holds it open, older than a few
// seconds) is removed and named; one that a process holds open, or that is too young to
// tell, stays, and the failure names it, says that another git may be running and gives the
// command that removes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "cli/pull_messages.hpp"
#include "common/text.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SyncIndexLock : public OzkSync {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_GIT();
    make_repos();
    write_file(work() / "notes.txt", "first\nsecond\n");
  }

  [[nodiscard]] fs::path index_lock() const { return work() / ".git" / "index.lock"; }

  // As a git leaves it: empty, written `age` ago.
  void leave_index_lock(std::chrono::seconds age) const {
    write_file(index_lock(), "");
    fs::last_write_time(index_lock(), fs::file_time_type::clock::now() - age);
  }

  [[nodiscard]] ChildResult sync() const { return run({"sync", branch_, "-C", work_text()}); }

  // What the failure says of a lock that stays.
  [[nodiscard]] std::string kept_lock_line() const {
    return "ozk-sync: commit failed: " + quote_path(index_lock()) +
           " exists: another git may be running in this working copy; if none is, remove it (" +
           cli::remove_file_command(index_lock()) + ") and sync again\n";
  }
};

#ifdef __linux__

TEST_F(SyncIndexLock, OneThatAKilledGitLeftIsRemovedAndNamed) {
  leave_index_lock(60s);

  const ChildResult synced = sync();

  EXPECT_EQ(synced.exit_code, 0) << synced.stderr_bytes;
  EXPECT_TRUE(starts_with(synced.stdout_bytes,
                          "removed " + quote_path(index_lock()) +
                              ", which a git that was killed left (no process had it open)\n"
                              "committed 1 file as "))
      << synced.stdout_bytes;
  EXPECT_FALSE(fs::exists(index_lock()));
  EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "");
}

TEST_F(SyncIndexLock, OneThatAProcessHoldsOpenStays) {
  leave_index_lock(60s);
  const std::ifstream held(index_lock());
  ASSERT_TRUE(held.is_open());

  const ChildResult synced = sync();

  EXPECT_EQ(synced.exit_code, 1);
  EXPECT_EQ(synced.stderr_bytes, kept_lock_line());
  EXPECT_EQ(synced.stdout_bytes.find("removed"), std::string::npos) << synced.stdout_bytes;
  EXPECT_TRUE(fs::exists(index_lock()));
}

#endif

TEST_F(SyncIndexLock, OneTooYoungToTellStays) {
  leave_index_lock(0s);

  const ChildResult synced = sync();

  EXPECT_EQ(synced.exit_code, 1);
  EXPECT_EQ(synced.stderr_bytes, kept_lock_line());
  EXPECT_TRUE(fs::exists(index_lock()));
  EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "M notes.txt") << "nothing committed";
}

// A merge marker beside the lock, of a merge that wrote a file: the recovery of the merge
// cannot undo it, and says so rather than that it aborted it.
TEST_F(SyncIndexLock, AStoppedMergeThatCannotBeUndoneIsNotCalledAborted) {
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  git_ok(work(), {"switch", "-q", "-c", "side"});
  commit_file(work(), "theirs.txt", "theirs\n", "theirs");
  const std::string tip = git_stdout(work(), {"rev-parse", "HEAD"});
  git_ok(work(), {"switch", "-q", branch_});
  write_file(work() / "theirs.txt", "theirs\n");
  write_file(work() / ".git" / "ozk-sync-merging", head + " " + tip + "\n");
  leave_index_lock(0s);

  const ChildResult synced = sync();

  EXPECT_EQ(synced.exit_code, 1);
  EXPECT_EQ(synced.stdout_bytes.find("aborted"), std::string::npos) << synced.stdout_bytes;
  EXPECT_TRUE(contains(synced.stdout_bytes, "; it was not undone\n")) << synced.stdout_bytes;
  EXPECT_TRUE(contains(synced.stderr_bytes, quote_path(index_lock()) + " exists: "))
      << synced.stderr_bytes;
}

// A marker of a merge that had nothing to bring wrote nothing: nothing is reported as found
// or aborted, and the failure names the lock.
TEST_F(SyncIndexLock, AMarkerOfAMergeThatWroteNothingIsNotCalledAborted) {
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  write_file(work() / ".git" / "ozk-sync-merging", head + " " + head + "\n");
  leave_index_lock(0s);

  const ChildResult synced = sync();

  EXPECT_EQ(synced.exit_code, 1);
  EXPECT_EQ(synced.stdout_bytes, "");
  EXPECT_EQ(synced.stderr_bytes, kept_lock_line());
  EXPECT_FALSE(fs::exists(work() / ".git" / "ozk-sync-merging"));
}

// The pull keeps its rule: it stops and names the file, and never removes it.
TEST_F(SyncIndexLock, ThePullNeverRemovesIt) {
  leave_index_lock(60s);

  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(pulled.exit_code, 1);
  EXPECT_TRUE(contains(pulled.stderr_bytes, quote_path(index_lock()) + " exists"))
      << pulled.stderr_bytes;
  EXPECT_TRUE(fs::exists(index_lock()));
}

}  // namespace
}  // namespace ozk::test
