// ozk-sync sync: the two-way sync, run as people and the schedule run it.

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
#include "common/run_schedule.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// The seeder plays the other laptop: it pushes, and after a sync it sees what was pushed.
class OzkSyncSync : public OzkSync {
 protected:
  // Leaves the change uncommitted, for the next sync to commit. The file is read and written back
  // whole: "first\n" with the line "from this laptop" becomes "first\nfrom this laptop\n". The
  // clone must already have a notes.txt.
  void append_line(const fs::path& clone, std::string_view line) {
    const std::string before = read_text_normalized(clone / "notes.txt");
    write_file(clone / "notes.txt", before + std::string(line) + "\n");
  }

  // What the seeder commits and pushes, as the other laptop's sync would.
  std::string push_from_seeder(std::string_view content) {
    const std::string commit = commit_file(seeder(), "notes.txt", content, "from the seeder");
    // This has to be a fast-forward. Once a sync has pushed to the remote, the seeder must pull
    // before it calls this again, or git rejects the push.
    git_ok(seeder(), {"push", "-q", "origin", branch_});
    return commit;
  }

  // Asks the remote repository itself and not the working copy's origin/ branch, so it shows what
  // really arrived there.
  [[nodiscard]] std::string remote_tip() const {
    return git_stdout(remote(), {"rev-parse", "refs/heads/" + branch_});
  }

  // The whole id of a commit that the fixtures name by its short one.
  [[nodiscard]] std::string full_id(const std::string& commit) const {
    // Resolved in the remote, so it works only for commits that have been pushed; one that exists
    // in the working copy alone is unknown there.
    return git_stdout(remote(), {"rev-parse", commit});
  }

  [[nodiscard]] std::string work_head() const { return git_stdout(work(), {"rev-parse", "HEAD"}); }

  // The file as committed on the remote's branch. git_stdout drops the newline at the end, so a
  // caller expects "a new note" for a file of "a new note\n", or adds the newline back before it
  // compares with a file on disk.
  [[nodiscard]] std::string remote_file(std::string_view path) const {
    return git_stdout(remote(), {"show", "refs/heads/" + branch_ + ":" + std::string(path)});
  }

  // Empty when there is nothing uncommitted, untracked files included: the tests use that as proof
  // that a sync committed everything.
  [[nodiscard]] std::string work_status() const {
    return git_stdout(work(), {"status", "--porcelain"});
  }

  // Runs sync on the fixture's branch and working copy, with the options last. Unless they hold
  // --if-due, the run goes ahead whatever retry time is on record.
  [[nodiscard]] ChildResult sync(std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {"sync", branch_, "-C", work_text()};
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }
};

TEST_F(OzkSyncSync, WithNothingToDoSaysSo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const ChildResult result = sync();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "synced origin/" + branch_ + ": already up to date\n");
  EXPECT_EQ(result.stderr_bytes, "");
  // An unmoved HEAD shows that no empty commit was made for a sync without changes.
  EXPECT_EQ(work_head(), full_id(first_commit_));
}

TEST_F(OzkSyncSync, CommitsAndPushesLocalChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "written on the laptop");
  // An untracked file in a new directory, next to the change of a tracked one: both must be
  // counted for the "2 files" below.
  write_file(work() / "ideas" / "new.txt", "a new note\n");

  const ChildResult result = sync({"--message", "from the laptop"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // Read after the sync, since the id of the commit it makes cannot be known before.
  const std::string tip = work_head();
  // The whole output is compared: nothing came from origin, so there is no line about a pull. The
  // range runs from the remote's old tip to the new commit, each id cut to 7 characters.
  EXPECT_EQ(result.stdout_bytes, "committed 2 files as " + tip.substr(0, 7) +
                                     "\npushed to origin/" + branch_ + ": updated " +
                                     first_commit_.substr(0, 7) + ".." + tip.substr(0, 7) + "\n");
  EXPECT_EQ(remote_tip(), tip);
  EXPECT_EQ(remote_file("ideas/new.txt"), "a new note");
  // The format %s gives only the subject of the newest commit, which must be the --message text
  // and not a default one.
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s"}), "from the laptop");
  EXPECT_EQ(work_status(), "");
}

TEST_F(OzkSyncSync, PullsRemoteChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  const ChildResult result = sync();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // One line only: with no local change there is neither a commit nor a push to tell of.
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": updated " +
                                     first_commit_.substr(0, 7) + ".." + second.substr(0, 7) +
                                     "\n");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  // The remote's tip is still the seeder's commit, so the sync moved forward to it without making
  // a merge commit that would need a push.
  EXPECT_EQ(remote_tip(), full_id(second)) << "nothing to push";
}

