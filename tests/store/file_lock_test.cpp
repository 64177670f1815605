// The file lock within one process: two handles of one lock file exclude each other, as two
// processes would (the lock belongs to the handle, not to the process). Other processes,
// and one killed while holding it: tests/stress/file_lock_process_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "common/store/file_lock.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <unistd.h>

#include <string>
#endif

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds far above any machine's lock hand-over; a working lock never comes near them.
constexpr auto kGenerousWait = 60s;

bool timed_out(const std::expected<FileLock, LockError>& lock) {
  return !lock && std::holds_alternative<LockTimedOut>(lock.error());
}

class FileLockTest : public testing::Test {
 protected:
  test::TempDir dir_;
  fs::path file_ = dir_.path() / "some.lock";
};

TEST_F(FileLockTest, SecondHandleTimesOutWhileTheFirstHoldsItAndGetsItAfterRelease) {
  auto first = FileLock::acquire(file_, 0s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::is_regular_file(file_));

  EXPECT_TRUE(timed_out(FileLock::acquire(file_, 0s)));
  EXPECT_TRUE(timed_out(FileLock::acquire(file_, 30ms)));

  first = std::unexpected(LockTimedOut{});  // releases the lock
  EXPECT_TRUE(FileLock::acquire(file_, 0s).has_value());
}

TEST_F(FileLockTest, MovedLockStaysHeldUntilItsLastOwnerEnds) {
  auto first = FileLock::acquire(file_, 0s);
  ASSERT_TRUE(first.has_value());
  std::optional<FileLock> moved{std::move(*first)};
  first = std::unexpected(LockTimedOut{});  // the moved-from lock ends, holding nothing

  EXPECT_TRUE(timed_out(FileLock::acquire(file_, 0s)));
  moved.reset();
  EXPECT_TRUE(FileLock::acquire(file_, 0s).has_value());
}

// The waiter's first wait, bounded, runs out while the lock is held; it says so, and the
// holder lets go only then, so that its second wait, unbounded in effect, ends with the lock.
TEST_F(FileLockTest, WaiterGetsTheLockWhenTheHolderReleasesIt) {
  std::optional<FileLock> holder;
  {
    auto held = FileLock::acquire(file_, 0s);
    ASSERT_TRUE(held.has_value());
    holder.emplace(*std::move(held));
  }
  std::promise<bool> first_wait;  // whether it ran out while the lock was held
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    first_wait.set_value(timed_out(FileLock::acquire(file_, 30ms)));
    acquired = FileLock::acquire(file_, kGenerousWait).has_value();
  });
  std::future<bool> timed_out_while_held = first_wait.get_future();
  const bool told = timed_out_while_held.wait_for(kGenerousWait) == std::future_status::ready;
  holder.reset();
  waiter.join();

  ASSERT_TRUE(told);
  EXPECT_TRUE(timed_out_while_held.get());
  EXPECT_TRUE(acquired);
}

TEST_F(FileLockTest, MissingDirectoryIsAnIoErrorNotATimeout) {
  const auto lock = FileLock::acquire(dir_.path() / "missing" / "some.lock", 0s);
  ASSERT_FALSE(lock.has_value());
  const auto* error = std::get_if<IoError>(&lock.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, IoErrorKind::NotFound);
}

TEST_F(FileLockTest, LockFileIsCreatedForTheOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "no permission bits on Windows";
#else
  ASSERT_TRUE(FileLock::acquire(file_, 0s).has_value());
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifndef _WIN32
// A lock file that another user made readable to the process but not writable (an older
// lock file of a shared working copy) is locked through a read-only handle, and it still
// excludes a holder with write access.
TEST_F(FileLockTest, ReadableLockFileOfAnotherUserIsLockedReadOnly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may act as another user";
  }
  fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  test::overwrite_file(file_, "");
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::string outcome = test::run_as_nobody([&] {
    auto lock = FileLock::acquire(file_, 0s);
    if (!lock) {
      return std::string(timed_out(lock) ? "timed out" : "I/O error");
    }
    return std::string(::access(file_.c_str(), W_OK) == 0 ? "writable" : "locked") +
           (timed_out(FileLock::acquire(file_, 0s)) ? "" : ", not exclusive");
  });
  if (outcome.starts_with("skip: ")) {
    GTEST_SKIP() << outcome.substr(6);
  }
  EXPECT_EQ(outcome, "locked");
}
#endif

TEST(LockErrorText, TimeoutBecomesTimedOutAndAnIoErrorStaysItself) {
  EXPECT_EQ(to_io_error(LockTimedOut{}, "held elsewhere"),
            IoError::other(IoErrorKind::TimedOut, "held elsewhere"));
  const IoError denied = IoError::from_errno(EACCES);
  EXPECT_EQ(to_io_error(denied, "held elsewhere"), denied);
}

}  // namespace
}  // namespace ozk::detail
