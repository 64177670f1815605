// The working copy's lock as pull_branch and abort_stuck_rebase take it: a holder makes them
// wait, and past the wait's bound they give up without running git. The fake git logs
// every invocation (and fails it: no real git is handed on to), so these run also where
// there is no git.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/engine/host_name.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "fake_git_env.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#endif

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s;
const PullLimits kShortLockWait{.step = 10s, .abort = 10s, .lock_wait = 50ms};

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A working copy made by hand, with the fake git first on PATH logging to log().
class WorkingCopyLock : public testing::Test {
 protected:
  void SetUp() override { test::make_git_directory(git_dir_); }

  [[nodiscard]] fs::path log() const { return workspace_.root() / "git.log"; }
  [[nodiscard]] std::vector<std::string> git_runs() const { return lines_of(log()); }

  // The lock as another pull of the working copy holds it.
  [[nodiscard]] detail::FileLock hold_lock() const {
    auto lock = detail::FileLock::acquire(git_dir_ / "ozk-sync.lock", 0s);
    if (!lock)
      throw std::runtime_error("the test could not take the working copy's lock");
    return *std::move(lock);
  }

  // A ".git" file naming the git directory, as a linked worktree has one.
  void make_linked_worktree() {
    git_dir_ = workspace_.root() / "main.git" / "worktrees" / "work";
    test::make_git_directory(git_dir_);
    fs::remove_all(work_ / ".git");
    test::overwrite_file(work_ / ".git", "gitdir: " + path_to_text(git_dir_) + "\n");
  }

  test::TestWorkspace workspace_;
  fs::path work_ = workspace_.root() / "work";
  fs::path git_dir_ = work_ / ".git";
  test::FakeGitEnv fake_{std::nullopt, log(), ""};
};

TEST_F(WorkingCopyLock, PullPastTheWaitReturnsTimeoutWithoutRunningGit) {
  fs::create_directories(git_dir_ / "rebase-merge");
  const detail::FileLock other_pull = hold_lock();

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  EXPECT_TRUE(git_runs().empty());
  EXPECT_TRUE(fs::exists(git_dir_ / "rebase-merge"));
  EXPECT_FALSE(fs::exists(workspace_.home() / "settings.json"));
}

TEST_F(WorkingCopyLock, AbortPastTheWaitLeavesTheOtherPullsRebaseAlone) {
  fs::create_directories(git_dir_ / "rebase-merge");
  const detail::FileLock other_pull = hold_lock();

  EXPECT_FALSE(abort_stuck_rebase(work_, kShortLockWait));

  EXPECT_TRUE(git_runs().empty());
  EXPECT_TRUE(fs::exists(git_dir_ / "rebase-merge"));
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

TEST_F(WorkingCopyLock, LinkedWorktreeIsLockedInItsOwnGitDirectory) {
  make_linked_worktree();
  const detail::FileLock other_pull = hold_lock();

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  EXPECT_TRUE(git_runs().empty());
  EXPECT_FALSE(fs::exists(work_ / "ozk-sync.lock"));
}

// A pull from a directory inside the working copy waits for the lock that a pull from its top
// holds, for a ".git" directory and a linked worktree's ".git" file alike.
TEST_F(WorkingCopyLock, PullFromASubdirectoryWaitsForTheLockOfItsTop) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked worktree" : ".git directory");
    if (linked)
      make_linked_worktree();
    const fs::path sub = work_ / "notes" / "sub";
    fs::create_directories(sub);
    const detail::FileLock other_pull = hold_lock();

    const auto pulled = pull_branch("main", sub, kShortLockWait);

    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error(), GitError(Timeout{}));
    EXPECT_TRUE(git_runs().empty());
  }
}

// Released in the middle of the wait, the lock goes to the waiting pull, which then runs
// all its commands (each failing here: the fake git hands nothing on). The pull's notice
// says when it is waiting; the lock is let go only then.
TEST_F(WorkingCopyLock, PullWaitsForTheHolderThenRuns) {
  std::optional<detail::FileLock> other_pull{hold_lock()};
  std::promise<bool> waiting;  // whether git ran before the wait
  PullLimits limits{.lock_wait = kGenerousWait};
  limits.lock_notice = {.after = 0s, .call = [&](const std::optional<LockHolder>&) {
                          waiting.set_value(!git_runs().empty());
                        }};
  std::optional<std::expected<void, GitError>> pulled;
  std::thread puller([&] { pulled = pull_branch("main", work_, limits); });
  std::future<bool> ran_while_held = waiting.get_future();
  const bool told = ran_while_held.wait_for(kGenerousWait) == std::future_status::ready;
  other_pull.reset();
  puller.join();

  ASSERT_TRUE(told) << "the pull never said that it waits";
  EXPECT_FALSE(ran_while_held.get());
  ASSERT_TRUE(pulled.has_value());
  ASSERT_FALSE(pulled->has_value());
  EXPECT_TRUE(pulled->error().is<Nonzero>()) << pulled->error();
  EXPECT_EQ(git_runs().size(), 2U) << "stash and fetch";
}

