// A pull whose program is killed (SIGKILL) while its git runs. The git must end with the
// program: one that ran on would go on changing the working copy behind the user's back
// (a stash that resets what the user wrote after the kill) and leave a rebase that the next
// pull takes for stuck. The git here is the fake one, slowed down far beyond every guard
// before it hands on to the real git, so that only its end can keep the user's line.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "contenders.hpp"
#include "fake_git_env.hpp"
#include "process_census.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond the guards: a git that runs on cannot finish while the test waits.
constexpr std::string_view kSlowStep = "120000";
constexpr auto kGuard = 30s;

bool log_names(const fs::path& log, std::string_view subcommand) {
  return test::read_text_normalized(log).find("\"" + std::string(subcommand) + "\"") !=
         std::string::npos;
}

// Waits, bounded by kGuard, until `done` holds; whether it did.
template <class Condition>
bool within_guard(Condition done) {
  for (const auto deadline = Clock::now() + kGuard; Clock::now() < deadline;) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct KillCase {
  std::string name;
  std::string slowed;  // the subcommand that is slow
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.name;
}

class KilledPull : public testing::Test {
 protected:
  void SetUp() override {
    if (!real_git_)
      GTEST_SKIP() << "git not on PATH";
    test::init_bare_repo(remote_);
    test::clone_repo(remote_, seeder_);
    test::commit_file(seeder_, "notes.txt", "first\n", "first");
    branch_ = test::current_branch(seeder_);
    test::git_ok(seeder_, {"push", "-q", "origin", branch_});
    test::clone_repo(remote_, work_);
    test::commit_file(seeder_, "other.txt", "other\n", "other");
    test::git_ok(seeder_, {"push", "-q", "origin", branch_});
  }

  // Ends what survived a failed check, so that it changes nothing after the test.
  void TearDown() override {
    for (const pid_t pid : test::processes_with_env_entry(mark_entry()))
      ::kill(pid, SIGKILL);
  }

  [[nodiscard]] std::string mark_entry() const { return "OZK_KILLED_PULL_MARK=" + marker_; }

  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  std::optional<std::string> real_git_ = test::real_git();
  test::TempDir temp_;
  fs::path remote_ = temp_.path() / "remote.git";
  fs::path seeder_ = temp_.path() / "seeder";
  fs::path work_ = temp_.path() / "work";
  fs::path log_ = temp_.path() / "git.log";
  test::HomeOverride home_{temp_.path() / "home"};
  std::string marker_ = test::unique_marker();
  std::string branch_;
};

class KilledPullAtStep : public KilledPull, public testing::WithParamInterface<KillCase> {};

TEST_P(KilledPullAtStep, GitEndsWithItsProgramAndTheUsersLaterLineSurvives) {
  const test::ScopedEnv mark("OZK_KILLED_PULL_MARK", marker_);
  test::Contender pull;
  {
    const test::FakeGitEnv fake(real_git_, log_,
                                GetParam().slowed + ":sleep=" + std::string(kSlowStep) + ",real");
    pull = test::start_contender({"pull", path_to_text(work_), branch_, "0"},
                                 temp_.path() / "pull.err");
  }
  ASSERT_TRUE(within_guard([&] { return log_names(log_, GetParam().slowed); }))
      << "the pull never reached git " << GetParam().slowed;

  ASSERT_EQ(::kill(pull.pid, SIGKILL), 0);
  EXPECT_EQ(test::wait_for(pull), std::nullopt);
  {
    std::ofstream notes(work_ / "notes.txt", std::ios::app);
    notes << "written after the kill\n";
  }

  EXPECT_TRUE(within_guard([&] { return test::processes_with_env_entry(mark_entry()).empty(); }))
      << "git outlived the killed program";
  EXPECT_EQ(test::read_text_normalized(work_ / "notes.txt"), "first\nwritten after the kill\n");
  EXPECT_FALSE(test::git_output(work_, {"rev-parse", "-q", "--verify", "refs/stash"}).success())
      << "a stash ran after the kill";

  // The next pull finds nothing running and works as ever.
  const auto pulled = pull_branch(branch_, work_);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_TRUE(fs::exists(work_ / "other.txt"));
  EXPECT_EQ(test::git_stdout(work_, {"show", "stash@{0}:notes.txt"}),
            "first\nwritten after the kill");
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledPullAtStep,
                         testing::Values(KillCase{"SlowStash", "stash"},
                                         KillCase{"SlowFetch", "fetch"},
                                         KillCase{"SlowRebase", "rebase"}),
                         [](const auto& param_info) { return param_info.param.name; });

// A real rebase, stopped in its post-checkout hook with its state written: the rebase that a
// later pull would take for stuck and abort while it runs.
TEST_F(KilledPull, RebaseOfAKilledPullEndsBeforeTheNextPullLooksAtIt) {
  test::commit_file(work_, "mine.txt", "mine\n", "mine");
  const fs::path hook = work_ / ".git" / "hooks" / "post-checkout";
  test::overwrite_file(hook, "#!/bin/sh\nexec sleep " + std::string(kSlowStep) + "\n");
  fs::permissions(hook, fs::perms::owner_all);
  const test::ScopedEnv mark("OZK_KILLED_PULL_MARK", marker_);
  test::Contender pull =
      test::start_contender({"pull", path_to_text(work_), branch_, "0"}, temp_.path() / "pull.err");
  ASSERT_TRUE(within_guard([&] { return fs::exists(work_ / ".git" / "rebase-merge"); }))
      << "the pull's rebase never started";

  ASSERT_EQ(::kill(pull.pid, SIGKILL), 0);
  EXPECT_EQ(test::wait_for(pull), std::nullopt);

  EXPECT_TRUE(within_guard([&] { return test::processes_with_env_entry(mark_entry()).empty(); }))
      << "the rebase outlived the killed program";
  fs::remove(hook);
  const auto pulled = pull_branch(branch_, work_);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
  EXPECT_TRUE(fs::exists(work_ / "other.txt"));
  EXPECT_EQ(test::git_stdout(work_, {"log", "-1", "--format=%s"}), "mine");
}

// The processes marked with `entry` but for the killed program's watchdog, a fork of the
// contender that ends once it has released the lock: those of the killed run's gits.
std::vector<pid_t> gits_marked(const std::string& entry) {
  std::vector<pid_t> gits;
  for (const pid_t pid : test::processes_with_env_entry(entry)) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != fs::path(OZK_CONTENDER))
      gits.push_back(pid);
  }
  return gits;
}

