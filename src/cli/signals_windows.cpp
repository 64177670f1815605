// A console control handler runs on a thread of its own, which may call
// terminate_running_git.

#include <windows.h>

#include <atomic>

#include "cli/signals.hpp"
#include "common/git.hpp"

namespace ozk::cli {
namespace {

enum class Event { none, interrupt, close };

std::atomic<Event> first_event{Event::none};

Event event_of(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return Event::interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return Event::close;
    default:
      return Event::none;
  }
}

BOOL WINAPI on_console_event(DWORD type) {
  const Event event = event_of(type);
  if (event == Event::none) {
    return FALSE;
  }
  Event none = Event::none;
  first_event.compare_exchange_strong(none, event);
  terminate_running_git();
  if (event == Event::close) {
    // The process ends as soon as this handler returns; waiting here lets the main flow
    // finish and exit with its status (the system ends the process after its own time-out).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void stop_git_on_termination() {
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::optional<Termination> termination() {
  switch (first_event.load()) {
    case Event::interrupt:
      return Termination{130, "interrupted by Ctrl-C; git stopped"};
    case Event::close:
      return Termination{143, "ended by the console closing; git stopped"};
    case Event::none:
      break;
  }
  return std::nullopt;
}

}  // namespace ozk::cli
