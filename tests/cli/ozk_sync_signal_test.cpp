// ozk-sync ended by a signal while git waits on the network, and a credential prompt with a
// terminal at hand (Linux: the survivors are found through /proc). The remote is a server
// on 127.0.0.1 that never answers, or that answers every request with 401. The program
// runs in a real terminal (tmux) where a terminal matters, or as a plain child process.
//
// Every process of a run carries a marking environment entry, which finds a git that
// outlives the program.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "loopback_server.hpp"
#include "process_census.hpp"
#include "running_program.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"
#include "tmux_session.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous guards for a loaded machine. kExitGuard is above the fetch's own 30 s limit, so
// that a verdict never rests on which of the two comes first.
constexpr auto kConnectGuard = 30s;
constexpr auto kExitGuard = 60s;
constexpr auto kGoneGuard = 10s;

// A working copy whose origin is `url`, in a temporary home directory, with git's user and
// system configuration (a credential helper, a proxy) kept out.
class OzkSyncSignals : public testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
  }

  void make_work(const std::string& url) {
    fs::create_directories(work());
    git_ok(work(), {"init", "-q"});
    commit_file(work(), "notes.txt", "first\n", "first");
    // The branch pulled, since pull refuses to rebase another one onto it.
    git_ok(work(), {"checkout", "-q", "-B", "main"});
    git_ok(work(), {"remote", "add", "origin", url});
  }

  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }
  [[nodiscard]] std::vector<std::string> pull_args() const {
    return {OZK_SYNC_PROGRAM, "pull", "main", "--repo", path_to_text(work())};
  }
  // Variables that the program's run gets on top of the test's environment.
  [[nodiscard]] std::vector<std::string> run_environment() const {
    return {mark_, "OZK_HOME=" + path_to_text(temp_.path() / "home")};
  }
  // The processes of the run still there once they had a moment to end (a transport that
  // git's SIGTERM reached may still be on its way out); nothing, if all went well.
  [[nodiscard]] std::vector<pid_t> survivors() const {
    std::vector<pid_t> found;
    wait_until([&] { return (found = processes_with_env_entry(mark_)).empty(); }, kGoneGuard);
    return found;
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  const std::string mark_ = "OZK_SIGNAL_MARK=" + unique_marker();
  ScopedEnv no_proxy_{"http_proxy", std::nullopt};
  ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  // The user's own settings would change what the program does; the tests set their own.
  ScopedEnv no_prompt_setting_{"GIT_TERMINAL_PROMPT", std::nullopt};
  ScopedEnv no_askpass_{"GIT_ASKPASS", std::nullopt};
  ScopedEnv no_ssh_askpass_{"SSH_ASKPASS", std::nullopt};
};

// ---- a real terminal ----------------------------------------------------------------------

// A macro: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_TMUX()                                               \
  do {                                                                    \
    if (!find_on_path("tmux"))                                            \
      GTEST_SKIP() << "tmux not on PATH: the test needs a real terminal"; \
  } while (false)

TEST_F(OzkSyncSignals, CtrlCInATerminalStopsGitAndExits130) {
  SKIP_WITHOUT_TMUX();
  const auto server = LoopbackServer::silent();
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  TmuxSession session(temp_.path(), run_environment(), pull_args());
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, kConnectGuard))
      << "git never connected: " << session.screen();
  ASSERT_FALSE(session.exit_status()) << session.screen();

  session.send_keys("C-c");
  std::optional<int> status;
  ASSERT_TRUE(wait_until([&] { return (status = session.exit_status()).has_value(); }, kExitGuard))
      << "ozk-sync did not exit after Ctrl-C: " << session.screen();

  EXPECT_EQ(status, 130) << session.screen();
  EXPECT_NE(session.screen().find("ozk-sync: interrupted by SIGINT; git stopped"),
            std::string::npos)
      << session.screen();
  EXPECT_EQ(survivors(), std::vector<pid_t>{}) << "git outlived the program";
}

