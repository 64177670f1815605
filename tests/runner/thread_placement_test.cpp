// Linux: where a placed thread runs, and that the runner's placement of its watcher never
// lands on the runner's own thread. Elsewhere placement does nothing and the tests skip.

#include "common/runner/thread_placement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace ozk {
namespace {

using namespace std::chrono_literals;

#ifdef __linux__

// The processors the calling thread may run on, as a list of their numbers.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

TEST(ThreadPlacement, AWaitingThreadIsWokenOnTheProcessorItWasMovedTo) {
  if (allowed_processors().size() < 2) {
    GTEST_SKIP() << "the process may run on one processor only";
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool woken = false;
  std::vector<int> allowed_after;
  int ran_on = -1;
  std::jthread thread([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return woken; });
    allowed_after = allowed_processors();
    ran_on = ::sched_getcpu();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
    // The thread waits inside the lock's release now, so it cannot have ended.
    detail::move_to_current_processor(thread);
    woken = true;
  }
  changed.notify_all();
  thread.join();

  ASSERT_EQ(allowed_after.size(), 1U);
  EXPECT_EQ(ran_on, allowed_after.front());
}

// The watcher may end before the runner sends its message (it stops a child that ignores
// SIGTERM and leaves its pipes to a grandchild, then returns): placing an ended thread must
// not fall back on the calling thread.
TEST(ThreadPlacement, RunGitLeavesTheCallersProcessorsAsTheyWere) {
  const std::vector<int> before = allowed_processors();
  if (before.size() < 2) {
    GTEST_SKIP() << "the process may run on one processor only";
  }
  const auto lock = test::serial_lock();
  const test::ScopedEnv path("PATH", test::path_with_fake_git());
  const test::TempDir temp;
  const std::string grandchild = path_to_text(temp.path() / "grandchild");
  struct Call {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
  };
  const std::vector<Call> calls = {
      {{"ozk-fake", "out:done"}, 10s},
      {{"ozk-fake", "sleep:20000"}, 50ms},
      {{"ozk-fake", "ignore-term", "grandchild:" + grandchild, "sleep:20000"}, 50ms},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Call& call : calls) {
      static_cast<void>(run_git(call.args, std::nullopt, call.limit));
      ASSERT_EQ(allowed_processors(), before) << call.args.back();
    }
  }
}

#else

TEST(ThreadPlacement, AWaitingThreadIsWokenOnTheProcessorItWasMovedTo) {
  GTEST_SKIP() << "threads are placed on Linux only";
}

#endif

}  // namespace
}  // namespace ozk
