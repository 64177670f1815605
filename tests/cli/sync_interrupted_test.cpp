// ozk-sync sync stopped while it brings the working tree to its merge, by SIGKILL, SIGTERM,
// SIGINT or SIGHUP, then synced again: the next sync commits no note cut short, no marker of
// git's, and loses no line that either machine or the person typing meanwhile wrote. The
// program runs as a child process; a git wrapper types lines into the notes and hangs before
// the first note is written or once some are; the program merging a big note is killed at
// seeded moments too. Survivors are found through /proc.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "process_census.hpp"
#include "running_program.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGuard = 60s;
// Polls often: the merge marker stands only while git writes the merge.
constexpr auto kPoll = 5ms;

std::string numbered_lines(std::string_view prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += std::string(prefix) + " " + std::to_string(i) + "\n";
  return text;
}

bool has_line_starting(const std::string& text, std::string_view start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start))
      return true;
  }
  return false;
}

// Origin changed big.txt, and both sides the last line of notes.txt; the person keeps a
// diary that only this machine writes.
class SyncInterrupted : public testing::Test {
 protected:
  void SetUp() override {
    if (!git_available())
      GTEST_SKIP() << "git not on PATH";
    init_bare_repo(remote());
    clone_repo(remote(), other());
    commit_file(other(), "notes.txt", "one\ntwo\n", "first");
    commit_file(other(), "big.txt", numbered_lines("old", 10), "big");
    git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
    clone_repo(remote(), work());
    commit_file(work(), "diary.txt", "monday\n", "diary");
    commit_file(work(), "notes.txt", "one\nhere\n", "here");
    commit_file(other(), "notes.txt", "one\nthere\n", "there");
    git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  }

  void origin_big_note(int lines) {
    commit_file(other(), "big.txt", numbered_lines("line of the big note", lines), "big");
    git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path other() const { return temp_.path() / "other"; }
  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }
  [[nodiscard]] fs::path output() const { return temp_.path() / "output.txt"; }
  [[nodiscard]] std::vector<std::string> sync_args() const {
    return {OZK_SYNC_PROGRAM, "sync", "main", "-C", path_to_text(work())};
  }
  [[nodiscard]] std::vector<std::string> environment() const {
    return {mark_, "OZK_HOME=" + path_to_text(temp_.path() / "home")};
  }

  // The next sync, run to its end with real git alone.
  ChildResult sync_again() const {
    ChildOptions options;
    options.environment = {{"OZK_HOME", path_to_text(temp_.path() / "home")}};
    auto result =
        run_child(OZK_SYNC_PROGRAM, {"sync", "main", "-C", path_to_text(work())}, options);
    if (!result)
      throw FixtureFailure("cannot run the next sync");
    return *result;
  }

  [[nodiscard]] std::string tip(std::string_view file) const {
    return normalize_line_ends(
        git_output(remote(), {"show", "refs/heads/main:" + std::string(file)}).stdout_bytes);
  }

