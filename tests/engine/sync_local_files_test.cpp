// sync_branch never replaces a local file with the merge and keeps what a person types while
// it runs: real repositories, and a git wrapper that writes into the working copy after the
// sync's commit and its merge, before the sync writes origin's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "sync_machines.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

using SyncLocalFiles = SyncMachines;

TEST_F(SyncLocalFiles, AnIgnoredFileIsKeptBesideOriginsFileOfTheSameName) {
  overwrite_file(work() / ".git/info/exclude", "*.tmp\n");
  overwrite_file(work() / "draft.tmp", "my draft\n");
  push_from_other("draft.tmp", "their draft\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(read_text_normalized(work() / "draft.tmp"), "their draft\n");
  EXPECT_EQ(read_text_normalized(work() / "draft.local.tmp"), "my draft\n");
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kept_local,
            (std::vector{LocalKept{.path = "draft.tmp", .local_copy = "draft.local.tmp"}}));
  // Still ignored under its new name: never committed without the person's word.
  EXPECT_FALSE(git_output(work(), {"cat-file", "-e", "HEAD:draft.local.tmp"}).success());
  EXPECT_FALSE(merge_marked(work()));
}

TEST_F(SyncLocalFiles, ATakenNameBesideIsNumberedAndNestedPathsKeepTheirDirectory) {
  overwrite_file(work() / ".git/info/exclude", "*.tmp\n");
  fs::create_directories(work() / "days");
  overwrite_file(work() / "days/draft.tmp", "my draft\n");
  overwrite_file(work() / "days/draft.local.tmp", "an older copy\n");
  push_from_other("days/draft.tmp", "their draft\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(read_text_normalized(work() / "days/draft.local.tmp"), "an older copy\n");
  EXPECT_EQ(read_text_normalized(work() / "days/draft.local-2.tmp"), "my draft\n");
  EXPECT_EQ(read_text_normalized(work() / "days/draft.tmp"), "their draft\n");
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(
      report.integrations[0].kept_local,
      (std::vector{LocalKept{.path = "days/draft.tmp", .local_copy = "days/draft.local-2.tmp"}}));
}

// An untracked file made after the sync's commit is the person's: it is merged with origin's
// new note of that name and committed too.
TEST_F(SyncLocalFiles, ANoteCreatedDuringTheSyncIsMergedWithOriginsNewNote) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("new.txt", "theirs\n");

  const SyncReport report = sync_typing(work(), "[ -e new.txt ] || echo mine > new.txt");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = committed(work(), "new.txt");
  EXPECT_TRUE(contains(text, "mine\n") && contains(text, "theirs\n")) << text;
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
}

TEST_F(SyncLocalFiles, ALineTypedDuringTheSyncIsCommittedAndMerged) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  overwrite_file(work() / "notes.txt", "one\ntwo\nhere\n");

  const SyncReport report =
      sync_typing(work(), "[ -e .git/typed ] || { echo typed >> notes.txt; : > .git/typed; }");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = committed(work(), "notes.txt");
  EXPECT_TRUE(contains(text, "here\n") && contains(text, "there\n") && contains(text, "typed\n"))
      << text;
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(status(work()), "");
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
}

// Saved again while the sync writes origin's files: every save stays, merged with origin's
// lines, and goes with this sync; no merge of git's is left behind.
TEST_F(SyncLocalFiles, EditsOfSeveralNotesDuringTheUpdateAreMergedAndCommitted) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  push_from_other("second.txt", "theirs\n");
  overwrite_file(work() / "second.txt", "mine\n");
  git_ok(work(), {"add", "second.txt"});
  git_ok(work(), {"commit", "-qm", "local second"});

  const SyncReport report =
      sync_typing(work(), "echo typed >> notes.txt; echo typed >> second.txt");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string notes = committed(work(), "notes.txt");
  EXPECT_TRUE(contains(notes, "there\n") && contains(notes, "typed\n")) << notes;
  const std::string second = committed(work(), "second.txt");
  EXPECT_TRUE(contains(second, "mine\n") && contains(second, "theirs\n") &&
              contains(second, "typed\n"))
      << second;
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(status(work()), "");
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
  EXPECT_FALSE(fs::exists(work() / ".git/MERGE_HEAD"));
}

// A save while the sync settles a conflict lands before the sync writes the note: the save
// is merged with the settled note, and no line of either is lost.
TEST_F(SyncLocalFiles, ANoteSavedWhileTheSyncSettlesItKeepsTheSave) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\nTWO there\n");
  overwrite_file(work() / "notes.txt", "one\nTWO here\n");

  const SyncReport report =
      sync_typing(work(), "printf 'one\\nresolved by hand\\n' > notes.txt", "merge-file");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = committed(work(), "notes.txt");
  EXPECT_TRUE(contains(text, "resolved by hand\n") && contains(text, "TWO there\n") &&
              contains(text, "TWO here\n"))
      << text;
  ASSERT_EQ(report.integrations.size(), 1U);
  ASSERT_EQ(report.integrations[0].both_changed.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed[0].path, "notes.txt");
}

}  // namespace
}  // namespace ozk::test