// With a terminal at hand but input from elsewhere, git would ask for a user name on the
// terminal, from a process group that the terminal stops, and wait for the fetch's limit.
TEST_F(OzkSyncSignals, CredentialPromptFailsAtOnceWithGitsMessage) {
  SKIP_WITHOUT_TMUX();
  const auto server = LoopbackServer::answering(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  // Input that is no terminal (a script's, a timer's) though the terminal controls the run:
  // nobody is there to answer.
  std::vector<std::string> without_input = {"sh", "-c", "exec \"$@\" </dev/null", "sh"};
  std::ranges::copy(pull_args(), std::back_inserter(without_input));
  TmuxSession session(temp_.path(), run_environment(), without_input);
  std::optional<int> status;
  ASSERT_TRUE(wait_until([&] { return (status = session.exit_status()).has_value(); }, kExitGuard))
      << "ozk-sync did not exit: " << session.screen();

  const std::string screen = session.screen();
  EXPECT_EQ(status, 1) << screen;
  EXPECT_GE(server.connections(), 1);
  EXPECT_NE(screen.find("ozk-sync: fetch failed: the server asks for a user name and password"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("terminal prompts disabled"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("time limit"), std::string::npos) << screen;
  EXPECT_EQ(survivors(), std::vector<pid_t>{});
}

// ---- a plain child process ----------------------------------------------------------------

struct SignalCase {
  std::string name;
  int signal;
  int exit_code;
  std::string message;
};

class OzkSyncSignalled : public OzkSyncSignals, public testing::WithParamInterface<SignalCase> {};

TEST_P(OzkSyncSignalled, StopsGitAndExitsWithTheSignalsStatus) {
  const SignalCase& tested = GetParam();
  const auto server = LoopbackServer::silent();
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  RunningProgram program(pull_args(), run_environment(), temp_.path() / "output.txt");
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, kConnectGuard))
      << "git never connected: " << program.output();

  program.signal(tested.signal);
  const std::optional<int> status = program.wait_for_exit(kExitGuard);
  ASSERT_TRUE(status) << "ozk-sync did not exit: " << program.output();

  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), tested.exit_code);
  EXPECT_NE(program.output().find("ozk-sync: " + tested.message), std::string::npos)
      << program.output();
  EXPECT_NE(program.output().find(
                "ozk-sync: fetch failed: git was stopped because the program was interrupted"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("time limit"), std::string::npos) << program.output();
  EXPECT_EQ(survivors(), std::vector<pid_t>{}) << "git outlived the program";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, OzkSyncSignalled,
    testing::Values(SignalCase{"SIGTERM", SIGTERM, 143, "terminated by SIGTERM; git stopped"},
                    SignalCase{"SIGHUP", SIGHUP, 129, "hung up (SIGHUP); git stopped"},
                    SignalCase{"SIGINT", SIGINT, 130, "interrupted by SIGINT; git stopped"}),
    [](const testing::TestParamInfo<SignalCase>& tested) { return tested.param.name; });

// Whether process `pid` has the working copy's lock file open (Linux: /proc/PID/fd), which
// it does from just before its wait for the lock until it ends.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
       !error && entry != end; entry.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry->path(), unreadable) == file) {
      return true;
    }
  }
  return false;
}

// A run that waits for the working copy's lock ends on the signal at once, not when the
// run that holds the lock (here: in a fetch that the server never answers) lets it go.
TEST_P(OzkSyncSignalled, EndsAWaitForTheWorkingCopysLock) {
  const SignalCase& tested = GetParam();
  const auto server = LoopbackServer::silent();
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  git_ok(work(), {"checkout", "-q", "-B", "main"});
  RunningProgram holder(pull_args(), run_environment(), temp_.path() / "holder.txt");
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, kConnectGuard))
      << "git never connected: " << holder.output();

  const std::vector<std::vector<std::string>> waiters{
      pull_args(), {OZK_SYNC_PROGRAM, "sync", "main", "-C", path_to_text(work())}};
  for (const std::vector<std::string>& args : waiters) {
    RunningProgram waiter(args, run_environment(), temp_.path() / "waiter.txt");
    const fs::path lock_file = fs::canonical(work() / ".git") / "ozk-sync.lock";
    ASSERT_TRUE(wait_until([&] { return has_open(waiter.pid(), lock_file); }, kConnectGuard))
        << args[1] << " never opened the lock file: " << waiter.output();

    waiter.signal(tested.signal);
    const std::optional<int> status = waiter.wait_for_exit(kExitGuard);
    ASSERT_TRUE(status) << args[1] << " did not exit: " << waiter.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), tested.exit_code) << waiter.output();
    EXPECT_NE(waiter.output().find("ozk-sync: " + tested.message), std::string::npos)
        << waiter.output();
    EXPECT_FALSE(holder.wait_for_exit(0s))
        << args[1] << " waited until the lock's holder ended: " << holder.output();
    EXPECT_EQ(server.connections(), 1) << args[1] << " ran its own fetch: " << waiter.output();
  }
  holder.signal(SIGTERM);
  ASSERT_TRUE(holder.wait_for_exit(kExitGuard)) << holder.output();
}