// A pull killed while its rebase runs a hook that ignores SIGTERM, and another pull started
// at once. The hook outlives the kill until the grace for SIGTERM has passed; all that time
// the working copy's lock must stay held, so that the later pull neither aborts nor touches
// the rebase that is still being written.
TEST_F(KilledPull, ALaterPullWaitsUntilTheKilledPullsProcessesHaveEnded) {
  test::commit_file(work_, "mine.txt", "mine\n", "mine");
  const fs::path hook = work_ / ".git" / "hooks" / "post-checkout";
  const fs::path hook_ran = temp_.path() / "hook-ran";
  // Slow and deaf to SIGTERM the first time only, so that the later pull's rebase goes on.
  test::overwrite_file(hook, "#!/bin/sh\nif [ -e '" + path_to_text(hook_ran) +
                                 "' ]; then exit 0; fi\n: > '" + path_to_text(hook_ran) +
                                 "'\ntrap '' TERM\nexec sleep " + std::string(kSlowStep) + "\n");
  fs::permissions(hook, fs::perms::owner_all);
  const fs::path rebase = work_ / ".git" / "rebase-merge";
  const fs::path lock_file = work_ / ".git" / "ozk-sync.lock";
  test::Contender killed;
  {
    const test::ScopedEnv mark("OZK_KILLED_PULL_MARK", marker_);
    killed = test::start_contender({"pull", path_to_text(work_), branch_, "0"},
                                   temp_.path() / "killed.err");
  }
  ASSERT_TRUE(within_guard([&] { return fs::exists(rebase) && fs::exists(hook_ran); }))
      << "the pull's rebase never reached its hook";

  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  EXPECT_EQ(test::wait_for(killed), std::nullopt);
  test::Contender later = test::start_contender({"pull", path_to_text(work_), branch_, "0"},
                                                temp_.path() / "later.err");

  // Each look at the lock and the rebase comes before the look at the killed run's
  // processes: found alive after it, they were alive at it.
  std::set<std::string> faults;
  const bool ended = within_guard([&] {
    const bool rebase_there = fs::exists(rebase);
    const bool lock_free = detail::FileLock::acquire(lock_file, 0s).has_value();
    if (gits_marked(mark_entry()).empty())
      return true;
    if (lock_free)
      faults.insert("the lock was free");
    if (!rebase_there)
      faults.insert("the rebase was gone");
    return false;
  });
  EXPECT_TRUE(ended) << "the hook outlived the killed program";
  EXPECT_EQ(faults, std::set<std::string>{}) << "while the killed run's processes lived on";

  EXPECT_EQ(test::wait_for(later), 0) << test::read_text_normalized(temp_.path() / "later.err");
  EXPECT_FALSE(fs::exists(rebase));
  EXPECT_TRUE(fs::exists(work_ / "other.txt"));
  EXPECT_EQ(test::git_stdout(work_, {"log", "-1", "--format=%s"}), "mine");
}

