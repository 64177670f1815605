// Processes that change settings.json at the same time: the sync engine's own updates of
// the record, and another writer of a top-level member of its own that follows the
// documented protocol (the settings lock around its read-modify-write). No update of
// either may be lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "contenders.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

class SettingsContention : public testing::Test {
 protected:
  // Starts each command as a process of its own, all at once, and waits for them all.
  void run_at_once(const std::vector<std::vector<std::string>>& commands) {
    std::vector<test::Contender> started;
    started.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i)
      started.push_back(test::start_contender(commands[i], error_file(i)));
    for (std::size_t i = 0; i < started.size(); ++i) {
      EXPECT_EQ(test::wait_for(started[i]), 0)
          << "process " << i << ": " << test::read_text_normalized(error_file(i));
    }
  }

  [[nodiscard]] fs::path error_file(std::size_t i) const {
    return temp_.path() / ("contender-" + std::to_string(i) + ".err");
  }

  [[nodiscard]] nlohmann::json settings_file() const {
    return nlohmann::json::parse(test::read_text_normalized(home_ / "settings.json"));
  }

  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  test::HomeOverride home_override_{home_};
};

struct CountCase {
  int processes;
  int counts_each;
  friend void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.processes << " processes x " << c.counts_each;
  }
};

class ConcurrentCounts : public SettingsContention,
                         public testing::WithParamInterface<CountCase> {};

TEST_P(ConcurrentCounts, EveryAbortIsCounted) {
  const auto [processes, counts_each] = GetParam();
  run_at_once(std::vector<std::vector<std::string>>(static_cast<std::size_t>(processes),
                                                    {"count-aborts", std::to_string(counts_each)}));

  EXPECT_EQ(load_sync_settings().recovered_aborts,
            static_cast<std::uint32_t>(processes * counts_each));
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentCounts,
                         testing::Values(CountCase{2, 100}, CountCase{8, 40}),
                         [](const auto& test_case) {
                           return std::to_string(test_case.param.processes) + "_processes";
                         });

// Two homes whose settings.json are links to one file kept elsewhere (a dotfile): a lock per
// home would let writers of different homes overwrite each other's updates.
TEST_F(SettingsContention, HomesLinkingOneFileLoseNoUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kCountsEach = 15;
  const fs::path dotfiles = temp_.path() / "dotfiles";
  const std::vector<fs::path> homes{temp_.path() / "home-a", temp_.path() / "home-b"};
  fs::create_directories(dotfiles);
  test::overwrite_file(dotfiles / "ozk.json", "{}");
  for (const fs::path& home : homes) {
    fs::create_directories(home);
    fs::create_symlink(fs::path("..") / "dotfiles" / "ozk.json", home / "settings.json");
  }

  std::vector<test::Contender> started;
  for (std::size_t i = 0; i < kProcesses; ++i) {
    const test::ScopedEnv home("OZK_HOME", path_to_text(homes[i % homes.size()]));
    started.push_back(
        test::start_contender({"count-aborts", std::to_string(kCountsEach)}, error_file(i)));
  }
  for (std::size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(test::wait_for(started[i]), 0)
        << "process " << i << ": " << test::read_text_normalized(error_file(i));
  }

  const auto stored = nlohmann::json::parse(test::read_text_normalized(dotfiles / "ozk.json"));
  EXPECT_EQ(stored["sync"].value("recovered_aborts", 0), kProcesses * kCountsEach);
  for (const fs::path& home : homes)
    EXPECT_TRUE(fs::is_symlink(home / "settings.json")) << home;
}

TEST_F(SettingsContention, WriterOfAnotherMemberUnderTheLockLosesNothing) {
  constexpr int kBumps = 100;
  constexpr int kRecorders = 4;
  constexpr int kFailuresEach = 30;
  std::vector<std::vector<std::string>> commands{{"bump-member", std::to_string(kBumps)}};
  for (int i = 0; i < kRecorders; ++i)
    commands.push_back({"record-failures", std::to_string(kFailuresEach)});

  run_at_once(commands);

  EXPECT_EQ(settings_file().value("bumps", 0), kBumps);
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, static_cast<std::uint32_t>(kRecorders * kFailuresEach));
  EXPECT_EQ(settings.last_failure_reason, "nonzero: error: could not apply 1a2b3c4");
}

}  // namespace
}  // namespace ozk
