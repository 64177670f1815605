#include "common/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#endif

namespace ozk {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- The platform, as far as the tests look at it ----------------------------------------
#ifdef _WIN32

bool process_running(std::uint32_t pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return false;
  }
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// What a write to a closed pipe could change in the process; nothing on Windows.
std::string sigpipe_state() {
  return {};
}

#else

bool process_running(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return errno == EPERM;
  }
  // A zombie has ended; only its parent (init, for a grandchild) has yet to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const std::size_t state = line.rfind(") ");
  return state == std::string::npos || (line[state + 2] != 'Z' && line[state + 2] != 'X');
}

// The disposition of SIGPIPE, whether this thread blocks it and whether one is pending.
std::string sigpipe_state() {
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigset_t pending;
  ::sigpending(&pending);
  const bool ignored = action.sa_handler == SIG_IGN;
  const bool default_action = action.sa_handler == SIG_DFL;
  return "ignored=" + std::to_string(static_cast<int>(ignored)) +
         " default=" + std::to_string(static_cast<int>(default_action)) +
         " blocked=" + std::to_string(::sigismember(&mask, SIGPIPE)) +
         " pending=" + std::to_string(::sigismember(&pending, SIGPIPE));
}

#endif
// ------------------------------------------------------------------------------------------

// The children of the timeout tests sleep this long, as long as the fake git's grandchild
// and escapee do. A call that waited for any of them would return only after that: one that
// returns earlier did not, however slow the machine (the longest limit tried, 19.2 s, and
// the grace period before SIGKILL stay far below it).
constexpr auto kChildSleep = 60s;
const std::string kLongSleep =
    "sleep:" + std::to_string(std::chrono::milliseconds(kChildSleep).count());

// Waits for processes that are being torn down; true once `pid` is gone. The bound is a
// guard, well below the children's sleep.
bool ends_soon(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::uint32_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::uint32_t pid = 0;
  in >> pid;
  return pid;
}

std::string fffd() {
  return "\xEF\xBF\xBD";
}

// The fake git first on PATH; PATH is process-wide, hence the lock.
class GitRunner : public testing::Test {
 protected:
  static GitResult fake(std::vector<std::string> ops,
                        std::optional<std::string_view> input = std::nullopt,
                        std::chrono::nanoseconds limit = 10s) {
    ops.insert(ops.begin(), "ozk-fake");
    return run_git(ops, input, limit);
  }

  [[nodiscard]] std::string temp_file(const std::string& name) const {
    return path_to_text(temp_.path() / name);
  }

  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::ScopedEnv path_{"PATH", test::path_with_fake_git()};
  test::TempDir temp_;
};

