// How often settings.json is read, counted by inotify (Linux): every read of the file opens
// it for reading only, and closing that descriptor is an IN_CLOSE_NOWRITE event. A change
// of the record reads the file once however large its other members are; so does a pull of
// ozk-sync, which changes the record once.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "read_counter.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// About 2 MiB of another part's members, in front of the record.
std::string large_settings() {
  std::string text = R"({"history": [)";
  for (int i = 0; text.size() < (std::size_t{2} << 20); ++i) {
    text += (i == 0 ? "" : ",") + std::string(R"({"id": )") + std::to_string(i) +
            R"(, "path": "/home/user/notes/)" + std::to_string(i) + R"(.md"})";
  }
  return text + R"(], "sync": {"recovered_aborts": 4}})";
}

class SettingsReads : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    overwrite_file(settings_file(), large_settings());
  }
  [[nodiscard]] fs::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] fs::path settings_file() const { return home() / "settings.json"; }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  HomeOverride home_override_{home()};
};

struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

struct LibraryCase {
  const char* name;
  std::function<bool()> run;  // false on a failure
};
std::ostream& operator<<(std::ostream& out, const LibraryCase& tested) {
  return out << tested.name;
}

class SettingsReadsOfTheLibrary : public SettingsReads,
                                  public testing::WithParamInterface<LibraryCase> {};

TEST_P(SettingsReadsOfTheLibrary, ReadTheFileOnce) {
  const ReadCounter counter(home());
  ASSERT_EQ(counter.reads_of("settings.json"), 0);

  ASSERT_TRUE(GetParam().run());

  EXPECT_EQ(counter.reads_of("settings.json"), 1);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 5U) << "the record as changed";
  EXPECT_TRUE(read_text_normalized(settings_file()).starts_with("{\n  \"history\": [\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SettingsReadsOfTheLibrary,
    testing::Values(LibraryCase{"update",
                                [] {
                                  return update_sync_settings(
                                             [](SyncSettings& s) { ++s.recovered_aborts; })
                                      .has_value();
                                }},
                    LibraryCase{"save",
                                [] {
                                  SyncSettings settings;
                                  settings.recovered_aborts = 5;
                                  return save_sync_settings(settings).has_value();
                                }}),
    CaseName());

// The program in an up-to-date working copy. A plain pull reads the file for its one update
// of the record; --if-due reads it once more before, to decide whether the pull is due.
struct PullCase {
  const char* name;
  bool if_due;
  int reads;
};
std::ostream& operator<<(std::ostream& out, const PullCase& tested) {
  return out << tested.name;
}

class SettingsReadsOfAPull : public SettingsReads, public testing::WithParamInterface<PullCase> {};

TEST_P(SettingsReadsOfAPull, ReadTheFileOncePerUse) {
  if (!git_available()) {
    GTEST_SKIP() << "git not on PATH";
  }
  init_bare_repo(temp_.path() / "remote.git");
  clone_repo(temp_.path() / "remote.git", temp_.path() / "seeder");
  commit_file(temp_.path() / "seeder", "notes.txt", "first\n", "first");
  const std::string branch = current_branch(temp_.path() / "seeder");
  git_ok(temp_.path() / "seeder", {"push", "origin", branch});
  clone_repo(temp_.path() / "remote.git", temp_.path() / "work");
  std::vector<std::string> args = {"pull", branch, "-C", path_to_text(temp_.path() / "work")};
  if (GetParam().if_due) {
    args.emplace_back("--if-due");
  }
  const ReadCounter counter(home());

  const auto result = run_child(OZK_SYNC_PROGRAM, args);

  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->exit_code, 0) << result->stderr_bytes;
  EXPECT_EQ(counter.reads_of("settings.json"), GetParam().reads);
  EXPECT_TRUE(read_text_normalized(settings_file()).starts_with("{\n  \"history\": [\n"));
}

INSTANTIATE_TEST_SUITE_P(Pulls, SettingsReadsOfAPull,
                         testing::Values(PullCase{"plain", false, 1}, PullCase{"if_due", true, 2}),
                         CaseName());

}  // namespace
}  // namespace ozk::test