// The holder wrote itself down; the waiter hears of it once, before the rest of its wait,
// which the holder then ends.
TEST_F(WorkingCopyLock, WaitThatGoesOnTellsWhomItWaitsForOnce) {
  auto other_sync = detail::lock_working_copy(detail::find_working_copy(work_), 0s, "sync main");
  ASSERT_TRUE(other_sync.has_value()) << other_sync.error();
  std::vector<std::optional<LockHolder>> told;
  PullLimits limits{.lock_wait = kGenerousWait};
  limits.lock_notice = {.after = 0s, .call = [&](const std::optional<LockHolder>& holder) {
                          told.push_back(holder);
                          EXPECT_TRUE(git_runs().empty());
                          other_sync = std::optional<detail::FileLock>{};
                        }};

  const auto pulled = pull_branch("main", work_, limits);

  ASSERT_EQ(told.size(), 1U);
  ASSERT_TRUE(told[0].has_value());
  EXPECT_EQ(told[0]->process_id, detail::current_process_id());
  EXPECT_EQ(told[0]->host, detail::host_name());
  EXPECT_EQ(told[0]->command, "sync main");
  EXPECT_TRUE(parse_timestamp(told[0]->since).has_value()) << told[0]->since;
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(git_runs().size(), 2U) << "stash and fetch, once the lock was let go";
  const auto now_held_by = detail::read_lock_holder(git_dir_);
  ASSERT_TRUE(now_held_by.has_value());
  EXPECT_EQ(now_held_by->command, "pull main");
}

// The holder is written over the last one's bytes: what a longer one left behind must go.
TEST_F(WorkingCopyLock, HolderWrittenOverALongerOneIsReadWhole) {
  const std::string longer_command = "sync " + std::string(300, 'x');
  {
    auto earlier = detail::lock_working_copy(detail::find_working_copy(work_), 0s, longer_command);
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    ASSERT_EQ(detail::read_lock_holder(git_dir_)->command, longer_command);
  }

  auto later = detail::lock_working_copy(detail::find_working_copy(work_), 0s, "pull main");
  ASSERT_TRUE(later.has_value()) << later.error();

  const std::optional<LockHolder> holder = detail::read_lock_holder(git_dir_);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->command, "pull main");
  EXPECT_EQ(holder->process_id, detail::current_process_id());
}

TEST_F(WorkingCopyLock, WaitTellsNobodyWhenTheLockIsFreeOrTheBoundIsShort) {
  int told = 0;
  PullLimits free_lock{.lock_wait = kGenerousWait};
  free_lock.lock_notice = {.after = 0s, .call = [&](const auto&) { ++told; }};
  static_cast<void>(pull_branch("main", work_, free_lock));
  EXPECT_EQ(told, 0);

  const detail::FileLock other_pull = hold_lock();
  PullLimits short_wait{.lock_wait = 50ms};
  short_wait.lock_notice = {.after = 50ms, .call = [&](const auto&) { ++told; }};
  EXPECT_EQ(pull_branch("main", work_, short_wait).error(), GitError(Timeout{}));
  EXPECT_EQ(told, 0);
}

// A holder that wrote nothing down (older versions of the program) is told as unknown, once,
// and the wait still ends at its bound.
TEST_F(WorkingCopyLock, WaitForAnUnknownHolderTellsSoAndTimesOut) {
  const detail::FileLock other_pull = hold_lock();
  std::vector<std::optional<LockHolder>> told;
  PullLimits limits{.lock_wait = 50ms};
  limits.lock_notice = {.after = 0s, .call = [&](const auto& holder) { told.push_back(holder); }};

  EXPECT_EQ(pull_branch("main", work_, limits).error(), GitError(Timeout{}));
  EXPECT_EQ(told, std::vector<std::optional<LockHolder>>{std::nullopt});
  EXPECT_TRUE(git_runs().empty());
}

TEST_F(WorkingCopyLock, DirectoryWithoutGitDirectoryIsPulledUnlocked) {
  fs::remove_all(work_ / ".git");

  const auto pulled = pull_branch("main", work_, kShortLockWait);

  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().is<Nonzero>()) << pulled.error();
  EXPECT_EQ(git_runs().size(), 2U) << "stash and fetch";
  EXPECT_EQ(test::entry_names(work_), std::vector<std::string>{});
}

// What the lock's last holder wrote down, as a waiter reads it.
struct HolderCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no holder file
  bool known;
};

// No process has this id: above Linux's largest, and Windows's ids are multiples of four.
constexpr std::uint32_t kNoSuchProcess = 0x7FFFFFFEU;

std::string holder_json(std::uint32_t process, const std::string& host) {
  return R"({"process":)" + std::to_string(process) + R"(,"host":")" + host +
         R"(","command":"pull main","since":"2026-12-20T10:00:00Z"})";
}

