// Many threads running git at once through run_git, with fast invocations, slow ones and
// ones cut off at their limit (among them a child that ignores SIGTERM and one whose
// grandchild holds the output pipes) all in flight together. Every result must be the
// invocation's own; no fast call may wait for a slow one; afterwards the process holds no
// more file descriptors than before and has no child left, and no descendant survives.
//
// The slow children wait for a file that the test creates only once every fast call has
// returned, so a fast call that waited for a slow one never returns by itself: its time
// limit, a generous guard, ends it with Timeout.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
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

constexpr int kFastThreads = 16;
constexpr int kFastCallsPerThread = 8;
// Guards only: a fast call takes milliseconds; one held up by a slow child would never end.
constexpr auto kFastLimit = 30s;
constexpr auto kSlowLimit = 300s;
constexpr auto kSlowStartBound = 60s;
constexpr auto kCutOffLimit = 300ms;
// The cut-off children sleep this long, as the fake git's grandchild does: a call that
// returns earlier did not wait for them, however slow the machine (the limit and the grace
// period before SIGKILL stay far below it).
constexpr auto kChildSleep = 60s;
const std::string kChildSleepOp =
    "sleep:" + std::to_string(std::chrono::milliseconds(kChildSleep).count());
// Cut-off calls are repeated while the fast calls run, up to this many per thread. The
// longest limit (a grandchild not started in 300 ms, five times over) stays below 10 s.
constexpr int kMaxCutOffRounds = 20;

GitResult fake(const std::vector<std::string>& ops, std::chrono::nanoseconds limit) {
  std::vector<std::string> args{"ozk-fake"};
  args.insert(args.end(), ops.begin(), ops.end());
  return run_git(args, std::nullopt, limit);
}

