// Runs one `git ask` through run_git, for the terminal tests: argv[1] is "foreground",
// "detached" or "foreground-from-background" (foreground asked for from a process group
// that the terminal does not have in the foreground). Prints on standard output what the
// run returned, whose the terminal's foreground group is afterwards ("own": this process's
// group; "session": the group that led the session, which this process left in the third
// mode; "other"), and which interrupt (if any) reached this process. SIGTERM makes it call
// terminate_running_git.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "common/git.hpp"

namespace {

using namespace std::chrono_literals;

std::string pending_interrupt() {
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  if (::sigismember(&pending, SIGINT) == 1) {
    return "SIGINT";
  }
  return ::sigismember(&pending, SIGQUIT) == 1 ? "SIGQUIT" : "none";
}

std::string foreground_group() {
  const pid_t group = ::tcgetpgrp(STDIN_FILENO);
  if (group == ::getpgrp()) {
    return "own";
  }
  return group == ::getsid(0) ? "session" : "other";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const std::string_view mode = argv[1];
  // Blocked in every thread, so that an interrupt passed on stays pending to be reported.
  sigset_t handled;
  ::sigemptyset(&handled);
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM}) {
    ::sigaddset(&handled, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread([] {
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    int signal = 0;
    if (::sigwait(&term, &signal) == 0) {
      ozk::terminate_running_git();
    }
  }).detach();
  std::printf("program %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  const ozk::GitTerminal terminal =
      mode == "detached" ? ozk::GitTerminal::detached : ozk::GitTerminal::foreground;
  const ozk::GitResult result = ozk::run_git({"ask"}, std::nullopt, 60s, {.terminal = terminal});
  const std::string shown = result ? "value " + *result : debug_string(result.error());
  std::printf("\nresult: %s\nforeground group: %s\ninterrupt: %s\nend\n", shown.c_str(),
              foreground_group().c_str(), pending_interrupt().c_str());
  std::fflush(stdout);
  return 0;
}