std::vector<HolderCase> holder_cases() {
  const std::string here = detail::host_name();
  const std::uint32_t self = detail::current_process_id();
  return {
      {"Running", holder_json(self, here), true},
      {"OfAnotherMachine", holder_json(kNoSuchProcess, "elsewhere." + here), true},
      {"GoneFromThisMachine", holder_json(kNoSuchProcess, here), false},
      {"NoFile", std::nullopt, false},
      {"NotJson", "pull main by 12", false},
      {"NoCommand", R"({"process":1,"host":"h","since":"2026-12-20T10:00:00Z"})", false},
      {"NegativeProcess",
       R"({"process":-1,"host":"h","command":"c","since":"2026-12-20T10:00:00Z"})", false},
      {"HostNotText", R"({"process":1,"host":7,"command":"c","since":"2026-12-20T10:00:00Z"})",
       false},
  };
}

class LockHolderRecord : public testing::TestWithParam<HolderCase> {
 protected:
  test::TempDir temp_;
};

TEST_P(LockHolderRecord, IsReadWhenWholeAndNotOfAProcessGoneFromThisMachine) {
  const HolderCase& tested = GetParam();
  if (tested.file)
    test::overwrite_file(temp_.path() / "ozk-sync.holder", *tested.file);

  const std::optional<LockHolder> holder = detail::read_lock_holder(temp_.path());

  ASSERT_EQ(holder.has_value(), tested.known);
  if (holder) {
    EXPECT_EQ(holder->command, "pull main");
    EXPECT_EQ(holder->since, "2026-12-20T10:00:00Z");
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, LockHolderRecord, testing::ValuesIn(holder_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

#ifndef _WIN32
// A working copy that core.sharedRepository shares with a group: a lock file that one member
// (root) created must not keep another (the user nobody, of the group nogroup) out.
constexpr gid_t kNogroup = 65534;

struct SharingCase {
  std::string name;
  mode_t umask;
  bool shared;
  std::string lock_mode;
  std::string nobody_outcome;
};

const std::vector<SharingCase> kSharingCases = {
    {"SharedUmask002", 002, true, "0664", "locked"},
    {"SharedUmask022", 022, true, "0664", "locked"},
    {"SharedUmask077", 077, true, "0664", "locked"},
    {"NotShared", 022, false, "0600", "PermissionDenied"},
};

void PrintTo(const SharingCase& c, std::ostream* out) {
  *out << c.name;
}

std::string mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return "missing";
  std::array<char, 8> text{};
  static_cast<void>(std::snprintf(text.data(), text.size(), "%04o",
                                  static_cast<unsigned>(status.st_mode & 07777)));
  return text.data();
}

// What lock_working_copy gives the user nobody: "locked" or the error's kind.
std::string lock_as_nobody(const fs::path& repo) {
  return test::run_as_nobody([&] {
    const auto lock = detail::lock_working_copy(detail::find_working_copy(repo), 0s, "pull main");
    if (lock)
      return std::string("locked");
    const Io* io = lock.error().get_if<Io>();
    return io != nullptr ? std::string(to_text(io->error.kind)) : std::string("timed out");
  });
}

class SharedWorkingCopyLock : public testing::TestWithParam<SharingCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "only root may act as two users";
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    fs::permissions(temp_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    if (GetParam().shared) {
      test::git_ok(temp_.path(), {"init", "-q", "--shared=group", path_to_text(work_)});
      for (const auto& entry : fs::recursive_directory_iterator(work_ / ".git"))
        ASSERT_EQ(::lchown(entry.path().c_str(), static_cast<uid_t>(-1), kNogroup), 0);
      ASSERT_EQ(::chown((work_ / ".git").c_str(), static_cast<uid_t>(-1), kNogroup), 0);
    } else {
      test::git_ok(temp_.path(), {"init", "-q", path_to_text(work_)});
    }
  }

  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  fs::path work_ = temp_.path() / "work";
};

TEST_P(SharedWorkingCopyLock, LockFileOfOneUserAdmitsTheOthersWhoMayWriteTheGitDirectory) {
  {
    const test::ScopedUmask umask(GetParam().umask);
    const auto first_pull =
        detail::lock_working_copy(detail::find_working_copy(work_), 0s, "pull main");
    ASSERT_TRUE(first_pull.has_value()) << first_pull.error();
  }
  const fs::path lock_file = work_ / ".git" / "ozk-sync.lock";
  EXPECT_EQ(mode_of(lock_file), GetParam().lock_mode);

  EXPECT_EQ(lock_as_nobody(work_), GetParam().nobody_outcome);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharedWorkingCopyLock, testing::ValuesIn(kSharingCases),
                         [](const auto& param_info) { return param_info.param.name; });
#endif

}  // namespace
}  // namespace ozk
