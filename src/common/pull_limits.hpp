#pragma once

// The time limits of a pull or a sync and the wait for the working copy's lock that they
// bound: what the pull's, the sync's and the lock's code share, apart from the operations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/git.hpp"

namespace ozk {

// Whoever holds a working copy's lock, as it wrote itself down on taking it.
struct LockHolder {
  std::uint32_t process_id = 0;
  std::string host;     // the name of the machine it runs on, as the system gives it
  std::string command;  // what it does: "pull main", "sync main", "recovery", "record"
  std::string since;    // when it took the lock, a UTC timestamp (timestamp.hpp)
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// Whom to tell, and when, that the wait for the working copy's lock goes on.
struct LockWaitNotice {
  std::chrono::nanoseconds after = std::chrono::seconds{1};
  // Called at most once, in the waiting thread, once the wait has lasted `after` (a wait
  // whose bound is not longer never calls it): with the holder, or nullopt when it did not
  // write itself down or is a process of this machine that no longer runs. Empty: nobody.
  std::function<void(const std::optional<LockHolder>&)> call;
};

// The wait for another pull of the same working copy: the one set, or none, which stands for
// pull_lock_wait's bound for the pull's other limits. It is an optional duration, and it
// still reads as the plain duration that it was up to 0.1.0: then, when none is set, as the
// bound of the default limits, pull_lock_wait(PullLimits{}). For the wait of a pull with
// other limits, ask pull_lock_wait(limits).
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): the optional's own members
struct LockWait : std::optional<std::chrono::nanoseconds> {
  using std::optional<std::chrono::nanoseconds>::optional;
  using std::optional<std::chrono::nanoseconds>::operator=;

  // NOLINTNEXTLINE(google-explicit-constructor): the reading as a duration, as before
  operator std::chrono::nanoseconds() const;
};

// The time limits of a pull. The defaults are the tool's; tests shorten them.
struct PullLimits {
  // Each of the save of a stuck rebase's work's git commands, the stash, the fetch, the
  // rebase and the listing of the files it left in conflict.
  std::chrono::nanoseconds step = std::chrono::seconds{30};
  std::chrono::nanoseconds abort = std::chrono::seconds{5};  // the abort of a stuck rebase
  // The wait for another pull of the same working copy; nullopt: pull_lock_wait's bound.
  LockWait lock_wait = std::nullopt;
  LockWaitNotice lock_notice{};
  // How the steps that reach origin (the fetch, the push) run git: `foreground` lets the
  // prompts of git and ssh (a host key, a passphrase, a user name) reach a person at the
  // program's terminal and take the answer, for a program that runs on one; the other steps
  // never get the terminal.
  GitTerminal network_terminal = GitTerminal::detached;
};

// The wait for the working copy's lock: `limits.lock_wait` when set, else the longest that a
// pull with these limits holds the lock: the save of a stuck rebase's work (up to 13 git
// commands, each within `step`), its abort (`abort`), the stash, the fetch, the rebase and
// the listing of conflicted files (each within `step`), and two updates of the settings
// (each waiting up to kSettingsLockWait for their lock). 5 + 17 x 30 + 2 x 10 = 535 s with
// the defaults.
std::chrono::nanoseconds pull_lock_wait(const PullLimits& limits);

}  // namespace ozk
