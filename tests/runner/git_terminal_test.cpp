// run_git with GitTerminal::foreground and detached in a real pseudo-terminal: a git that
// asks on /dev/tty gets the answer typed there, or stops without reading it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Guards only: each wait ends on what the terminal shows, long before these pass.
constexpr auto kGuard = 20s;

// The git of these tests: asks on the terminal, reads the answer from it and prints it.
constexpr std::string_view kAskingGit =
    "#!/bin/sh\n"
    "printf 'pid %s asks: ' \"$$\" > /dev/tty\n"
    "read -r answer < /dev/tty\n"
    "printf 'got %s\\n' \"$answer\"\n";

// Where the terminal program runs in its session.
enum class Place {
  leader,      // the session leader, whose group the terminal has in the foreground
  background,  // a process group of its own, started by the leader, which waits for it
};

[[noreturn]] void run_program_as_leader(const char* mode) {
  ::execl(OZK_TERMINAL_GIT, OZK_TERMINAL_GIT, mode, nullptr);
  ::_exit(127);
}

[[noreturn]] void run_program_in_background(const char* mode) {
  const pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    run_program_as_leader(mode);
  }
  int status = 0;
  ::waitpid(program, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

// The terminal program started in a pseudo-terminal of its own.
class TerminalSession {
 public:
  TerminalSession(const std::filesystem::path& git_dir, const char* mode, Place place) {
    const std::string path =
        path_to_text(git_dir) + ":" + test::get_env("PATH").value_or("/usr/bin:/bin");
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setenv("PATH", path.c_str(), 1);
      if (place == Place::leader) {
        run_program_as_leader(mode);
      }
      run_program_in_background(mode);
    }
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Reads until `text` has appeared; false if the terminal closed or the guard passed first.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) {
        return false;
      }
    }
    return true;
  }

  // Waits until the terminal has `group` in the foreground: git may ask before the program
  // has handed the terminal over, and a key typed in between would reach the program.
  [[nodiscard]] bool gives_foreground_to(pid_t group) const {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (::tcgetpgrp(master_) != group) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Everything until the program's report ends.
  std::string report() {
    wait_for("\nend");
    return shown_.substr(std::min(shown_.find("\nresult: "), shown_.size()));
  }

  // The terminal program's process id, once it has shown it.
  std::optional<pid_t> program() { return number_before("\n", "program "); }
  // The asking git's process id, once it has asked.
  std::optional<pid_t> asker() { return number_before(" asks: ", "pid "); }

 private:
  std::optional<pid_t> number_before(std::string_view end, std::string_view label) {
    if (!wait_for(label) || !wait_for(end)) {
      return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(shown_.substr(shown_.find(label) + label.size())));
  }

  bool read_some() {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      return true;
    }
    char buffer[512];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      return false;  // EIO: every process has closed the terminal
    }
    shown_.append(buffer, static_cast<std::size_t>(got));
    std::erase(shown_, '\r');  // the terminal ends each line with CR LF
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

// The state letter of /proc/<pid>/stat; 0 once the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  const std::size_t close = line.rfind(") ");
  return close == std::string::npos ? 0 : line[close + 2];
}

bool stops_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (char state = process_state(pid); state != 'T'; state = process_state(pid)) {
    if (state == 0 || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class GitTerminal : public testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path git = temp_.path() / "git";
    std::ofstream(git) << kAskingGit;
    std::filesystem::permissions(git, std::filesystem::perms::owner_all);
  }

  test::TempDir temp_;
};

TEST_F(GitTerminal, AForegroundGitReadsTheAnswerAndTheProgramGetsTheTerminalBack) {
  TerminalSession session(temp_.path(), "foreground", Place::leader);
  ASSERT_TRUE(session.started());
  const std::optional<pid_t> asker = session.asker();
  ASSERT_TRUE(asker) << session.report();
  ASSERT_TRUE(session.gives_foreground_to(*asker));
  session.type("hello\n");
  const std::string report = session.report();
  EXPECT_NE(report.find("result: value got hello\n"), std::string::npos) << report;
  EXPECT_NE(report.find("foreground group: own\n"), std::string::npos) << report;
  EXPECT_NE(report.find("interrupt: none\n"), std::string::npos) << report;
}

struct InterruptCase {
  const char* name;
  const char* key;
  const char* signal;
};

class GitTerminalInterrupt : public GitTerminal,
                             public testing::WithParamInterface<InterruptCase> {};

// The key reaches git's group alone; the program learns of it from run_git.
TEST_P(GitTerminalInterrupt, EndsGitAndReachesTheProgramOnce) {
  TerminalSession session(temp_.path(), "foreground", Place::leader);
  ASSERT_TRUE(session.started());
  const std::optional<pid_t> asker = session.asker();
  ASSERT_TRUE(asker) << session.report();
  ASSERT_TRUE(session.gives_foreground_to(*asker));
  session.type(GetParam().key);
  const std::string report = session.report();
  EXPECT_NE(report.find("result: Nonzero"), std::string::npos) << report;
  EXPECT_NE(report.find("foreground group: own\n"), std::string::npos) << report;
  EXPECT_NE(report.find("interrupt: "s + GetParam().signal + "\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Keys, GitTerminalInterrupt,
                         testing::Values(InterruptCase{"CtrlC", "\x03", "SIGINT"},
                                         InterruptCase{"CtrlBackslash", "\x1c", "SIGQUIT"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct DetachedCase {
  const char* name;
  const char* mode;
  Place place;
  const char* foreground_group;  // afterwards
};

class GitTerminalDetached : public GitTerminal, public testing::WithParamInterface<DetachedCase> {};

// Stopped on its read (SIGTTIN), git never sees what is typed; the program's end of the run
// still ends it.
TEST_P(GitTerminalDetached, AGitThatAsksStopsInsteadOfReading) {
  TerminalSession session(temp_.path(), GetParam().mode, GetParam().place);
  ASSERT_TRUE(session.started());
  const std::optional<pid_t> program = session.program();
  const std::optional<pid_t> asker = session.asker();
  ASSERT_TRUE(program) << session.report();
  ASSERT_TRUE(asker) << session.report();
  ASSERT_TRUE(stops_soon(*asker));
  session.type("hello\n");
  ::kill(*program, SIGTERM);
  const std::string report = session.report();
  EXPECT_NE(report.find("result: Timeout\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("got hello"), std::string::npos) << report;
  EXPECT_NE(report.find("foreground group: "s + GetParam().foreground_group + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("interrupt: none\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Modes, GitTerminalDetached,
                         testing::Values(DetachedCase{"Detached", "detached", Place::leader, "own"},
                                         DetachedCase{"ForegroundAskedInTheBackground",
                                                      "foreground", Place::background, "session"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ozk
