#pragma once

// The watchdog: one process per program that ends the program's gits when the program dies,
// even by SIGKILL. It is forked once, at the first git, and sleeps in poll on a socket whose
// other end only the program holds; end of file there, or the program's exit handle
// (process_lifetime.hpp), means that the program died. Each git's child tells it of its
// process group before exec, and the program tells it when the group has ended. When the
// program dies the watchdog stops each live group, notes the lock files that its gits hold
// (lock_census.hpp), passes SIGTERM, kills what is left once its grace has passed, removes
// the lock files that the ended gits left and exits. The working copy's lock is handed to it
// as a descriptor (SCM_RIGHTS), so that the lock stays held until then: a later run never
// touches a rebase or a merge that a git of the killed run is still writing.

#include <sys/types.h>

#include <cstdint>

namespace ozk::detail::watchdog {

// The connection to this process's watchdog, which is started at the first call (again in a
// forked child); -1 when it cannot be started.
int connection() noexcept;

// Tells the watchdog of a new git's group. Async-signal-safe: the git's child calls it
// before its exec, so that the program may die at any moment after it. False when the
// watchdog is gone.
bool watch_group(int connection, pid_t group) noexcept;

// Tells the watchdog that `group` has ended. For each watch_group of the same group once:
// a group's number may be reused by the next git before the watchdog hears of it.
void forget_group(pid_t group) noexcept;

// Hands the watchdog a copy of a locked descriptor to keep open after this process's death
// until the watched groups have ended; a token for release_lock, 0 when not kept.
std::uint64_t keep_lock(int fd) noexcept;

// The watchdog closes its copy; the lock itself was already released through the
// program's own descriptor (flock(LOCK_UN) acts on the shared open file description).
void release_lock(std::uint64_t token) noexcept;

}  // namespace ozk::detail::watchdog
