// The schedule of scheduled syncs, the program run as a child process against real
// repositories: a sync that is not due still commits, an interruption by a signal moves no
// schedule, and status tells the home's record from the working copy's own.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

class SyncSchedule : public OzkSync {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_GIT();
    make_repos();
  }

  // The extra arguments follow the branch and directory, so a call such as sync({"--if-due"})
  // runs: sync BRANCH -C DIR --if-due.
  [[nodiscard]] ChildResult sync(std::vector<std::string> extra = {},
                                 ChildOptions options = {}) const {
    std::vector<std::string> args = {"sync", branch_, "-C", work_text()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, std::move(options));
  }

  // Rewrites the file with one more line and commits nothing, so the next sync finds exactly one
  // changed file.
  void append_line(std::string_view line) const {
    const fs::path notes = work() / "notes.txt";
    write_file(notes, read_text_normalized(notes) + std::string(line) + "\n");
  }

  // Counts what HEAD reaches, pushed or not, so commits made while the remote is away show up
  // here.
  [[nodiscard]] int work_commits() const {
    return std::stoi(git_stdout(work(), {"rev-list", "--count", "HEAD"}));
  }

  // Unreachable, as for a laptop offline (port 1 is served nowhere these tests run): a remote
  // that says it has no such repository would keep scheduled syncs off instead.
  void take_remote_away() const { git_ok(work(), {"remote", "set-url", "origin", kUnreachable}); }
  void bring_remote_back() const {
    git_ok(work(), {"remote", "set-url", "origin", path_to_text(remote())});
  }
  static constexpr const char* kUnreachable = "http://127.0.0.1:1/notes.git";
};

// A first sync has to fail, since only a failure records the retry time that makes the later runs
// "not due".
TEST_F(SyncSchedule, AScheduledSyncThatIsNotDueStillCommits) {
  take_remote_away();
  append_line("offline 0");
  const ChildResult failed = sync({"--if-due"});
  ASSERT_EQ(failed.exit_code, 1) << failed.stderr_bytes;
  const std::optional<WorkingCopyRecord> waiting = load_working_copy_record(work());
  ASSERT_TRUE(waiting && waiting->next_retry_after_ts);
  const int commits = work_commits();

  // The three runs must fall before the recorded retry time; a run after it would be due and would
  // try the remote again. Each adds one line and so one commit: from N commits, the runs leave
  // N+1, N+2 and N+3.
  for (int run = 1; run <= 3; ++run) {
    append_line("offline " + std::to_string(run));
    const ChildResult held_off = sync({"--if-due"});
    EXPECT_EQ(held_off.exit_code, 0) << held_off.stderr_bytes;
    EXPECT_TRUE(starts_with(held_off.stdout_bytes, "committed 1 file as "))
        << held_off.stdout_bytes;
    // The leading newline pins the order: the commit is reported first, and the schedule's line
    // comes below it.
    EXPECT_TRUE(contains(held_off.stdout_bytes, "\nnot due: next attempt after "));
    EXPECT_EQ(work_commits(), commits + run);
    EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "");
  }
  // The whole record is compared, so a run that is held off may change neither the retry time nor
  // the failure count.
  EXPECT_EQ(load_working_copy_record(work()), waiting) << "the schedule stays as it was";
  // No line was appended since the last run, so there is no commit to report either.
  EXPECT_TRUE(run({"sync", branch_, "-C", work_text(), "--if-due", "-q"}).stdout_bytes.empty())
      << "quiet when nothing needs attention";
}

#ifndef _WIN32

