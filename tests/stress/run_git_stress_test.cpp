// Many threads running git at once through run_git, with fast invocations, slow ones and
// ones cut off at their limit (among them a child that ignores SIGTERM and one whose
// grandchild holds the output pipes) all in flight together. Every result must be the
// invocation's own; no fast call may wait for a slow one; afterwards the process holds no
// more file descriptors than before and has no child left, and no descendant survives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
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
constexpr auto kSlowSleep = 2000ms;
constexpr auto kCutOffLimit = 300ms;
// The limit, the runner's grace period before SIGKILL, and room for a loaded machine.
constexpr auto kCutOffBound = 5s;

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

class RunGitStress : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::ScopedEnv path_{"PATH", test::path_with_fake_git()};
  test::TempDir dir_;
  Findings findings_;
  std::atomic<bool> slow_done_{false};
  std::atomic<long long> fast_calls_{0};
  std::atomic<long long> slowest_fast_ms_{0};

  void expect_output(const GitResult& result, const std::string& expected) {
    if (!result)
      findings_.add("expected \"" + expected + "\", got " + debug_string(result.error()));
    else if (*result != expected)
      findings_.add("expected \"" + expected + "\", got \"" + *result + "\"");
  }

  // A call that its limit cuts off, returning soon after the limit.
  void expect_cut_off(const std::vector<std::string>& ops, const char* what) {
    const auto begin = Clock::now();
    const GitResult result = fake(ops, kCutOffLimit);
    const auto took = Clock::now() - begin;
    if (result || !result.error().is<Timeout>())
      findings_.add(std::string(what) + ": expected Timeout, got " +
                    (result ? "\"" + *result + "\"" : debug_string(result.error())));
    if (took > kCutOffBound)
      findings_.add(std::string(what) + ": returned only after " +
                    ms(std::chrono::duration_cast<std::chrono::milliseconds>(took)) + " ms");
  }

  // Fast calls until the slow ones are over, each with its own output.
  void run_fast(int thread, std::latch& started) {
    started.arrive_and_wait();
    for (int i = 0; !slow_done_.load(); ++i) {
      const std::string token = "fast-" + std::to_string(thread) + "-" + std::to_string(i);
      const auto begin = Clock::now();
      expect_output(fake({"out:  " + token + "\\n"}, 30s), token);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
      ++fast_calls_;
      long long seen = slowest_fast_ms_.load();
      while (took.count() > seen && !slowest_fast_ms_.compare_exchange_weak(seen, took.count())) {
      }
    }
  }
};

TEST_F(RunGitStress, ConcurrentFastSlowAndCutOffCallsStayApartAndLeaveNothingBehind) {
  const std::size_t fds_before = test::open_fd_count();
  ASSERT_TRUE(test::has_no_children());
  const auto grandchild_pid_file = dir_.path() / "grandchild.pid";

  std::latch started(kFastThreads + 4);
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    started.arrive_and_wait();
    expect_output(fake({"sleep:" + ms(kSlowSleep), "out:slow-a"}, 60s), "slow-a");
  });
  threads.emplace_back([&] {
    started.arrive_and_wait();
    expect_output(fake({"out:slow-b", "sleep:" + ms(kSlowSleep)}, 60s), "slow-b");
  });
  threads.emplace_back([&] {
    started.arrive_and_wait();
    expect_cut_off({"ignore-term", "sleep:60000"}, "TERM-deaf child");
  });
  threads.emplace_back([&] {
    started.arrive_and_wait();
    expect_cut_off({"grandchild:" + path_to_text(grandchild_pid_file), "sleep:60000"},
                   "pipe-holding grandchild");
  });
  std::vector<std::jthread> fast;
  fast.reserve(kFastThreads);
  for (int t = 0; t < kFastThreads; ++t)
    fast.emplace_back([this, t, &started] { run_fast(t, started); });

  threads.clear();  // joins the slow and cut-off calls
  slow_done_ = true;
  fast.clear();

  for (const std::string& finding : findings_.items())
    ADD_FAILURE() << finding;
  EXPECT_GE(fast_calls_.load(), kFastThreads);
  // A fast call that had to wait for a slow one would take about as long as the slow one.
  EXPECT_LT(slowest_fast_ms_.load(), kSlowSleep.count() / 4)
      << "slowest of " << fast_calls_.load() << " fast calls";
  EXPECT_EQ(test::open_fd_count(), fds_before);
  EXPECT_TRUE(test::has_no_children()) << "a child was left unreaped or still runs";
  const pid_t grandchild = read_pid(grandchild_pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::process_is_gone(grandchild)) << "the grandchild " << grandchild << " survived";
}

}  // namespace
}  // namespace ozk
