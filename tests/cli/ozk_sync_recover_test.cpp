// ozk-sync recover: the rebase left in progress, aborted after its work is saved, or left to
// its owner.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// A local edit of a file that the remote deletes: a conflict that "-X theirs" does not
// settle, so the rebase fails and stays in progress.
TEST_F(OzkSync, FailedRebaseIsRecordedAndRecoverAbortsIt) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();

  // The rebase fails in this pull, and the pull leaves it in progress with its failure recorded:
  // the state that every later check of this test starts from.
  const ChildResult pull = run({"pull", branch_, "--repo", work_text()});
  EXPECT_EQ(pull.exit_code, 1);
  const std::string dir = work_text();
  // The messages show the directory in two forms: dir where a sentence speaks of it, word where it
  // is an argument of a command that the reader may paste into a shell.
  const std::string word = work_word();
  EXPECT_TRUE(matches(pull.stderr_bytes,
                      "ozk-sync: rebase failed: git exited unsuccessfully: error: could not apply "
                      "*; next attempt after * (in *)\n"
                      "ozk-sync: the rebase stopped on a conflict in: notes.txt\n"
                      "ozk-sync: " +
                          dir +
                          " is in the middle of a rebase; either resolve the conflicts, git -C " +
                          word + " add the files and run git -C " + word +
                          " rebase --continue, or run ozk-sync recover -C " + word +
                          "; the next pull aborts it too, after saving its work in the stash\n"));
  // The stars in the pattern let any retry time through. Here the time is read back from the
  // record, so the printed time and the stored one must agree. The compared text stops at "(in ",
  // because the time still to wait depends on the clock.
  const SyncSettings recorded = load_sync_settings();
  EXPECT_EQ(recorded.consecutive_failures, 1U);
  ASSERT_TRUE(recorded.next_retry_after_ts.has_value());
  const auto retry_at = parse_timestamp(*recorded.next_retry_after_ts);
  ASSERT_TRUE(retry_at.has_value()) << *recorded.next_retry_after_ts;
  const std::string retry_local = cli::local_time_text(*retry_at, std::chrono::hours{2});
  EXPECT_TRUE(contains(pull.stderr_bytes, "; next attempt after " + retry_local + " (in "));
  // Without this directory recover would find nothing to abort, and the checks below would fail
  // for a misleading reason.
  ASSERT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));

  const ChildResult recover = run({"recover", "--repo", work_text()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  // The commands in the message name the stash by its commit id, not by stash@{0}, which points to
  // another entry as soon as something else is stashed.
  const std::string saved = git_stdout(work(), {"rev-parse", "stash@{0}"});
  EXPECT_EQ(recover.stdout_bytes,
            "aborted the rebase in progress in " + dir +
                "; its work was saved as stash@{0}: to see it, git -C " + word + " stash show -p " +
                saved + "; to restore it, git -C " + word + " stash apply " + saved + "\n");
  EXPECT_FALSE(fs::exists(work() / ".git" / "rebase-merge"));
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}:notes.txt"}), "mine")
      << "the conflicted file as it stood";
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);

  // A second recover finds nothing to do. That is a success, and it must not count as another
  // abort: the counter stays at 1.
  const ChildResult again = run({"recover", "--repo", work_text()});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_bytes, "no rebase in progress in " + work_text() + "\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

// `git am` keeps its state where a rebase with --apply does: the user's patches stay.
TEST_F(OzkSync, GitAmInProgressIsLeftAloneByPullAndRecover) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // This commit is never pushed. It reaches the working copy as a patch file, and it changes the
  // same file as the commit "mine", so git am stops halfway.
  commit_file(seeder(), "notes.txt", "theirs\n", "theirs");
  const fs::path patch = temp_.path() / "theirs.patch";
  write_file(patch, git_stdout(seeder(), {"format-patch", "-1", "--stdout"}) + "\n");
  commit_file(work(), "notes.txt", "mine\n", "mine");
  // Git am has to fail here: a patch that applied would leave no state directory, and neither
  // command would have anything to leave alone.
  ASSERT_FALSE(git_output(work(), {"am", path_to_text(patch)}).success());
  const std::string am_line = "a git am is in progress in " + work_text() +
                              ", which {who} leaves alone: finish it with git -C " + work_word() +
                              " am --continue or drop it with git -C " + work_word() +
                              " am --abort";
  // Fills a copy of the sentence, so that the template can serve both commands; 5 is the length of
  // "{who}".
  const auto for_whom = [&](const std::string& who) {
    std::string line = am_line;
    line.replace(line.find("{who}"), 5, who);
    return line;
  };

  // Both commands run on the same stopped git am before anything is checked. The last check then
  // shows that neither of them removed its state.
  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
  const ChildResult recovered = run({"recover", "-C", work_text()});

  EXPECT_EQ(pulled.exit_code, 1);
  EXPECT_EQ(pulled.stderr_bytes, "ozk-sync: " + for_whom("the pull") + "; nothing was pulled\n");
  EXPECT_EQ(recovered.exit_code, 1);
  EXPECT_EQ(recovered.stderr_bytes, "ozk-sync: " + for_whom("recover") + "\n");
  // The file "applying" marks the directory as git am's; a rebase with --apply has "rebasing"
  // there instead.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-apply" / "applying"));
}

// Git reads from orig-head the commit that an abort goes back to, so without that file recover can
// clear the state but not abort.
TEST_F(OzkSync, RecoverClearsARebaseStateWithoutOrigHead) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The state is written by hand and no rebase has run, so HEAD and the files have nothing to be
  // taken back from.
  write_file(work() / ".git" / "rebase-merge" / "head-name", "refs/heads/" + branch_ + "\n");

  const ChildResult recovered = run({"recover", "-C", work_text()});

  EXPECT_EQ(recovered.exit_code, 0) << recovered.stderr_bytes;
  EXPECT_EQ(recovered.stdout_bytes, "cleared the rebase state in " + work_text() +
                                        ", which git cannot abort (it has no orig-head), leaving "
                                        "HEAD and the files as they were\n");
  EXPECT_FALSE(fs::exists(work() / ".git" / "rebase-merge"));
  // Clearing the state counts in the same counter as a real abort.
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

// A directory that is no working copy is an error with exit code 1 on standard error, unlike a
// working copy without a rebase, where recover prints its line on standard output and exits with
// 0.
TEST_F(OzkSync, RecoverOutsideAWorkingCopySaysSo) {
  const ChildResult result = run({"recover", "-C", path_to_text(temp_.path())});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: " + path_to_text(temp_.path()) + " is not a git working copy\n");
}

}  // namespace
}  // namespace ozk::test