// The expected exit code is 128 plus the signal's number, as shells report it: SIGHUP 1 gives 129,
// SIGINT 2 gives 130, SIGTERM 15 gives 143.
struct SignalCase {
  const char* name;
  const char* signal;  // as kill(1) names it
  int exit_code;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

// A git that, asked to fetch, sends the signal to the program (the lock's holder, which it
// wrote down) and waits to be ended; every other command is the real git's.
class SyncInterrupted : public SyncSchedule, public testing::WithParamInterface<SignalCase> {
 protected:
  // The real git is looked up in this process, whose PATH lacks the wrapper, and is written into
  // the script by its full path. Started by name, the script would find itself again.
  [[nodiscard]] ChildOptions signalling_git() const {
    const std::optional<fs::path> git = find_on_path("git");
    if (!git) {
      throw FixtureFailure("no git on PATH");
    }
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    const std::string holder = path_to_text(work() / ".git" / "ozk-sync.holder");
    // All arguments are searched because options may stand before the subcommand. The sed line
    // takes the digits after "process": from the holder file, so an entry of 4321 makes the script
    // signal process 4321. With exec, sleep takes over the script's own process, so ending that
    // process leaves no sleeper behind.
    write_file(bin / "git",
               "#!/bin/sh\n"
               "for arg in \"$@\"; do\n"
               "  if [ \"$arg\" = fetch ]; then\n"
               "    pid=$(sed -n 's/.*\"process\": *\\([0-9][0-9]*\\).*/\\1/p' '" +
                   holder +
                   "')\n"
                   "    kill -" +
                   GetParam().signal +
                   " \"$pid\"\n"
                   "    exec sleep 60\n"
                   "  fi\n"
                   "done\n"
                   "exec '" +
                   path_to_text(*git) + "' \"$@\"\n");
    // Without the execute bit the search along PATH would pass over this file and run the real
    // git.
    fs::permissions(bin / "git", fs::perms::owner_all);
    ChildOptions options;
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no writer
    options.environment.emplace_back("PATH",
                                     path_to_text(bin) + ":" + (path != nullptr ? path : ""));
    return options;
  }
};

// The failed sync at the start gives the record a count of 1 and a retry time. Without it,
// "unchanged" would compare empty fields and prove little.
TEST_P(SyncInterrupted, MovesNoSchedule) {
  take_remote_away();
  ASSERT_EQ(sync().exit_code, 1);
  // With the remote reachable again, the signal is what stops the next sync, not another failed
  // fetch.
  bring_remote_back();
  const std::optional<WorkingCopyRecord> failed = load_working_copy_record(work());
  ASSERT_TRUE(failed && failed->consecutive_failures == 1U && failed->next_retry_after_ts);
  const SyncSettings shared = load_sync_settings();
  append_line("typed before the signal");

  const ChildResult interrupted = sync({}, signalling_git());

  EXPECT_EQ(interrupted.exit_code, GetParam().exit_code) << interrupted.stderr_bytes;
  const std::optional<WorkingCopyRecord> after = load_working_copy_record(work());
  ASSERT_TRUE(after.has_value());
  // This shows that the interrupted run did write the record, so the equal fields below were kept
  // on purpose and not merely left by a run that saved nothing.
  EXPECT_EQ(after->result, "interrupted");
  EXPECT_EQ(after->consecutive_failures, failed->consecutive_failures);
  EXPECT_EQ(after->failing_since_ts, failed->failing_since_ts);
  EXPECT_EQ(after->next_retry_after_ts, failed->next_retry_after_ts);
  EXPECT_EQ(load_sync_settings(), shared) << "nor the home's record";
  EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "") << "the edit was committed first";
}

// These cases are built only where _WIN32 is not defined, as the wrapper needs a POSIX shell and
// kill.
INSTANTIATE_TEST_SUITE_P(Signals, SyncInterrupted,
                         testing::Values(SignalCase{"SIGINT", "INT", 130},
                                         SignalCase{"SIGTERM", "TERM", 143},
                                         SignalCase{"SIGHUP", "HUP", 129}),
                         CaseName{});

#endif

// Working copies B (the fixture's) and C of the same remote; C's last sync failed.
TEST_F(SyncSchedule, StatusTellsTheHomesRecordFromTheWorkingCopysOwn) {
  // The failure happens in this second clone, while status is asked for the first. The home's part
  // must therefore count 1 failure and the first clone's own part must say that it has no run.
  const fs::path other = temp_.path() / "other";
  clone_repo(remote(), other);
  git_ok(other, {"remote", "set-url", "origin", "http://127.0.0.1:1/notes.git"});
  ASSERT_EQ(run({"sync", branch_, "-C", path_to_text(other)}).exit_code, 1);

  const ChildResult status = run({"status", "-C", work_text()});

  EXPECT_EQ(status.exit_code, 0) << status.stderr_bytes;
  EXPECT_TRUE(starts_with(status.stdout_bytes,
                          "all working copies (the sync record of the home):\n"
                          "state:                unset\n"
                          "consecutive failures: 1\n"
                          "last failure:         fatal: "))
      << status.stdout_bytes;
  // Starting the match at the last row of the home's part checks that the working copy's part
  // follows directly.
  EXPECT_TRUE(contains(status.stdout_bytes,
                       "recovered rebases:    0\n"
                       "this working copy (its own record):\n"
                       "working copy:         " +
                           work_text() +
                           "\n"
                           "last run:             none\n"))
      << status.stdout_bytes;
}

TEST_F(SyncSchedule, AWorkingCopysRecordThatCannotBeSavedIsReported) {
  // A directory that is not empty stands where the record belongs, so no file can be written there
  // or renamed over it. Unlike a permission bit, this also holds when the tests run as root.
  fs::create_directories(work() / ".git" / "ozk-sync.json" / "in-the-way");
  append_line("kept");

  const ChildResult synced = sync();

  // The sync itself succeeded, so the lost record costs a line on stderr and not the exit code.
  EXPECT_EQ(synced.exit_code, 0) << synced.stderr_bytes;
  EXPECT_TRUE(
      starts_with(synced.stderr_bytes, "ozk-sync: the working copy's record could not be saved: "))
      << synced.stderr_bytes;
}

}  // namespace
}  // namespace ozk::test
