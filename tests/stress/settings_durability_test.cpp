// A process that saves the settings in a loop is killed with SIGKILL at random moments,
// hundreds of times. After every kill the file must parse and hold one complete record, the
// last one seen or a newer one, with the file's other members unchanged, and temporary files
// must not pile up in the home directory.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"
#include "saved_record.hpp"
#include "test_support.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kKills = 300;
constexpr int kLongestRunMicroseconds = 30'000;
// Every so many kills wait for the saver to store a newer record first, so that kills land
// after completed saves too, however slowly the saver starts.
constexpr int kKillsPerWaitForASave = 10;
constexpr auto kSaveBound = 60s;  // a guard: a save takes milliseconds

std::string read_file(const std::filesystem::path& file) {
  return detail::read_whole_file(file).value_or(std::string());
}

// Starts the saver; its OZK_HOME is inherited.
pid_t start_saver() {
  std::string program = OZK_SETTINGS_SAVER;
  std::vector<char*> argv{program.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

// The stored record's sequence number, read without loading (a load may set the file aside).
std::uint32_t stored_sequence(const std::filesystem::path& home) {
  const Json root =
      Json::parse(read_file(home / "settings.json"), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object() || !root.contains("sync") || !root["sync"].is_object())
    return 0;
  return root["sync"].value("consecutive_failures", 0U);
}

// Waits until the stored record is newer than `newest`; false when the guard passes first.
bool wait_for_save_after(const std::filesystem::path& home, std::uint32_t newest) {
  const auto deadline = std::chrono::steady_clock::now() + kSaveBound;
  while (stored_sequence(home) <= newest) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Everything in the home directory besides the settings file.
std::vector<std::string> other_entries(const std::filesystem::path& home) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    if (entry.path().filename() != "settings.json")
      names.push_back(entry.path().filename().string());
  }
  return names;
}

class SettingsDurability : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir home_;
  test::ScopedEnv env_{"OZK_HOME", path_to_text(home_.path())};
  const Json other_ = Json::parse(R"({"theme": "dark", "recent": [1, 2.5, "é", {"k": null}]})");

  void SetUp() override {
    Json root = Json::object();
    root["theme"] = other_["theme"];
    root["sync"] = nullptr;
    root["recent"] = other_["recent"];
    test::overwrite_file(home_.path() / "settings.json", root.dump(2));
    ASSERT_TRUE(save_sync_settings(test::saved_record(0)));
  }

  // The file after a kill: parses, keeps the other members, holds a whole record no older
  // than `oldest`. Gives that record's sequence number.
  std::uint32_t check_file(std::uint32_t oldest, int kill) {
    const std::string text = read_file(home_.path() / "settings.json");
    const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(root.is_object()) << "after kill " << kill << " the file reads:\n" << text;
    if (!root.is_object())
      return oldest;
    EXPECT_EQ(root.value("theme", Json()), other_["theme"]) << "after kill " << kill;
    EXPECT_EQ(root.value("recent", Json()), other_["recent"]) << "after kill " << kill;
    const SyncSettings record = load_sync_settings();
    EXPECT_EQ(record, test::saved_record(record.consecutive_failures))
        << "after kill " << kill << ": not one whole record";
    EXPECT_GE(record.consecutive_failures, oldest) << "after kill " << kill << ": older record";
    return record.consecutive_failures;
  }
};

TEST_F(SettingsDurability, KilledSaverLeavesOneWholeRecordAndNoTemporaryFiles) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_for(0, kLongestRunMicroseconds);
  std::uint32_t newest = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    const pid_t saver = start_saver();
    ASSERT_GT(saver, 0) << "cannot start " << OZK_SETTINGS_SAVER;
    if (kill % kKillsPerWaitForASave == 0)
      EXPECT_TRUE(wait_for_save_after(home_.path(), newest)) << "no save before kill " << kill;
    else
      std::this_thread::sleep_for(std::chrono::microseconds(run_for(random)));
    ASSERT_EQ(::kill(saver, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

    newest = check_file(newest, kill);
    // One kill can leave one temporary file behind; the next save must clear it.
    EXPECT_LE(other_entries(home_.path()).size(), 1U) << "after kill " << kill;
    if (testing::Test::HasFailure())
      break;
  }
  EXPECT_GT(newest, 0U) << "the saver never completed a save";
  ASSERT_TRUE(save_sync_settings(test::saved_record(newest + 1)));
  EXPECT_TRUE(other_entries(home_.path()).empty()) << "a temporary file outlived a clean save";
}

}  // namespace
}  // namespace ozk
