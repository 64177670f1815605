#pragma once

// The lock files that the processes of a git group hold open when the group is ended, so
// that those it leaves behind can be removed. git removes its lock files when SIGTERM ends
// it, all but one: its first, from the open() that creates it until git has set up the
// handler that removes them. A git ended there leaves "index.lock" or a ref's lock behind,
// and every later git fails on it.
//
// POSIX only. Linux reads /proc (lock_census_linux.cpp); elsewhere nothing can be read and
// nothing is noted (lock_census_other.cpp). Everything here is async-signal-safe and works
// on fixed buffers: the watchdog that uses it is a fork of a process with threads.

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstddef>
#include <ctime>

namespace ozk::detail {

class LockCensus {
 public:
  // Stops every process of `group` (SIGSTOP: a stopped process opens nothing more), waits
  // until each has stopped, for `stop_wait_nanoseconds` at most in all, and notes the lock
  // files (git's suffix ".lock") that they hold open, beside those noted before. The wait is
  // long enough for a git in the middle of a slow open() on a loaded disk, which stops only
  // once the call returns, with the file created. The processes are found from the group's
  // leader down, not among all of the machine's. The caller then ends the group (SIGTERM,
  // SIGCONT).
  void take(pid_t group, long stop_wait_nanoseconds) noexcept;

  // Removes each noted lock file that is still there unchanged. Only once no process of the
  // groups is left: nothing will remove it then, and no other process can have taken a lock
  // file that exists.
  void remove_left_locks() const noexcept;

  static constexpr std::size_t kMaxMembers = 256;
  static constexpr std::size_t kMaxLocks = 32;

 private:
  struct HeldLock {
    std::array<char, PATH_MAX> path;
    dev_t device;
    ino_t inode;
    timespec changed;
  };

  void add_members_of(pid_t group) noexcept;
  // The nanoseconds waited.
  [[nodiscard]] long wait_until_stopped(std::size_t from, long most) const noexcept;
  void note_held_locks(pid_t pid) noexcept;

  std::array<pid_t, kMaxMembers> members_{};
  std::size_t member_count_ = 0;
  std::array<HeldLock, kMaxLocks> locks_{};
  std::size_t lock_count_ = 0;
};

// Whether a process of `group` has not ended yet; a zombie has. Async-signal-safe.
bool group_has_members(pid_t group) noexcept;

}  // namespace ozk::detail
