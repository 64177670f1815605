// The stash entries that a sync records before it resets anything, named by the next sync
// when a kill kept the one that stored them from naming them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "sync_machines.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

using SyncRecordedSaves = SyncMachines;

TEST_F(SyncRecordedSaves, AnEntryNoRunNamedIsNamedOnceByTheNextSync) {
  overwrite_file(work() / "notes.txt", "one\ntwo\nsaved by a killed sync\n");
  git_ok(work(), {"stash", "-q"});
  const std::string recorded = git_stdout(work(), {"rev-parse", "refs/stash"});
  overwrite_file(work() / "notes.txt", "one\ntwo\nsaved by the person\n");
  git_ok(work(), {"stash", "-q"});
  overwrite_file(work() / ".git/ozk-sync-saved", recorded + "\n");

  const SyncReport first = sync(work());
  const SyncReport second = sync(work());

  ASSERT_TRUE(first.result().has_value()) << first.result().error();
  EXPECT_EQ(first.unnamed_saves,
            (std::vector{StashEntry{.name = "stash@{1}", .commit = recorded}}));
  EXPECT_TRUE(second.unnamed_saves.empty());
  EXPECT_FALSE(fs::exists(work() / ".git/ozk-sync-saved"));
}

TEST_F(SyncRecordedSaves, AnEntryThePersonDroppedIsNotNamed) {
  overwrite_file(work() / "notes.txt", "one\ntwo\ndropped\n");
  git_ok(work(), {"stash", "-q"});
  const std::string recorded = git_stdout(work(), {"rev-parse", "refs/stash"});
  git_ok(work(), {"stash", "drop", "-q"});
  overwrite_file(work() / ".git/ozk-sync-saved", recorded + "\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_TRUE(report.unnamed_saves.empty());
}

// The recovery of the sync's own merge, which git had begun to write (new.txt cut short),
// records the entry it stores before the reset: a file that the merge writes holds a line of
// the person's, not the beginning of git's text.
TEST_F(SyncRecordedSaves, ThePersonsEditInAFileTheMergeWritesIsSavedAndNamed) {
  commit_file(work(), "notes.txt", "one\ntwo\nhere\n", "local");
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  push_from_other("new.txt", "new line one\nnew line two\n");
  git_ok(work(), {"fetch", "-q", "origin"});
  const std::string local = git_stdout(work(), {"rev-parse", "HEAD"});
  const std::string tip = git_stdout(work(), {"rev-parse", "origin/main"});
  overwrite_file(work() / ".git/ozk-sync-merging", local + " " + tip + "\n");
  overwrite_file(work() / "notes.txt", "one\ntwo\nhere\ntyped meanwhile\n");
  overwrite_file(work() / "new.txt", "new li");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  ASSERT_TRUE(report.merge_preserved.has_value());
  EXPECT_NE(git_stdout(work(), {"stash", "show", "-p", report.merge_preserved->commit})
                .find("typed meanwhile"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(work() / ".git/ozk-sync-saved"));
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nhere\nthere\n");
  EXPECT_EQ(committed(work(), "new.txt"), "new line one\nnew line two\n");
}

}  // namespace
}  // namespace ozk::test