// A run that waits for the lock says for whom once the wait lasts, where someone watches: on
// a terminal, or with --verbose; not in cron's mail or the journal otherwise.
TEST_F(OzkSyncSignals, AWaitForTheLockSaysForWhomWhereSomeoneWatches) {
  SKIP_WITHOUT_TMUX();
  const auto server = LoopbackServer::silent();
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  RunningProgram holder(pull_args(), run_environment(), temp_.path() / "holder.txt");
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, kConnectGuard))
      << "git never connected: " << holder.output();
  const std::string told = "ozk-sync: waiting for another run on " + quote_path(work()) +
                           " to finish: pull main, process " + std::to_string(holder.pid()) +
                           " on ";
  const fs::path lock_file = fs::canonical(work() / ".git") / "ozk-sync.lock";

  // Started first, the unwatched run has waited longest by the time the others speak.
  RunningProgram unwatched(pull_args(), run_environment(), temp_.path() / "unwatched.txt");
  ASSERT_TRUE(wait_until([&] { return has_open(unwatched.pid(), lock_file); }, kConnectGuard))
      << unwatched.output();
  std::vector<std::string> verbose_args = pull_args();
  verbose_args.emplace_back("-v");
  RunningProgram verbose(verbose_args, run_environment(), temp_.path() / "verbose.txt");
  EXPECT_TRUE(
      wait_until([&] { return verbose.output().find(told) != std::string::npos; }, kExitGuard))
      << verbose.output();
  // recover takes the same lock, and tells the same on a terminal.
  const std::vector<std::vector<std::string>> on_terminal{
      pull_args(), {OZK_SYNC_PROGRAM, "recover", "-C", path_to_text(work())}};
  for (const std::vector<std::string>& args : on_terminal) {
    const fs::path dir = temp_.path() / ("terminal-" + args[1]);
    fs::create_directories(dir);
    TmuxSession terminal(dir, run_environment(), args);
    EXPECT_TRUE(
        wait_until([&] { return terminal.screen().find(told) != std::string::npos; }, kExitGuard))
        << args[1] << ": " << terminal.screen();
  }
  EXPECT_EQ(unwatched.output().find("waiting for"), std::string::npos) << unwatched.output();

  for (RunningProgram* run : {&unwatched, &verbose, &holder}) {
    run->signal(SIGTERM);
    EXPECT_TRUE(run->wait_for_exit(kExitGuard)) << run->output();
  }
}

// sync runs under the same watch: its fetch is stopped like the pull's.
TEST_F(OzkSyncSignals, SyncStopsGitAndExitsWithTheSignalsStatus) {
  const auto server = LoopbackServer::silent();
  make_work("http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git");
  git_ok(work(), {"checkout", "-q", "-B", "main"});
  RunningProgram program({OZK_SYNC_PROGRAM, "sync", "main", "-C", path_to_text(work())},
                         run_environment(), temp_.path() / "output.txt");
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, kConnectGuard))
      << "git never connected: " << program.output();

  program.signal(SIGTERM);
  const std::optional<int> status = program.wait_for_exit(kExitGuard);
  ASSERT_TRUE(status) << "ozk-sync did not exit: " << program.output();

  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 143);
  EXPECT_NE(program.output().find("ozk-sync: terminated by SIGTERM; git stopped"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("time limit"), std::string::npos) << program.output();
  EXPECT_EQ(survivors(), std::vector<pid_t>{}) << "git outlived the program";
}

}  // namespace
}  // namespace ozk::test