// Both laptops appended to the same note: the merge keeps both lines, with no marks.
TEST_F(OzkSyncSync, KeepsTheLinesThatBothSidesAppended) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Both sides start from "first\n" and add a different line at the same place. A plain three-way
  // merge of git's would report a conflict there.
  push_from_seeder("first\nfrom the other laptop\n");
  append_line(work(), "from this laptop");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The lines also fix the order of the steps: commit, then pull with a merge, then push.
  // Committing first gives the merge a local commit to work on. The ids differ from run to run,
  // hence the *.
  EXPECT_TRUE(matches(result.stdout_bytes, "committed 1 file as *\npulled origin/" + branch_ +
                                               ": updated *..* by a merge\npushed to origin/" +
                                               branch_ + ": updated *..*\n"));
  const std::string notes = remote_file("notes.txt");
  EXPECT_TRUE(contains(notes, "from this laptop"));
  EXPECT_TRUE(contains(notes, "from the other laptop"));
  EXPECT_FALSE(contains(notes, "<<<<<<<"));
  // The merge commit itself has to reach the remote: equal tips mean that both sides now share one
  // history.
  EXPECT_EQ(work_head(), remote_tip());
  EXPECT_EQ(work_status(), "");
}

// Both laptops changed the one line: the file keeps both versions, committed, and is named.
TEST_F(OzkSyncSync, NamesTheFileWhereBothSidesChangedTheSameLines) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_from_seeder("theirs\n");
  write_file(work() / "notes.txt", "mine\n");

  const ChildResult result = sync();

  // A conflict in the text still counts as a finished sync: both versions are committed and
  // pushed, so the exit code is 0 and only standard error tells of it.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: both sides changed the same lines of notes.txt: the file holds both "
            "versions between conflict markers that name each machine, committed so; edit it: "
            "keep the lines you want, delete the marker lines (<<<<<<<, |||||||, =======, "
            ">>>>>>>), then sync again: ozk-sync sync " +
                branch_ + " -C " + work_word() + "\n");
  const std::string notes = read_text_normalized(work() / "notes.txt");
  // This side is named after the machine and the time of its sync; the seeder's commit is
  // no sync's, so origin's side is "origin".
  EXPECT_TRUE(notes.starts_with("<<<<<<< ")) << notes;
  // Only the end is compared, since the label on the first line varies. The part between |||||||
  // and ======= is the common ancestor's "first", which lets a reader see what each side changed.
  EXPECT_TRUE(notes.ends_with("\nmine\n||||||| base\nfirst\n=======\ntheirs\n>>>>>>> origin\n"))
      << notes;
  // git_stdout has dropped the last newline, so it is added back to compare with the file on disk.
  EXPECT_EQ(remote_file("notes.txt") + "\n", notes) << "pushed as it stands";
  EXPECT_EQ(work_status(), "");
}

