#pragma once

// The program's response to the signals (POSIX) or console events (Windows) that ask it to
// end: every git invocation in flight is ended (terminate_running_git), so that the main
// flow returns soon, and the program then exits with the status that the signal calls for.
// signals_posix.cpp or signals_windows.cpp.

#include <optional>
#include <string>

namespace ozk::cli {

// What ended the program early: the status to exit with and the message for standard error.
struct Termination {
  int exit_status;
  std::string message;
};

// Starts watching for SIGINT, SIGTERM and SIGHUP (those that the program did not inherit as
// ignored; Windows: Ctrl-C, Ctrl-Break and the console being closed, the user logging off or
// the system shutting down). POSIX: blocks them and waits for them with sigwait in a thread
// of its own, so it must be called before any other thread starts. If that thread cannot
// start, the signals keep their default effect.
void stop_git_on_termination();

// The first termination that arrived, or nothing.
std::optional<Termination> termination();

}  // namespace ozk::cli
