// sync_branch writes origin's files into the working tree itself, each only while it holds
// what the sync expects: real repositories, and a git wrapper first on PATH that holds the
// sync just before its update (at `git diff-tree`) until the test has saved a note, with
// files and a FIFO as the events; a marker of an update ended midway, finished by the next
// sync.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "sync_machines.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGuard = 60s;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Polls for a file that another process creates; the guard only ends a test that would hang.
bool wait_for_file(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SyncTreeUpdate : public SyncMachines {
 protected:
  // The sync, held before its `git diff-tree` until `save` has run on this thread.
  template <class Save>
  SyncReport sync_held_for(Save save) {
    const fs::path events = root() / "events";
    fs::create_directories(events);
    const fs::path go = events / "go";
    if (::mkfifo(go.c_str(), 0600) != 0)
      throw FixtureFailure("cannot make the FIFO");
    overwrite_file(events / "git",
                   "#!/bin/sh\ncase \" $* \" in *\" diff-tree \"*)\n"
                   "  : > \"$OZK_TEST_EVENTS/reached\"; read line < \"$OZK_TEST_EVENTS/go\";;\n"
                   "esac\nexec \"$OZK_TEST_REAL_GIT\" \"$@\"\n");
    fs::permissions(events / "git", fs::perms::owner_all, fs::perm_options::add);
    const ScopedEnv real_git("OZK_TEST_REAL_GIT",
                             path_to_text(find_on_path("git").value_or("git")));
    const ScopedEnv events_env("OZK_TEST_EVENTS", path_to_text(events));
    const ScopedEnv path("PATH", path_to_text(events) + ":" + get_env("PATH").value_or(""));
    bool saved = false;
    std::jthread person([&] {
      if (!wait_for_file(events / "reached"))
        return;
      save();
      saved = true;
      const int fd = ::open(go.c_str(), O_WRONLY);
      static_cast<void>(::write(fd, "go\n", 3));
      ::close(fd);
    });
    SyncReport report = sync(work());
    person.join();
    EXPECT_TRUE(saved) << "the sync never reached its update";
    return report;
  }
};

TEST_F(SyncTreeUpdate, ANoteSavedBeforeTheUpdateKeepsItsLineAndGetsOrigins) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  overwrite_file(work() / "notes.txt", "one\ntwo\nhere\n");

  const SyncReport report = sync_held_for(
      [&] { overwrite_file(work() / "notes.txt", "one\ntwo\nhere\nsaved meanwhile\n"); });

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  const std::string text = read_text_normalized(work() / "notes.txt");
  EXPECT_TRUE(contains(text, "here\n") && contains(text, "there\n") &&
              contains(text, "saved meanwhile\n"))
      << text;
  EXPECT_FALSE(contains(text, "<<<<<<<")) << text;
  EXPECT_EQ(committed(work(), "notes.txt"), text);
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(status(work()), "");
  EXPECT_FALSE(merge_marked(work()));
}

// What the person's save meets in origin's version: each stays, nothing is overwritten.
TEST_F(SyncTreeUpdate, ASaveMeetingOriginsChangeOfTheSameNoteKeepsBoth) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  struct Case {
    const char* name;
    const char* origin;  // origin's version of gone.txt, nullptr: origin deletes it
    const char* saved;
    std::vector<std::string_view> expected_lines;
  };
  const Case cases[] = {
      {"deleted on origin", nullptr, "kept\nedited\n", {"kept\n", "edited\n"}},
      {"changed on origin",
       "kept\nfrom origin\n",
       "kept\nedited\nsaved again\n",
       {"kept\n", "from origin\n", "saved again\n"}},
  };
  commit_file(other(), "gone.txt", "kept\n", "shared note");
  git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  git_ok(work(), {"pull", "-q", "origin", "main"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.origin == nullptr) {
      git_ok(other(), {"pull", "-q", "origin", "main"});
      git_ok(other(), {"rm", "-q", "gone.txt"});
      git_ok(other(), {"commit", "-qm", "gone"});
      git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
    } else {
      git_ok(other(), {"pull", "-q", "--no-rebase", "origin", "main"});
      push_from_other("gone.txt", c.origin);
    }
    overwrite_file(work() / "local.txt", std::string("local change of ") + c.name + "\n");

    const SyncReport report =
        sync_typing(work(), std::string("printf '") + c.saved + "' > gone.txt");

    ASSERT_TRUE(report.result().has_value()) << report.result().error();
    const std::string text = committed(work(), "gone.txt");
    for (std::string_view line : c.expected_lines)
      EXPECT_TRUE(contains(text, line)) << text;
    EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
    EXPECT_EQ(status(work()), "");
    fs::remove(root() / "wrapper" / "git");
  }
}

