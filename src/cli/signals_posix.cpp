// The signals are blocked in every thread and taken by one thread with sigwait: an
// asynchronous handler could not call terminate_running_git, which takes locks.

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include "cli/signals.hpp"
#include "common/git.hpp"

namespace ozk::cli {
namespace {

struct Watched {
  int number;
  const char* message;
};

constexpr std::array kWatched{
    Watched{SIGINT, "interrupted by SIGINT; git stopped"},
    Watched{SIGTERM, "terminated by SIGTERM; git stopped"},
    Watched{SIGHUP, "hung up (SIGHUP); git stopped"},
};

// Zero until the first watched signal arrives.
std::atomic<int> first_signal{0};

// A signal inherited as ignored (nohup, a shell's background job) stays ignored: once
// blocked, Linux would queue it for sigwait instead of discarding it.
bool inherited_as_ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

sigset_t signals_to_watch() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const Watched& watched : kWatched) {
    if (!inherited_as_ignored(watched.number)) {
      ::sigaddset(&set, watched.number);
    }
  }
  return set;
}

[[noreturn]] void wait_for_signals(sigset_t set) {
  for (;;) {
    int number = 0;
    if (::sigwait(&set, &number) != 0) {
      continue;
    }
    int none = 0;
    first_signal.compare_exchange_strong(none, number);
    terminate_running_git();
  }
}

}  // namespace

void stop_git_on_termination() {
  const sigset_t set = signals_to_watch();
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
    return;
  }
  try {
    // Detached: it waits until the process ends and touches nothing that exit destroys.
    std::thread(wait_for_signals, set).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

std::optional<Termination> termination() {
  const int number = first_signal.load();
  for (const Watched& watched : kWatched) {
    if (watched.number == number) {
      return Termination{128 + number, watched.message};
    }
  }
  return std::nullopt;
}

}  // namespace ozk::cli