struct ResultCase {
  const char* name;
  std::vector<std::string> ops;
  GitResult expected;
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

class GitRunnerResults : public GitRunner, public testing::WithParamInterface<ResultCase> {};

TEST_P(GitRunnerResults, ClassifiesTheChildsOutcome) {
  EXPECT_EQ(fake(GetParam().ops), GetParam().expected);
}

const std::string kMegabyte(1 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, GitRunnerResults,
    testing::Values(
        ResultCase{"trims_ascii_white_space", {"out:  abc\\n"}, "abc"},
        ResultCase{"trims_unicode_white_space",
                   {"out:\\xC2\\xA0\\xE3\\x80\\x80abc\\xE2\\x80\\xA8\\xC2\\x85\\n"},
                   "abc"},
        ResultCase{"keeps_inner_white_space", {"out: a\\n b\\t"}, "a\\n b"s.replace(1, 2, "\n")},
        ResultCase{"empty_output", {}, ""}, ResultCase{"only_white_space", {"out: \\r\\n\\t"}, ""},
        ResultCase{"stdout_invalid_utf8", {"out:a\\xFFb\\xC3"}, "a" + fffd() + "b" + fffd()},
        ResultCase{"success_ignores_stderr", {"out:ok", "err:warning\\n"}, "ok"},
        ResultCase{"nonzero_keeps_final_line_end",
                   {"err:fatal: bad\\n", "exit:1"},
                   std::unexpected(GitError(Nonzero{"fatal: bad\n"}))},
        ResultCase{"nonzero_is_not_trimmed",
                   {"err:  x \\n\\n", "exit:128"},
                   std::unexpected(GitError(Nonzero{"  x \n\n"}))},
        ResultCase{"nonzero_ignores_stdout",
                   {"out:partial", "exit:2"},
                   std::unexpected(GitError(Nonzero{""}))},
        ResultCase{"stderr_invalid_utf8",
                   {"err:\\xE2\\x82x\\xF0\\n", "exit:1"},
                   std::unexpected(GitError(Nonzero{fffd() + "x" + fffd() + "\n"}))},
        ResultCase{"killed_by_a_signal",
                   {"err:crash\\n", "die"},
                   std::unexpected(GitError(Nonzero{"crash\n"}))},
        // A child that fills standard error while nothing reads it would block for good.
        ResultCase{"stderr_filled_while_stdout_open", {"fill-err:4194304", "out:done"}, "done"},
        // The output is known to be ASCII until the last read.
        ResultCase{"invalid_utf8_after_a_megabyte",
                   {"fill:1048576", "out:\\xC3\\xA9\\xFF"},
                   kMegabyte + "\xC3\xA9" + fffd()},
        ResultCase{"stdout_filled_then_failure",
                   {"fill:1048576", "fill-err:1048576", "exit:1"},
                   std::unexpected(GitError(Nonzero{kMegabyte}))}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(GitRunner, PassesEachArgumentUnchanged) {
  const std::vector<std::string> args = {"a b",        "q\"uote",   "",          "back\\slash\\",
                                         "\\\"",       "tab\there", "new\nline", "caf\xC3\xA9",
                                         "'single'",   "*",         "$HOME",     "%PATH%",
                                         "a&b|c<d>e^", "--",        "-C"};
  std::vector<std::string> ops = {"args"};
  ops.insert(ops.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& arg : args) {
    expected += arg + '\0';
  }
  EXPECT_EQ(fake(ops), expected);
}

TEST_F(GitRunner, WithoutInputTheChildSeesEndOfFileAtOnce) {
  EXPECT_EQ(fake({"cat", "out:<eof>"}), "<eof>");
}

TEST_F(GitRunner, GivenInputReachesTheChildAndEnds) {
  EXPECT_EQ(fake({"cat", "out:<eof>"}, ""), "<eof>");
  EXPECT_EQ(fake({"cat", "out:<eof>"}, "one\ntwo\0three"s), "one\ntwo\0three<eof>"s);
}

// The child echoes while the input is still being written: both directions must move
// together, or each side waits for the other once the pipes are full.
TEST_F(GitRunner, InputLargerThanThePipesIsEchoedBack) {
  const std::string input(8 << 20, 'y');
  EXPECT_EQ(fake({"cat"}, input), input);
}

struct UnreadInputCase {
  const char* name;
  std::vector<std::string> ops;
  GitResult expected;
  // A guard for the children that end by themselves, the limit under test for the other.
  std::chrono::milliseconds limit = 30s;
  friend void PrintTo(const UnreadInputCase& c, std::ostream* os) { *os << c.name; }
};

class GitRunnerUnreadInput : public GitRunner,
                             public testing::WithParamInterface<UnreadInputCase> {};

// The writes fail with a broken pipe (or block until the limit): the call must still
// return, the process must survive, and its signal state must be as before.
TEST_P(GitRunnerUnreadInput, NeitherKillsTheProcessNorBlocksTheCall) {
  const std::string before = sigpipe_state();
  const std::string input(8 << 20, 'z');
  EXPECT_EQ(fake(GetParam().ops, input, GetParam().limit), GetParam().expected);
  EXPECT_EQ(sigpipe_state(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitRunnerUnreadInput,
    testing::Values(UnreadInputCase{"child_exits_at_once", {"out:done"}, "done"},
                    UnreadInputCase{"child_fails_at_once",
                                    {"err:no\\n", "exit:1"},
                                    std::unexpected(GitError(Nonzero{"no\n"}))},
                    UnreadInputCase{"child_sleeps_past_the_limit",
                                    {std::string(kLongSleep)},
                                    std::unexpected(GitError(Timeout{})),
                                    300ms}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(GitRunner, NoGitOnThePathIsSpawnFailed) {
  const test::ScopedEnv empty_path("PATH", path_to_text(temp_.path()));
  EXPECT_EQ(run_git({"--version"}, std::nullopt, 5s), std::unexpected(GitError(SpawnFailed{})));
  EXPECT_EQ(run_git({"--version"}, "input", 5s), std::unexpected(GitError(SpawnFailed{})));
}

TEST_F(GitRunner, AGitThatCannotBeExecutedIsSpawnFailed) {
#ifdef _WIN32
  test::overwrite_file(temp_.path() / "git.exe", "not a program\n");
#else
  test::overwrite_file(temp_.path() / "git", "not a program\n");
#endif
  const test::ScopedEnv path("PATH", path_to_text(temp_.path()));
  EXPECT_EQ(run_git({"--version"}, std::nullopt, 5s), std::unexpected(GitError(SpawnFailed{})));
}

// With SIGCHLD ignored the system reaps the child itself, so its exit status is lost.
TEST_F(GitRunner, ALostExitStatusIsIo) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows process's exit code stays readable for as long as a handle to the "
                  "process is open: there is no way to lose it";
#else
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const GitResult result = fake({"out:x"});
  ::sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<Io>()) << result.error();
  EXPECT_EQ(result.error().get_if<Io>()->error.os_code, ECHILD);
#endif
}

struct TimeoutCase {
  const char* name;
  // $CHILD and $GRANDCHILD stand for files that receive process ids, $EXITED for one that
  // the child writes when it exits with 0 on SIGTERM.
  std::vector<std::string> ops;
  std::chrono::milliseconds limit = 300ms;
  bool files_written = true;     // false where the limit may end the child before it writes
  bool catches_sigterm = false;  // the child reacts to its termination (POSIX only)
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

struct Marker {
  std::string_view text;
  const char* file;
  bool holds_pid;
};
constexpr std::array kMarkers{Marker{"$CHILD", "child", true},
                              Marker{"$GRANDCHILD", "grandchild", true},
                              Marker{"$EXITED", "exited", false}};

class GitRunnerTimeout : public GitRunner, public testing::WithParamInterface<TimeoutCase> {
 protected:
  static bool uses_marker(std::string_view marker) {
    const auto& ops = GetParam().ops;
    return std::ranges::any_of(ops,
                               [marker](const std::string& op) { return op.ends_with(marker); });
  }

  // 300 ms, 1.2 s, 4.8 s, 19.2 s: the last still well below the children's sleep.
  static constexpr int kMaxAttempts = 3;

  void remove_marker_files() const {
    for (const Marker& marker : kMarkers) {
      std::filesystem::remove(temp_.path() / marker.file);
    }
  }

  [[nodiscard]] bool all_files_written() const {
    return std::ranges::all_of(kMarkers, [this](const Marker& marker) {
      return !uses_marker(marker.text) || std::filesystem::exists(temp_.path() / marker.file);
    });
  }

  [[nodiscard]] std::vector<std::string> ops_with_files() const {
    std::vector<std::string> ops = GetParam().ops;
    for (std::string& op : ops) {
      for (const Marker& marker : kMarkers) {
        if (op.ends_with(marker.text)) {
          op.replace(op.size() - marker.text.size(), marker.text.size(), temp_file(marker.file));
        }
      }
    }
    return ops;
  }
};

TEST_P(GitRunnerTimeout, EndsEveryProcessAndReturnsSoonAfterTheLimit) {
#ifdef _WIN32
  if (GetParam().catches_sigterm) {
    GTEST_SKIP() << "TerminateProcess ends a Windows process without letting it run any code, "
                    "so it cannot exit with 0 when terminated";
  }
#endif
  // A limit that passes before the child has written its files (a slow start on a loaded
  // machine) leaves nothing to check: such a run is repeated with a limit four times as long.
  std::chrono::milliseconds limit = GetParam().limit;
  GitResult result;
  std::chrono::steady_clock::duration elapsed{};
  for (int attempt = 0;; ++attempt, limit *= 4) {
    remove_marker_files();
    const auto start = std::chrono::steady_clock::now();
    result = fake(ops_with_files(), std::nullopt, limit);
    elapsed = std::chrono::steady_clock::now() - start;
    if (!GetParam().files_written || all_files_written() || attempt == kMaxAttempts) {
      break;
    }
  }

  EXPECT_EQ(result, std::unexpected(GitError(Timeout{})));
  // In order: not before the limit, and before the processes holding the call would have
  // ended on their own.
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, kChildSleep) << "the call waited for its child";
  for (const Marker& marker : kMarkers) {
    const std::filesystem::path file = temp_.path() / marker.file;
    if (GetParam().files_written && uses_marker(marker.text)) {
      ASSERT_TRUE(std::filesystem::exists(file)) << marker.file;
    }
    if (marker.holds_pid && std::filesystem::exists(file)) {
      const std::uint32_t pid = read_pid(file);
      ASSERT_NE(pid, 0U) << marker.file;
      EXPECT_TRUE(ends_soon(pid)) << marker.file << " " << pid << " is still running";
    }
  }
}

std::vector<TimeoutCase> timeout_cases() {
  const std::string sleep(kLongSleep);
  std::vector<TimeoutCase> cases = {
      TimeoutCase{"sleeping_child", {"pid-file:$CHILD", "out:partial", sleep}},
      TimeoutCase{"sigterm_deaf_child", {"pid-file:$CHILD", "ignore-term", sleep}},
      TimeoutCase{"grandchild_holds_the_pipes",
                  {"pid-file:$CHILD", "grandchild:$GRANDCHILD", "exit:0"}},
      TimeoutCase{"deaf_child_and_grandchild",
                  {"pid-file:$CHILD", "ignore-term", "grandchild:$GRANDCHILD", sleep}},
      TimeoutCase{"zero_limit", {"pid-file:$CHILD", sleep}, 0ms, false},
      // The watcher has set the flag before the child sees SIGTERM and exits with 0.
      TimeoutCase{"child_exits_0_when_terminated",
                  {"pid-file:$CHILD", "exit0-on-term:$EXITED", "out:ok", sleep},
                  300ms,
                  true,
                  true}};
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, GitRunnerTimeout, testing::ValuesIn(timeout_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A descendant that left the process group survives the group's signals; the call must
// not wait for the pipes it holds.
#ifdef __linux__
// git removes its lock files when SIGTERM ends it, once its handler is in place; a git that its
// limit ends before that leaves the lock file it has just created, and every later git fails
// on it. The fake holds one open as git does then, and dies of SIGTERM. A limit that passes
// before the fake has created it leaves nothing to check: such a run is repeated with a limit
// four times as long.
TEST_F(GitRunner, ALockFileThatGitHeldWhenItsLimitPassedIsGoneWhenTheCallReturns) {
  const std::filesystem::path lock = temp_.path() / "index.lock";
  const std::filesystem::path pid_file = temp_.path() / "child.pid";
  std::chrono::milliseconds limit = 300ms;
  for (int attempt = 0; attempt < 4 && !std::filesystem::exists(pid_file); ++attempt, limit *= 4) {
    const GitResult result = fake(
        {"hold-open:" + path_to_text(lock), "pid-file:" + path_to_text(pid_file), "sleep:60000"},
        std::nullopt, limit);
    EXPECT_EQ(result, std::unexpected(GitError(Timeout{})));
    EXPECT_FALSE(std::filesystem::exists(lock)) << "after a limit of " << limit.count() << " ms";
    std::filesystem::remove(lock);
  }
  EXPECT_TRUE(std::filesystem::exists(pid_file)) << "the fake never got as far as its lock file";
}
#endif

TEST_F(GitRunner, ADescendantOutsideTheGroupDoesNotHoldUpTheCall) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows every descendant stays in the child's job object, which allows no "
                  "breakaway, and ends with it: none can get out of reach";
#else
  const std::string pid_file = temp_file("escapee");
  // As above: a limit that passes before the escapee has started is repeated four times as
  // long, 300 ms to 19.2 s.
  std::chrono::milliseconds limit = 300ms;
  GitResult result;
  std::chrono::steady_clock::duration elapsed{};
  std::uint32_t escapee = 0;
  for (int attempt = 0; escapee == 0 && attempt <= 3; ++attempt, limit *= 4) {
    const auto start = std::chrono::steady_clock::now();
    result = fake({"escapee:" + pid_file, "exit:0"}, std::nullopt, limit);
    elapsed = std::chrono::steady_clock::now() - start;
    escapee = read_pid(pid_file);
  }
  if (escapee != 0) {
    ::kill(static_cast<pid_t>(escapee), SIGKILL);
  }
  EXPECT_EQ(result, std::unexpected(GitError(Timeout{})));
  EXPECT_LT(elapsed, kChildSleep) << "the call waited for the escapee's pipes";
  EXPECT_NE(escapee, 0U);
#endif
}

struct RenderingCase {
  GitError error;
  std::string expected;
};

TEST(GitErrorRendering, ShowsTheStructuredForm) {
  const std::vector<RenderingCase> cases = {
      {SpawnFailed{}, "SpawnFailed"},
      {Timeout{}, "Timeout"},
      {Nonzero{"fatal: not a git repository\n"},
       R"(Nonzero { stderr: "fatal: not a git repository\n" })"},
      {Nonzero{""}, R"(Nonzero { stderr: "" })"},
      {Nonzero{"say \"hi\"\t\\ \x1b"}, R"(Nonzero { stderr: "say \"hi\"\t\\ \u{1b}" })"},
      {Io{IoError{2, IoErrorKind::NotFound, "No such file or directory"}},
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {Io{IoError::other(IoErrorKind::Other, "pipe broke")},
       R"(Io(Custom { kind: Other, error: "pipe broke" }))"},
  };
  for (const RenderingCase& c : cases) {
    EXPECT_EQ(debug_string(c.error), c.expected);
    EXPECT_EQ(testing::PrintToString(c.error), c.expected);
  }
}

// Calls from several threads at once, each with its own output, status and input: no result
// may end up with another call, and no child may be left running.
TEST_F(GitRunner, ConcurrentCallsKeepTheirOwnResults) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 12;
  std::vector<std::vector<GitResult>> results(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        const std::string input = "in-" + tag;
        results[static_cast<std::size_t>(t)].push_back(
            i % 2 == 0 ? fake({"out:out-" + tag, "cat", "err:err-" + tag}, input)
                       : fake({"out:out-" + tag, "err:err-" + tag, "exit:1"}));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      const std::string tag = std::to_string(t) + "-" + std::to_string(i);
      const GitResult expected = i % 2 == 0 ? GitResult("out-" + tag + "in-" + tag)
                                            : std::unexpected(GitError(Nonzero{"err-" + tag}));
      EXPECT_EQ(results[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], expected) << tag;
    }
  }
}

}  // namespace
}  // namespace ozk
