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
#include <string>
#include <thread>
#include <vector>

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

#ifdef __linux__
// git sets up the handler that removes its lock files on SIGTERM only once it has created the
// first of them: a git ended in between leaves that one behind, and every later git fails on
// it. The fake holds a lock file open as git does then, and dies of SIGTERM as git would.
TEST_F(KilledPull, ALockFileThatAKilledProgramsGitHeldOpenIsRemoved) {
  const fs::path lock = work_ / ".git" / "index.lock";
  const fs::path other_lock = work_ / ".git" / "HEAD.lock";
  const fs::path pid_file = temp_.path() / "fake.pid";
  test::overwrite_file(other_lock, "");
  const test::ScopedEnv mark("OZK_KILLED_PULL_MARK", marker_);
  test::Contender program;
  {
    const test::ScopedEnv path("PATH", test::path_with_fake_git());
    program = test::start_contender(
        {"fake-git", "hold-open:" + path_to_text(lock), "pid-file:" + path_to_text(pid_file),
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
#endif

}  // namespace
}  // namespace ozk