  // What every interrupted sync must leave for the next one, once that one has run.
  void expect_nothing_lost(const ChildResult& next, std::string_view big_note,
                           std::string_view diary) const {
    EXPECT_TRUE(next.success()) << next.stdout_bytes << next.stderr_bytes;
    const std::string notes = tip("notes.txt");
    EXPECT_NE(notes.find("here\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("there\n"), std::string::npos) << notes;
    // The program's own markers name the sides "ours" and "origin"; git's name HEAD and the
    // ref merged.
    EXPECT_FALSE(has_line_starting(notes, "<<<<<<< HEAD") ||
                 has_line_starting(notes, ">>>>>>> refs/"))
        << "git's own markers were committed:\n"
        << notes;
    EXPECT_EQ(tip("big.txt"), big_note);
    EXPECT_EQ(tip("diary.txt"), diary);
    EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}),
              git_stdout(remote(), {"rev-parse", "refs/heads/main"}));
    EXPECT_EQ(git_stdout(work(), {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_FALSE(fs::exists(work() / ".git/MERGE_HEAD"));
    EXPECT_FALSE(fs::exists(work() / ".git/ozk-sync-merging"));
  }

  [[nodiscard]] std::vector<pid_t> survivors() const {
    std::vector<pid_t> found;
    wait_until([&] { return (found = processes_with_env_entry(mark_)).empty(); }, 10s, kPoll);
    return found;
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  const std::string mark_ = "OZK_INTERRUPT_MARK=" + unique_marker();
  ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

// Just before the sync writes origin's files (its diff-tree), types a line into the diary and
// one into notes.txt, which origin changed too. Without OZK_TEST_BEFORE it lets the update go
// on and hangs at the merge of the person's notes.txt with the merge's, once big.txt, which
// comes first, has been written; with it, it hangs at once. Either way it says so first.
constexpr std::string_view kHangingMerge = R"(#!/bin/sh
case " $* " in
  *" diff-tree "*)
    cd "$OZK_TEST_WORK" || exit 1
    echo "typed while the sync merged" >> diary.txt
    echo "typed in the notes" >> notes.txt
    : > "$OZK_TEST_EVENTS/typed"
    if [ -n "$OZK_TEST_BEFORE" ]; then : > "$OZK_TEST_EVENTS/merging"; exec sleep 300; fi
    ;;
  *" merge-file "*)
    if [ -e "$OZK_TEST_EVENTS/typed" ]; then
      cmp -s "$OZK_TEST_WORK/big.txt" "$OZK_TEST_EVENTS/big.txt" && : > "$OZK_TEST_EVENTS/big-written"
      : > "$OZK_TEST_EVENTS/merging"
      exec sleep 300
    fi
    ;;
esac
exec "$OZK_TEST_REAL_GIT" "$@"
)";

struct SignalCase {
  const char* name;
  int number;
};

enum class Stage { BeforeTheUpdate, MidUpdate };

class SyncInterruptedInMerge : public SyncInterrupted,
                               public testing::WithParamInterface<std::tuple<SignalCase, Stage>> {
 protected:
  [[nodiscard]] static int number() { return std::get<0>(GetParam()).number; }
};

TEST_P(SyncInterruptedInMerge, LeavesTheNextSyncNothingCutShortAndNoMarker) {
  origin_big_note(2000);
  const std::string big_note = tip("big.txt");
  const fs::path events = temp_.path() / "events";
  fs::create_directories(events / "bin");
  overwrite_file(events / "bin/git", kHangingMerge);
  fs::permissions(events / "bin/git", fs::perms::owner_all, fs::perm_options::add);
  overwrite_file(events / "big.txt", big_note);
  std::vector<std::string> extra = environment();
  extra.insert(extra.end(),
               {"OZK_TEST_REAL_GIT=" + path_to_text(find_on_path("git").value_or("git")),
                "OZK_TEST_EVENTS=" + path_to_text(events), "OZK_TEST_WORK=" + path_to_text(work()),
                std::string("OZK_TEST_BEFORE=") +
                    (std::get<1>(GetParam()) == Stage::BeforeTheUpdate ? "1" : ""),
                "PATH=" + path_to_text(events / "bin") + ":" + get_env("PATH").value_or("")});
  {
    RunningProgram program(sync_args(), extra, output());
    ASSERT_TRUE(wait_until([&] { return fs::exists(events / "merging"); }, kGuard, kPoll))
        << read_text_normalized(output());
    program.signal(number());
    const std::optional<int> status = program.wait_for_exit(kGuard, kPoll);
    ASSERT_TRUE(status) << "ozk-sync did not exit: " << read_text_normalized(output());
    if (number() != SIGKILL) {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 128 + number());
    }
  }
  const std::string interrupted = read_text_normalized(output());
  EXPECT_EQ(interrupted.find("identity"), std::string::npos) << interrupted;
  EXPECT_EQ(survivors(), std::vector<pid_t>{}) << "git outlived the program";
  EXPECT_TRUE(fs::exists(work() / ".git/ozk-sync-merging")) << interrupted;
  EXPECT_EQ(fs::exists(events / "big-written"), std::get<1>(GetParam()) == Stage::MidUpdate);

  const ChildResult next = sync_again();

  expect_nothing_lost(next, big_note, "monday\ntyped while the sync merged\n");
  EXPECT_NE(tip("notes.txt").find("typed in the notes\n"), std::string::npos) << tip("notes.txt");
  // All that the tree held beyond the commits was git's or is committed now.
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
  EXPECT_EQ((next.stdout_bytes + next.stderr_bytes).find("saved"), std::string::npos)
      << next.stdout_bytes << next.stderr_bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SyncInterruptedInMerge,
    testing::Combine(testing::Values(SignalCase{"SIGKILL", SIGKILL}, SignalCase{"SIGTERM", SIGTERM},
                                     SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGHUP", SIGHUP}),
                     testing::Values(Stage::BeforeTheUpdate, Stage::MidUpdate)),
    [](const testing::TestParamInfo<std::tuple<SignalCase, Stage>>& named) {
      return std::string(std::get<0>(named.param).name) +
             (std::get<1>(named.param) == Stage::BeforeTheUpdate ? "_BeforeTheUpdate"
                                                                 : "_MidUpdate");
    });

// The program writing a big note, killed at seeded moments after the sync marked its merge:
// wherever the kill lands, the next sync ends with the whole note.
TEST_F(SyncInterrupted, RealGitKilledWhileItWritesABigNoteLeavesTheNoteWhole) {
  origin_big_note(200000);
  const std::string big_note = tip("big.txt");
  std::mt19937 seeded(2026);
  for (int round = 0; round < 3; ++round) {
    git_ok(work(), {"reset", "-q", "--hard", "main@{0}"});
    const std::string before = git_stdout(work(), {"rev-parse", "HEAD"});
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(seeded));
    {
      RunningProgram program(sync_args(), environment(), output());
      wait_until([&] { return fs::exists(work() / ".git/ozk-sync-merging"); }, kGuard, kPoll);
      std::this_thread::sleep_for(delay);
      program.signal(SIGKILL);
      ASSERT_TRUE(program.wait_for_exit(kGuard, kPoll));
    }
    EXPECT_EQ(survivors(), std::vector<pid_t>{}) << "git outlived the program";

    const ChildResult next = sync_again();

    expect_nothing_lost(next, big_note, "monday\n");
    // Back to the local commit for the next round, origin as it was.
    git_ok(remote(), {"update-ref", "refs/heads/main", git_stdout(other(), {"rev-parse", "HEAD"})});
    git_ok(work(), {"reset", "-q", "--hard", before});
    git_ok(work(), {"fetch", "-q", "origin"});
  }
}

}  // namespace
}  // namespace ozk::test
