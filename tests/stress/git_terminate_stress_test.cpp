// terminate_running_git against runs in flight on several threads: a child that sleeps, one
// that ignores SIGTERM and one whose grandchild holds the output pipes. Each run must return
// Timeout long before its child would have ended by itself, leave no process behind, and a
// run started afterwards must not start git at all.
//
// The call cannot be undone within a process, so the whole scenario is one test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "process_census.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Far beyond the guards below: only terminate_running_git can end the runs in time.
constexpr auto kChildSleep = 60s;
constexpr auto kTimeLimit = 120s;
// How long the children may take to start on a loaded machine, far below kChildSleep.
constexpr auto kStartGuard = 30s;

struct InFlight {
  std::string name;
  std::vector<std::string> ops;  // after pid-file
  fs::path pid_file;
  std::optional<GitResult> result;
  Clock::time_point started;
  Clock::time_point returned;
  std::jthread thread;
};

bool all_started(const std::vector<InFlight>& runs) {
  for (const InFlight& run : runs) {
    std::error_code error;
    if (fs::file_size(run.pid_file, error) == 0 || error) {
      return false;
    }
  }
  return true;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(TerminateRunningGit, EndsRunsInFlightAndRefusesLaterOnes) {
  const auto lock = test::serial_lock();
  const test::ScopedEnv path("PATH", test::path_with_fake_git());
  const std::string marker = test::unique_marker();
  const test::ScopedEnv mark("OZK_TERMINATE_MARK", marker);
  const test::TempDir dir;
  const std::string sleep =
      "sleep:" + std::to_string(std::chrono::milliseconds(kChildSleep).count());
  const fs::path grandchild_file = dir.path() / "grandchild.pid";

  std::vector<InFlight> runs;
  runs.push_back({"sleeper", {sleep}, dir.path() / "sleeper.pid", {}, {}, {}, {}});
  runs.push_back(
      {"ignores SIGTERM", {"ignore-term", sleep}, dir.path() / "stubborn.pid", {}, {}, {}, {}});
  runs.push_back({"grandchild holds the pipes",
                  {"grandchild:" + path_to_text(grandchild_file), sleep},
                  dir.path() / "parent.pid",
                  {},
                  {},
                  {},
                  {}});
  for (InFlight& run : runs) {
    run.thread = std::jthread([&run] {
      std::vector<std::string> args{"ozk-fake", "pid-file:" + path_to_text(run.pid_file)};
      args.insert(args.end(), run.ops.begin(), run.ops.end());
      run.started = Clock::now();
      run.result = run_git(args, std::nullopt, kTimeLimit);
      run.returned = Clock::now();
    });
  }
  const auto start_deadline = Clock::now() + kStartGuard;
  while (!all_started(runs) || !fs::exists(grandchild_file)) {
    ASSERT_LT(Clock::now(), start_deadline) << "the fake git children did not all start";
    std::this_thread::sleep_for(10ms);
  }

  const auto called = Clock::now();
  terminate_running_git();
  for (InFlight& run : runs) {
    run.thread.join();
  }

  for (const InFlight& run : runs) {
    ASSERT_TRUE(run.result.has_value()) << run.name;
    ASSERT_FALSE(*run.result) << run.name << " succeeded: " << **run.result;
    EXPECT_TRUE(run.result->error().is<Timeout>()) << run.name << ": " << run.result->error();
    // In order: after the call, and before the child would have ended by itself.
    EXPECT_GE(run.returned, called) << run.name << " returned before the call";
    EXPECT_LT(run.returned, run.started + kChildSleep) << run.name << " ran on after the call";
    EXPECT_TRUE(test::process_is_gone_within(read_pid(run.pid_file), 20s)) << run.name;
  }
  // Killed when the grace period ended, it may still be tearing down.
  EXPECT_TRUE(test::process_is_gone_within(read_pid(grandchild_file), 20s));
  EXPECT_EQ(test::processes_with_env_entry("OZK_TERMINATE_MARK=" + marker), std::vector<pid_t>{})
      << "processes of the runs survived them";
  EXPECT_TRUE(test::has_no_children());

  // Later runs are refused before git starts: the fake would leave its pid file.
  const fs::path late_file = dir.path() / "late.pid";
  const GitResult late =
      run_git({"ozk-fake", "pid-file:" + path_to_text(late_file)}, std::nullopt, kTimeLimit);
  ASSERT_FALSE(late) << "a run after the call succeeded";
  EXPECT_TRUE(late.error().is<Timeout>()) << late.error();
  EXPECT_FALSE(fs::exists(late_file)) << "git was started after terminate_running_git";
  EXPECT_TRUE(test::has_no_children());
}

}  // namespace
}  // namespace ozk
