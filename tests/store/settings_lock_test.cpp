// The settings lock and update_sync_settings within one process; between processes:
// tests/stress/settings_contention_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed where the attempt is expected to fail, so that a held lock costs the test about this
// long.
constexpr auto kShortWait = 50ms;

class SettingsLockTest : public testing::Test {
 protected:
  [[nodiscard]] fs::path settings_file() const { return home_.path() / "settings.json"; }
  // Read in binary mode, so the comparisons see the bytes on disk without newline translation. A
  // file that cannot be opened gives an empty string.
  [[nodiscard]] std::string settings_text() const {
    std::ifstream in(settings_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The order of these three members matters: the serial lock is taken before OZK_HOME changes
  // and, as members are destroyed in reverse, released only after the variable's override has
  // ended. env_ also reads home_, which must exist by then.
  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir home_;
  test::ScopedEnv env_{"OZK_HOME", path_to_text(home_.path())};
};

TEST_F(SettingsLockTest, UpdateSavesTheChangedRecordAndKeepsTheOtherMembers) {
  test::overwrite_file(settings_file(), R"({"theme": "dark", "sync": {"recovered_aborts": 4}})");

  const auto updated = update_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; });

  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->recovered_aborts, 5U);
  EXPECT_EQ(load_sync_settings(), *updated);
  EXPECT_NE(settings_text().find(R"("theme": "dark")"), std::string::npos) << settings_text();
  EXPECT_EQ(settings_lock_path(), home_.path() / "settings.json.lock");
  EXPECT_TRUE(fs::is_regular_file(settings_lock_path()));
}

// A pull that succeeds again changes nothing in the record: the file is not rewritten (each
// save flushes the disk twice). The blank lines that the test adds would not survive a save.
TEST_F(SettingsLockTest, UpdateThatChangesNothingLeavesTheFileAlone) {
  ASSERT_TRUE(update_sync_settings([](SyncSettings& s) { s.recovered_aborts = 2; }).has_value());
  // The added newlines mark the file: equal text afterwards shows that no save took place, even
  // one of the same record.
  const std::string saved = settings_text() + "\n\n";
  test::overwrite_file(settings_file(), saved);

  const auto unchanged = update_sync_settings([](SyncSettings& s) { s.recovered_aborts = 2; });
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  EXPECT_EQ(settings_text(), saved);

  // The counterpart: going from 2 to 3 does save, which shows that the marked text would have
  // revealed a rewrite above.
  const auto changed = update_sync_settings([](SyncSettings& s) { s.recovered_aborts = 3; });
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_NE(settings_text(), saved);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 3U);
}

TEST_F(SettingsLockTest, UpdateWhileAnotherHoldsTheLockTimesOutAndChangesNothing) {
  SyncSettings stored;
  stored.recovered_aborts = 4;
  ASSERT_TRUE(save_sync_settings(stored).has_value());
  const std::string before = settings_text();
  // Stays held to the end of the test, so the update below has to run out its wait.
  const auto other_writer = SettingsLock::acquire();
  ASSERT_TRUE(other_writer.has_value()) << other_writer.error();
  // Set only by the callback, so it tells whether the change ran without the lock.
  bool changed = false;

  const auto updated = update_sync_settings([&](SyncSettings&) { changed = true; }, kShortWait);

  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, IoErrorKind::TimedOut);
  EXPECT_NE(updated.error().message.find("settings.json.lock"), std::string::npos)
      << updated.error();
  EXPECT_FALSE(changed);
  EXPECT_EQ(settings_text(), before);
}

TEST_F(SettingsLockTest, LockIsFreeAgainWhenItsHolderEnds) {
  // The optional lets reset() end the holder in the middle of the test.
  std::optional<std::expected<SettingsLock, IoError>> first{SettingsLock::acquire()};
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(SettingsLock::acquire(kShortWait).has_value());

  first.reset();
  // This lock is a temporary that ends with its statement, so the update on the next line can take
  // it with no wait either.
  EXPECT_TRUE(SettingsLock::acquire(0s).has_value());
  EXPECT_TRUE(update_sync_settings([](SyncSettings&) {}, 0s).has_value());
}

TEST_F(SettingsLockTest, LockFileThatCannotBeOpenedIsItsIoError) {
  // A directory in the lock file's place makes opening it fail with a system error at once,
  // whoever runs the test.
  fs::create_directories(settings_lock_path());
  bool changed = false;

  const auto updated = update_sync_settings([&](SyncSettings&) { changed = true; }, kShortWait);

  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().kind, IoErrorKind::TimedOut);
  EXPECT_TRUE(updated.error().os_code.has_value()) << updated.error();
  EXPECT_FALSE(changed);
  // The test never wrote settings.json, so its absence shows that the failed update saved nothing.
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace ozk