#ifdef __linux__
// How the killed program ran git: from its main thread, or from another one while the main
// thread waits, so that the thread that started git need not be the last to die.
class KilledProgramRunningGit : public KilledPull,
                                public testing::WithParamInterface<const char*> {};

// git sets up the handler that removes its lock files on SIGTERM only once it has created the
// first of them: a git ended in between leaves that one behind, and every later git fails on
// it. The fake holds a lock file open as git does then, and dies of SIGTERM as git would.
TEST_P(KilledProgramRunningGit, ALockFileThatItsGitHeldOpenIsRemoved) {
  const fs::path lock = work_ / ".git" / "index.lock";
  const fs::path other_lock = work_ / ".git" / "HEAD.lock";
  const fs::path pid_file = temp_.path() / "fake.pid";
  test::overwrite_file(other_lock, "");
  const test::ScopedEnv mark("OZK_KILLED_PULL_MARK", marker_);
  test::Contender program;
  {
    const test::ScopedEnv path("PATH", test::path_with_fake_git());
    program = test::start_contender(
        {GetParam(), "hold-open:" + path_to_text(lock), "pid-file:" + path_to_text(pid_file),
         "sleep:" + std::string(kSlowStep)},
        temp_.path() / "program.err");
  }
  ASSERT_TRUE(within_guard([&] { return fs::exists(pid_file); })) << "the fake git never ran";
  ASSERT_TRUE(fs::exists(lock));

  ASSERT_EQ(::kill(program.pid, SIGKILL), 0);
  EXPECT_EQ(test::wait_for(program), std::nullopt);

  EXPECT_TRUE(within_guard([&] { return test::processes_with_env_entry(mark_entry()).empty(); }))
      << "git outlived the killed program";
  EXPECT_FALSE(fs::exists(lock));
  // A lock file that the git did not hold is someone else's.
  EXPECT_TRUE(fs::exists(other_lock));
}

INSTANTIATE_TEST_SUITE_P(Threads, KilledProgramRunningGit,
                         testing::Values("fake-git", "fake-git-on-thread"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "fake-git" ? "MainThread"
                                                                              : "OtherThread";
                         });
#endif

}  // namespace
}  // namespace ozk