std::string ms(std::chrono::milliseconds duration) {
  return std::to_string(duration.count());
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Collects failures from the worker threads; gtest assertions belong on the main thread.
class Findings {
 public:
  void add(std::string what) {
    const std::lock_guard lock(mutex_);
    items_.push_back(std::move(what));
  }
  [[nodiscard]] std::vector<std::string> items() const {
    const std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

bool wait_until_exists(const std::vector<std::filesystem::path>& files,
                       std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!std::ranges::all_of(files, [](const auto& f) { return std::filesystem::exists(f); })) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RunGitStress : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::ScopedEnv path_{"PATH", test::path_with_fake_git()};
  test::TempDir dir_;
  const std::filesystem::path release_file_ = dir_.path() / "release";
  Findings findings_;
  std::atomic<bool> fast_done_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> fast_calls_{0};
  std::mutex grandchildren_mutex_;
  std::vector<std::filesystem::path> grandchild_pid_files_;

  void expect_output(const GitResult& result, const std::string& expected) {
    if (!result)
      findings_.add("expected \"" + expected + "\", got " + debug_string(result.error()));
    else if (*result != expected)
      findings_.add("expected \"" + expected + "\", got \"" + *result + "\"");
  }

  // A slow call: its child runs until the test releases it.
  void run_slow(const std::vector<std::string>& ops, const std::string& expected) {
    expect_output(fake(ops, kSlowLimit), expected);
    if (!released_.load())
      findings_.add(expected + ": returned before the test released it");
  }

  // A call that its limit cuts off, returning soon after the limit.
  void expect_cut_off(const std::vector<std::string>& ops, const char* what,
                      std::chrono::milliseconds limit = kCutOffLimit) {
    const auto begin = Clock::now();
    const GitResult result = fake(ops, limit);
    const auto took = Clock::now() - begin;
    if (result || !result.error().is<Timeout>())
      findings_.add(std::string(what) + ": expected Timeout, got " +
                    (result ? "\"" + *result + "\"" : debug_string(result.error())));
    if (took >= kChildSleep)
      findings_.add(std::string(what) + ": waited for its child, returning after " +
                    ms(std::chrono::duration_cast<std::chrono::milliseconds>(took)) + " ms");
  }

  // Cut-off calls until the fast calls are over (at least one, at most kMaxCutOffRounds).
  void run_cut_off_deaf() {
    for (int round = 0; round < kMaxCutOffRounds && (round == 0 || !fast_done_.load()); ++round)
      expect_cut_off({"ignore-term", kChildSleepOp}, "TERM-deaf child");
  }

  // The same with a grandchild, until one round has started one: a limit that passes
  // before the child gets to start it says nothing, and the next round has twice as long.
  void run_cut_off_grandchild() {
    int misses = 0;
    for (int round = 0; round < kMaxCutOffRounds && (!fast_done_.load() || misses == round);
         ++round) {
      const auto pid_file = dir_.path() / ("grandchild-" + std::to_string(round) + ".pid");
      expect_cut_off({"grandchild:" + path_to_text(pid_file), kChildSleepOp},
                     "pipe-holding grandchild", kCutOffLimit * (1 << std::min(misses, 5)));
      if (!std::filesystem::exists(pid_file)) {
        ++misses;
        continue;
      }
      const std::lock_guard lock(grandchildren_mutex_);
      grandchild_pid_files_.push_back(pid_file);
    }
  }

  // Fast calls while the slow children run, each with its own output.
  void run_fast(int thread, std::latch& slow_running) {
    slow_running.wait();
    for (int i = 0; i < kFastCallsPerThread; ++i) {
      const std::string token = "fast-" + std::to_string(thread) + "-" + std::to_string(i);
      expect_output(fake({"out:  " + token + "\\n"}, kFastLimit), token);
      ++fast_calls_;
    }
  }
};

TEST_F(RunGitStress, ConcurrentFastSlowAndCutOffCallsStayApartAndLeaveNothingBehind) {
  // The first run of a process starts the watchdog, whose connection stays open for good.
  expect_output(fake({"out:first"}, kSlowLimit), "first");
  const std::size_t fds_before = test::open_fd_count();
  ASSERT_TRUE(test::has_no_children());
  const std::string release = "wait-file:" + path_to_text(release_file_);
  const auto slow_a_started = dir_.path() / "slow-a.pid";
  const auto slow_b_started = dir_.path() / "slow-b.pid";

  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    run_slow({"pid-file:" + path_to_text(slow_a_started), release, "out:slow-a"}, "slow-a");
  });
  threads.emplace_back([&] {
    run_slow({"out:slow-b", "pid-file:" + path_to_text(slow_b_started), release}, "slow-b");
  });
  threads.emplace_back([this] { run_cut_off_deaf(); });
  threads.emplace_back([this] { run_cut_off_grandchild(); });

  std::latch slow_running(1);
  std::vector<std::jthread> fast;
  fast.reserve(kFastThreads);
  for (int t = 0; t < kFastThreads; ++t)
    fast.emplace_back([this, t, &slow_running] { run_fast(t, slow_running); });

  const bool slow_started = wait_until_exists({slow_a_started, slow_b_started}, kSlowStartBound);
  slow_running.count_down();
  fast.clear();  // joins the fast calls, all made while the slow children wait
  fast_done_ = true;
  released_ = true;
  test::overwrite_file(release_file_, "");
  threads.clear();  // joins the slow and cut-off calls

  EXPECT_TRUE(slow_started) << "the slow children did not start within " << kSlowStartBound.count()
                            << " s";
  for (const std::string& finding : findings_.items())
    ADD_FAILURE() << finding;
  EXPECT_EQ(fast_calls_.load(), kFastThreads * kFastCallsPerThread);
  EXPECT_EQ(test::open_fd_count(), fds_before);
  EXPECT_TRUE(test::has_no_children()) << "a child was left unreaped or still runs";
  ASSERT_FALSE(grandchild_pid_files_.empty()) << "no round got to start a grandchild";
  for (const auto& pid_file : grandchild_pid_files_) {
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0) << path_to_text(pid_file);
    // The guard lies well below the grandchild's 60 s sleep.
    EXPECT_TRUE(test::process_is_gone_within(grandchild, 20s))
        << "the grandchild " << grandchild << " survived";
  }
}

}  // namespace
}  // namespace ozk