// An executable note and a link from origin arrive as git would check them out.
TEST_F(SyncTreeUpdate, OriginsModesAndLinksArriveAsTheyAre) {
  SKIP_WITHOUT_SHELL_WRAPPER();
  overwrite_file(other() / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(other() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("notes.txt", other() / "link.txt");
  git_ok(other(), {"add", "run.sh", "link.txt"});
  git_ok(other(), {"commit", "-qm", "script and link"});
  git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  overwrite_file(work() / "mine.txt", "mine\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_NE(fs::status(work() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(work() / "link.txt")));
  EXPECT_EQ(fs::read_symlink(work() / "link.txt"), "notes.txt");
  EXPECT_EQ(status(work()), "");
  for (const fs::directory_entry& entry : fs::directory_iterator(work()))
    EXPECT_FALSE(path_to_text(entry.path().filename()).contains(".ozk-sync-")) << entry.path();
}

// An update that a killed sync left: one note written already, one not, one saved by the
// person since, one that the killed sync merged with the person's and the person typed into
// since. The next sync finishes it, commits nothing cut short and repeats no line.
TEST_F(SyncTreeUpdate, AnUpdateEndedMidwayIsFinishedByTheNextSync) {
  push_from_other("typed.txt", "a\n");
  git_ok(work(), {"pull", "-q", "origin", "main"});
  commit_file(other(), "typed.txt", "a\nfrom origin\n", "typed");
  commit_file(other(), "a.txt", "a new\n", "a");
  commit_file(other(), "b.txt", "b new\n", "b");
  commit_file(other(), "notes.txt", "one\ntwo\nthree\n", "notes");
  git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  git_ok(work(), {"fetch", "-q", "origin"});
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  const std::string target = git_stdout(work(), {"rev-parse", "refs/remotes/origin/main"});
  overwrite_file(work() / ".git/ozk-sync-merging", head + " " + target + " tree-update\n");
  overwrite_file(work() / "a.txt", "a new\n");
  overwrite_file(work() / "notes.txt", "zero\none\ntwo\n");
  overwrite_file(work() / "typed.txt", "a\nmine\nfrom origin\ntyped since\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_TRUE(report.merge_finished);
  EXPECT_FALSE(report.merge_found);
  EXPECT_EQ(read_text_normalized(work() / "a.txt"), "a new\n");
  EXPECT_EQ(read_text_normalized(work() / "b.txt"), "b new\n");
  EXPECT_EQ(committed(work(), "notes.txt"), "zero\none\ntwo\nthree\n");
  EXPECT_EQ(committed(work(), "typed.txt"), "a\nmine\nfrom origin\ntyped since\n");
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(status(work()), "");
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(merge_marked(work()));
}

// A marker whose HEAD has moved on since: the update was done, the marker alone is left.
TEST_F(SyncTreeUpdate, AMarkerOfAFinishedUpdateIsDroppedWithoutTouchingTheTree) {
  push_from_other("notes.txt", "one\ntwo\nthree\n");
  git_ok(work(), {"pull", "-q", "origin", "main"});
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  overwrite_file(work() / ".git/ozk-sync-merging",
                 git_stdout(work(), {"rev-parse", "HEAD~1"}) + " " + head + " tree-update\n");
  overwrite_file(work() / "notes.txt", "one\ntwo\nthree\nmine\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_FALSE(report.merge_finished);
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nthree\nmine\n");
  EXPECT_FALSE(merge_marked(work()));
}

}  // namespace
}  // namespace ozk::test