// -q keeps what went well quiet, but not the files that need settling.
TEST_F(OzkSyncSync, QuietPrintsOnlyWhatNeedsAttention) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "quietly");
  const ChildResult quiet = sync({"-q"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.stderr_bytes;
  EXPECT_EQ(quiet.stdout_bytes, "");
  EXPECT_EQ(quiet.stderr_bytes, "");
  // Silence must not mean that nothing was done: the line has to be on the remote.
  EXPECT_TRUE(contains(remote_file("notes.txt"), "quietly"));

  // The quiet sync above moved the remote past the seeder's clone. Without this pull the seeder's
  // next push would be no fast-forward and git would reject it.
  git_ok(seeder(), {"pull", "-q", "origin", branch_});
  push_from_seeder("theirs\n");
  write_file(work() / "notes.txt", "mine\n");
  const ChildResult conflict = sync({"--quiet"});
  // Still 0 with a conflict, so under --quiet the message on standard error is the one sign of it.
  EXPECT_EQ(conflict.exit_code, 0) << conflict.stderr_bytes;
  EXPECT_TRUE(contains(conflict.stderr_bytes, "both sides changed the same lines of notes.txt"));
}

TEST_F(OzkSyncSync, VerboseListsTheGitCommands) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "told in detail");
  const ChildResult result = sync({"-v"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_TRUE(starts_with(result.stderr_bytes, "ozk-sync: syncing " + work_text() +
                                                   " with origin/" + branch_ +
                                                   ", each step within 30 s\n"));
  // The refspec is written out, with + to let the remote-tracking branch move even when the
  // remote's history was rewritten.
  EXPECT_TRUE(contains(result.stderr_bytes, " fetch origin +refs/heads/" + branch_ +
                                                ":refs/remotes/origin/" + branch_ + ": ok ("));
  EXPECT_TRUE(contains(result.stderr_bytes, " push origin "));
  // rfind finds where the last message starts, so this checks that the total time is the final
  // thing said.
  EXPECT_TRUE(matches(result.stderr_bytes.substr(result.stderr_bytes.rfind("ozk-sync: ")),
                      "ozk-sync: the sync took * s\n"));
  // The details go to standard error; standard output keeps its usual lines under -v, for a script
  // that reads it.
  EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
}

// A state of the working copy that sync must refuse, and the words it uses for that state.
struct WrongCheckoutCase {
  const char* name;
  // The git arguments, run in the working copy, that bring it into this state.
  GitArgs checkout;
  const char* has;  // after "cannot sync main: DIR "
  friend void PrintTo(const WrongCheckoutCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncSyncCheckout : public OzkSyncSync,
                            public testing::WithParamInterface<WrongCheckoutCase> {};

// Unlike pull, sync would commit to and push what is checked out: it refuses.
TEST_P(OzkSyncSyncCheckout, RefusesWhatIsNotTheSyncedBranch) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Done before the line is appended, so the uncommitted change belongs to what is checked out
  // when sync starts.
  git_ok(work(), GetParam().checkout);
  append_line(work(), "not on main");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // The expected text spells out main, so it holds only while the fixture's branch_ is main. It
  // ends with the command that gets the user back to that branch.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot sync main: " + work_text() + " " +
                                     GetParam().has +
                                     "; sync works only on the branch checked out: git -C " +
                                     work_word() + " switch main, then sync again\n");
  // Porcelain output puts a space before the M of a change that is not staged, and git_stdout
  // trims it. Sync has thus neither staged nor committed the line.
  EXPECT_EQ(work_status(), "M notes.txt") << "nothing committed";
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

// Both cases stay on the very commit that main points to and differ only in what HEAD names. The
// refusal therefore rests on the branch's name, not on where the history stands.
INSTANTIATE_TEST_SUITE_P(Cases, OzkSyncSyncCheckout,
                         testing::Values(WrongCheckoutCase{"OtherBranch",
                                                           {"checkout", "-q", "-b", "draft"},
                                                           "has branch draft checked out"},
                                         WrongCheckoutCase{"DetachedHead",
                                                           {"checkout", "-q", "--detach"},
                                                           "has a detached HEAD"}),
                         CaseName{});

struct SyncIfDueCase {
  const char* name;
  // The member "sync" of the settings as JSON text. A "{retry}" in it is replaced by a time one
  // hour ahead when the test runs.
  const char* sync_member;
  // How the line after the commit's has to begin; the retry time or the hint that follows is left
  // to the other checks.
  const char* not_due_prefix;  // nullptr: due, so it syncs
  friend void PrintTo(const SyncIfDueCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncSyncIfDue : public OzkSyncSync, public testing::WithParamInterface<SyncIfDueCase> {};

// The schedule of pull for the exchange: nothing is fetched or pushed while not due, but the
// local changes are committed, so that the history goes on offline.
TEST_P(OzkSyncSyncIfDue, SyncsOnlyWhenDue) {
  SKIP_WITHOUT_GIT();
  make_repos();
  std::string member = GetParam().sync_member;
  // The case table is fixed text and cannot hold a time relative to now, so it is filled in here.
  // The 7 is the length of "{retry}"; a renamed placeholder needs another number. Cases without it
  // are written unchanged.
  if (const auto at = member.find("{retry}"); at != std::string::npos) {
    member.replace(at, 7, timestamp_from_now(std::chrono::hours{1}));
  }
  write_settings(member);
  append_line(work(), "scheduled");

  const ChildResult result = sync({"--if-due"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  if (GetParam().not_due_prefix == nullptr) {
    EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
    // Equal tips show that the commit was pushed, so with no retry time on record the exchange is
    // due at once.
    EXPECT_EQ(work_head(), remote_tip());
    return;
  }
  EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
  // The newline in front makes sure that the reason starts a line of its own, after the one about
  // the commit.
  EXPECT_NE(result.stdout_bytes.find("\n" + std::string(GetParam().not_due_prefix)),
            std::string::npos)
      << result.stdout_bytes;
  EXPECT_TRUE(result.stdout_bytes.ends_with("; 'ozk-sync sync " + branch_ +
                                            "' without --if-due syncs now\n"))
      << result.stdout_bytes;
  // These three checks together give the offline state: nothing is left uncommitted, the local
  // branch has moved on, and the remote is still at the first commit.
  EXPECT_EQ(work_status(), "");
  EXPECT_NE(work_head(), full_id(first_commit_));
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

// RetryAhead names no state and Failing has no retry time, so each of the two is shown to hold the
// exchange back by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncSyncIfDue,
    testing::Values(SyncIfDueCase{"NoRetryRecorded", R"({"state": "enabled"})", nullptr},
                    SyncIfDueCase{"RetryAhead", R"({"next_retry_after_ts": "{retry}"})",
                                  "not due: next attempt after "},
                    SyncIfDueCase{
                        "Failing", R"({"state": "failing"})",
                        "not due: sync state is \"failing\" (last failure: none); scheduled syncs "
                        "stay off until 'ozk-sync reset' turns them back on"}),
    CaseName{});

// A remote that refuses the push: the step and git's reason are named, the failure recorded,
// and the commit stays for the next sync, which pushes it once the remote takes it.
TEST_F(OzkSyncSync, RefusedPushFailsWithItsCauseAndTheNextSyncPushes) {
  SKIP_WITHOUT_GIT();
#ifdef _WIN32
  GTEST_SKIP() << "the remote's hook needs the executable bit, which Windows files lack";
#endif
  make_repos();
  const fs::path hook = remote() / "hooks" / "pre-receive";
  // Git runs pre-receive in the remote before it updates a ref, and a nonzero exit refuses the
  // whole push. What the hook writes to standard error comes back to the pushing side with
  // "remote: " in front.
  write_file(hook, "#!/bin/sh\necho 'closed for the night' >&2\nexit 1\n");
  // Git skips a hook that is not executable; the push would then succeed and the test would check
  // nothing.
  fs::permissions(hook, fs::perms::owner_all);
  append_line(work(), "kept locally");

  const ChildResult refused = sync();

  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(starts_with(refused.stdout_bytes, "committed 1 file as "));
  // The refusal in people's words, then the server's lines.
  EXPECT_TRUE(matches(refused.stderr_bytes,
                      "ozk-sync: push failed: a hook of the server refused the push; next attempt "
                      "after * (in *)\nozk-sync:   remote: closed for the night\nozk-sync:   ! "
                      "[remote rejected] * -> * (pre-receive hook declined)\n"))
      << refused.stderr_bytes;
  // A failed push counts in the shared record just as a failed fetch does, and that count is what
  // sets the next attempt.
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  EXPECT_EQ(remote_tip(), full_id(first_commit_));

  fs::remove(hook);
  // A sync started by hand does not wait for the retry time that the refusal has just recorded.
  const ChildResult pushed = sync();
  EXPECT_EQ(pushed.exit_code, 0) << pushed.stderr_bytes;
  // The output starts with the push: the change was committed by the run before, so there is no
  // second commit to report.
  EXPECT_TRUE(starts_with(pushed.stdout_bytes, "pushed to origin/" + branch_ + ": updated "));
  EXPECT_EQ(work_head(), remote_tip());
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0U) << "a success clears the record";
}

// Without user.name and user.email (and git told not to guess them) nothing is committed,
// and the line says how to set them.
TEST_F(OzkSyncSync, WithoutAGitIdentityNothingIsCommitted) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The fixture's own identity for this working copy has to go first, since a repository's
  // configuration would fill in what the environment below takes away.
  git_ok(work(), {"config", "--unset", "user.name"});
  git_ok(work(), {"config", "--unset", "user.email"});
  append_line(work(), "by nobody");
  ChildOptions options;
  // The first two entries shut out the user's and the system's configuration. The other three set
  // one option through the environment: GIT_CONFIG_COUNT says how many pairs follow, numbered from
  // 0. With user.useConfigOnly true, git fails instead of making up an identity from the login and
  // host name.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GIT_CONFIG_GLOBAL", path_to_text(temp_.path() / "no-global-config")},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_CONFIG_COUNT", "1"},
           {"GIT_CONFIG_KEY_0", "user.useConfigOnly"},
           {"GIT_CONFIG_VALUE_0", "true"}}) {
    options.environment.emplace_back(name, value);
  }

  const ChildResult result = run({"sync", branch_, "-C", work_text()}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: cannot commit: git has no identity to commit with; set one with git config "
            "--global user.name " +
                cli::shell_word("Your Name") +
                " and git config --global user.email you@example.com (for this working copy "
                "alone: git -C " +
                work_word() + " config user.name " + cli::shell_word("Your Name") + " and git -C " +
                work_word() + " config user.email you@example.com)\n");
  // The sync ends before any commit or exchange, so both histories are where they were and the
  // appended line stays in the file.
  EXPECT_EQ(work_head(), full_id(first_commit_));
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

TEST_F(OzkSyncSync, MissingRemoteFailsInTheFetchAfterTheCommit) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The working copy's origin still names the old path, so the fetch finds no repository there.
  fs::rename(remote(), temp_.path() / "moved.git");
  append_line(work(), "written offline");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 1);
  // The commit comes before the fetch, so its line is printed although the run then fails.
  EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
  EXPECT_TRUE(starts_with(result.stderr_bytes,
                          "ozk-sync: fetch failed: the server has no such repository; "))
      << result.stderr_bytes;
  EXPECT_EQ(work_status(), "") << "the local change is committed all the same";
}

// A sync keeps the working copy's record as a pull does: its failed fetch is counted there,
// and the schedule that pulls and syncs share waits for it.
TEST_F(OzkSyncSync, FailedFetchIsCountedInTheWorkingCopysRecordAndWaitedFor) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Unreachable (port 1 is served nowhere these tests run): a remote that says it has no such
  // repository keeps scheduled syncs off instead.
  git_ok(work(), {"remote", "set-url", "origin", "http://127.0.0.1:1/notes.git"});
  const std::vector<std::string> scheduled = {"sync", branch_, "-C", work_text(), "--if-due"};
  std::vector<std::string> quiet = scheduled;
  quiet.emplace_back("-q");

  // There is no record of an earlier run yet, so this first scheduled run is due and gets as far
  // as the fetch.
  const ChildResult failed = run(quiet);
  EXPECT_EQ(failed.exit_code, 1) << failed.stderr_bytes;
  EXPECT_TRUE(starts_with(failed.stderr_bytes, "ozk-sync: fetch failed: ")) << failed.stderr_bytes;
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  // An assertion, because the lines below dereference the record and both of its times.
  ASSERT_TRUE(record && record->last_run_ts && record->next_retry_after_ts);
  EXPECT_EQ(record->command, "sync");
  EXPECT_EQ(record->failed_step, "fetch");
  EXPECT_EQ(record->consecutive_failures, 1U);
  // The wait counts from the run's own recorded time and not from the clock, so the check does not
  // depend on how long the run took. value() throws if the recorded time cannot be parsed, which
  // fails the test too.
  EXPECT_EQ(parse_timestamp(*record->next_retry_after_ts),
            parse_timestamp(*record->last_run_ts).value() + sync_retry_wait({}));

  // At once again: the schedule waits, without a word under -q, and runs no git.
  const ChildResult waited = run(quiet);
  EXPECT_EQ(waited.exit_code, 0) << waited.stderr_bytes;
  EXPECT_EQ(waited.stdout_bytes + waited.stderr_bytes, "");
  // A skipped run must leave the time of the last run alone. Were it rewritten on each skip, the
  // record would no longer tell when the failure happened.
  EXPECT_EQ(load_working_copy_record(work())->last_run_ts, record->last_run_ts);
  // The same wait without -q is told on standard output. The file has no local change here, so no
  // line about a commit comes first.
  const ChildResult told = run(scheduled);
  EXPECT_TRUE(starts_with(told.stdout_bytes, "not due: next attempt after ")) << told.stdout_bytes;
  EXPECT_TRUE(
      told.stdout_bytes.ends_with("; 'ozk-sync sync " + branch_ + "' without --if-due syncs now\n"))
      << told.stdout_bytes;
  const ChildResult pull = run({"pull", branch_, "-C", work_text(), "--if-due"});
  EXPECT_TRUE(starts_with(pull.stdout_bytes, "not due: next attempt after "))
      << "pulls keep the same schedule: " << pull.stdout_bytes;

  // status names the command, the step that failed and git's own message, all from the record that
  // the sync wrote.
  const ChildResult status = run({"status", "-C", work_text()});
  EXPECT_TRUE(contains(status.stdout_bytes,
                       "last run:             sync " + branch_ + ", failed at fetch: fatal: "))
      << status.stdout_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "failures in a row:    1\n")) << status.stdout_bytes;

  // With origin reachable again, a sync without --if-due runs at once, although the retry time is
  // still ahead.
  git_ok(work(), {"remote", "set-url", "origin", path_to_text(remote())});
  const ChildResult synced = sync();
  EXPECT_EQ(synced.exit_code, 0) << synced.stderr_bytes;
  const std::optional<WorkingCopyRecord> cleared = load_working_copy_record(work());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->command, "sync");
  EXPECT_EQ(cleared->result, "ok");
  EXPECT_EQ(cleared->consecutive_failures, 0U);
  // A success removes the retry time as well as the count, or scheduled runs would go on waiting
  // after the remote is back.
  EXPECT_EQ(cleared->next_retry_after_ts, std::nullopt);
  // A successful run writes the same time to both members; after a failure only last_run_ts would
  // be the newer one.
  EXPECT_EQ(cleared->last_success_ts, cleared->last_run_ts);
}

// While sync is "failing", a scheduled sync says so on standard error once a day, naming
// the syncs that stay off.
TEST_F(OzkSyncSync, ScheduledSyncsThatStayOffSaySoOnceADay) {
  SKIP_WITHOUT_GIT();
  make_repos();
  write_settings(R"({"state": "failing"})");
  // With -q, as a timer would run it: the reminder has to come through all the same.
  const std::vector<std::string> scheduled = {"sync", branch_, "-C", work_text(), "--if-due", "-q"};

  const ChildResult first = run(scheduled);
  // Staying off is no failure of the run, so a scheduler sees 0 each time.
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.stdout_bytes, "");
  EXPECT_EQ(first.stderr_bytes, "ozk-sync: scheduled syncs of " + work_text() +
                                    " are off: sync state is \"failing\" (last failure: none); "
                                    "'ozk-sync reset' turns them back on (said once a day)\n");
  // Every run is a process of its own, so the time of the last reminder has to be stored between
  // them for this one to keep silent.
  const ChildResult second = run(scheduled);
  EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, "") << "once a day";
}

}  // namespace
}  // namespace ozk::test
