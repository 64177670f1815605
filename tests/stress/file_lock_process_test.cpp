// The file lock between processes: a contender process holds it, and this process cannot
// have it until the contender releases it or is killed with SIGKILL, when the system drops
// it without the holder's help.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <variant>

#include "common/store/file_lock.hpp"
#include "contenders.hpp"
#include "test_support.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s;

class FileLockAcrossProcesses : public testing::Test {
 protected:
  // A contender that holds the lock; fails the test when it does not say so.
  test::Contender start_holder() {
    test::Contender holder = test::start_contender({"hold", file_.string()}, errors_, true);
    EXPECT_TRUE(test::reports_held(holder)) << "the holder did not take the lock";
    return holder;
  }

  void expect_held_elsewhere() {
    const auto lock = FileLock::acquire(file_, 100ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(std::holds_alternative<LockTimedOut>(lock.error()));
  }

  test::TempDir dir_;
  fs::path file_ = dir_.path() / "some.lock";
  fs::path errors_ = dir_.path() / "holder.err";
};

TEST_F(FileLockAcrossProcesses, TimesOutWhileAnotherProcessHoldsItAndIsFreeAfterRelease) {
  test::Contender holder = start_holder();
  expect_held_elsewhere();

  EXPECT_EQ(test::wait_for(holder), 0);  // closing its standard input ends the hold
  EXPECT_TRUE(FileLock::acquire(file_, kGenerousWait).has_value());
}

TEST_F(FileLockAcrossProcesses, IsFreeAfterTheHolderIsKilled) {
  test::Contender holder = start_holder();
  expect_held_elsewhere();

  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  EXPECT_EQ(test::wait_for(holder), std::nullopt);
  EXPECT_TRUE(FileLock::acquire(file_, 0s).has_value());
}

}  // namespace
}  // namespace ozk::detail
