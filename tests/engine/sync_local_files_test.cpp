// sync_branch never replaces a local file with the merge and keeps what a person types while
// it runs: real repositories, and a git wrapper that writes into the working copy after the
// fetch, between the sync's commit and its merge.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "common/settings.hpp"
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

// git refuses to merge over an untracked file made after the sync's commit: the file is
// committed too, and both sides' notes of that name are then merged.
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

// Saved again before every merge: the sync gives up after a few tries and names every file
// in git's list, and the edits stay where the person made them.
TEST_F(SyncLocalFiles, EditsDuringEveryMergeFailTheSyncNamingAllTheFiles) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  push_from_other("second.txt", "theirs\n");
  overwrite_file(work() / "second.txt", "mine\n");
  git_ok(work(), {"add", "second.txt"});
  git_ok(work(), {"commit", "-qm", "local second"});

  const SyncReport report =
      sync_typing(work(), "echo typed >> notes.txt; echo typed >> second.txt");

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Merge);
  std::ostringstream message_text;
  message_text << report.failure->error;
  const std::string message = message_text.str();
  EXPECT_TRUE(contains(message, "notes.txt") && contains(message, "second.txt")) << message;
  EXPECT_TRUE(contains(read_text_normalized(work() / "notes.txt"), "typed\n"));
  // The person was busy, origin was not at fault: no failure recorded, no retry put off.
  EXPECT_FALSE(report.outcome_recorded);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
  EXPECT_FALSE(fs::exists(work() / ".git/MERGE_HEAD"));
}

// The settling reads a conflicted note and writes it back merged: a line appended in
// between follows the merged text, and git's own markers never stay.
TEST_F(SyncLocalFiles, ALineAppendedWhileTheSyncSettlesANoteFollowsTheMergedText) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\nTWO there\n");
  overwrite_file(work() / "notes.txt", "one\nTWO here\n");

  const SyncReport report = sync_typing(work(), "echo typed meanwhile >> notes.txt", "merge-file");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = committed(work(), "notes.txt");
  EXPECT_TRUE(text.ends_with("typed meanwhile\n")) << text;
  EXPECT_TRUE(contains(text, "TWO here") && contains(text, "TWO there")) << text;
  EXPECT_FALSE(contains(text, "<<<<<<< HEAD") || contains(text, ">>>>>>> refs/")) << text;
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_TRUE(report.integrations[0].kept_local.empty());
}

// An editor's save of its own version in between is kept whole beside the merged note.
TEST_F(SyncLocalFiles, ANoteSavedWhileTheSyncSettlesItIsKeptBesideTheMergedNote) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\nTWO there\n");
  overwrite_file(work() / "notes.txt", "one\nTWO here\n");

  const SyncReport report =
      sync_typing(work(), "printf 'one\\nresolved by hand\\n' > notes.txt", "merge-file");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(committed(work(), "notes.local.txt"), "one\nresolved by hand\n");
  const std::string text = committed(work(), "notes.txt");
  EXPECT_TRUE(contains(text, "TWO here") && contains(text, "TWO there")) << text;
  EXPECT_FALSE(contains(text, "<<<<<<< HEAD") || contains(text, ">>>>>>> refs/")) << text;
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kept_local,
            (std::vector{LocalKept{
                .path = "notes.txt", .local_copy = "notes.local.txt", .saved_meanwhile = true}}));
}

// A sync killed after it marked its merge and before git wrote a file: the next one finds
// the marker, tells no merge, and commits the person's edits, also to a note that the merge
// writes, as edits.
TEST_F(SyncLocalFiles, EditsAfterASyncKilledBeforeItsMergeWroteAreCommitted) {
  commit_file(work(), "notes.txt", "one\ntwo\nhere\n", "local");
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  git_ok(work(), {"fetch", "-q", "origin"});
  overwrite_file(work() / ".git/ozk-sync-merging",
                 git_stdout(work(), {"rev-parse", "HEAD"}) + " " +
                     git_stdout(work(), {"rev-parse", "origin/main"}) + "\n");
  overwrite_file(work() / "other.txt", "typed after the kill\n");
  overwrite_file(work() / "notes.txt", "one\ntwo\nhere\ntyped into the note\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_FALSE(report.merge_found);
  EXPECT_FALSE(report.merge_preserved.has_value());
  EXPECT_EQ(committed(work(), "other.txt"), "typed after the kill\n");
  const std::string notes = committed(work(), "notes.txt");
  EXPECT_NE(notes.find("typed into the note\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("there\n"), std::string::npos) << notes;
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
}

// A line written through a file that the person's program held open while git replaced it
// lands in the unlinked file: the sync carries it over to the merged note.
TEST_F(SyncLocalFiles, ALineWrittenToANoteGitReplacedIsCarriedOver) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  overwrite_file(work() / "notes.txt", "zero\none\ntwo\n");
  overwrite_file(root() / "late.sh",
                 "exec 3>>notes.txt\n\"$OZK_TEST_REAL_GIT\" -C \"$PWD\" merge --ff --no-edit "
                 "--no-stat refs/remotes/origin/main >/dev/null 2>&1\n"
                 "echo written late >&3\n");
  // The wrapper runs the command before git's merge; this command runs the merge itself, so
  // that the real one that follows finds nothing left to do.
  const SyncReport report =
      sync_typing(work(), "[ -e .git/late-done ] || { : > .git/late-done; sh '" +
                              path_to_text(root() / "late.sh") + "'; }");

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = read_text_normalized(work() / "notes.txt");
  EXPECT_TRUE(text.ends_with("written late\n")) << text;
  EXPECT_TRUE(contains(text, "zero\n") && contains(text, "there\n")) << text;
}

}  // namespace
}  // namespace ozk::test
