#pragma once

// What the system offers the watchdog beyond POSIX. Linux has process handles that report an
// exit and /proc/self/maps (process_lifetime_linux.cpp); elsewhere
// (process_lifetime_other.cpp) these do nothing, and the watchdog's connection alone tells it
// that its program died. POSIX only; everything here is async-signal-safe.
//
// No parent-death signal for git: SIGSTOP when the thread that started it dies would leave a
// stopped git in the group that the program's exit then orphans, and the kernel sends such a
// group SIGHUP and SIGCONT, which ends git before the watchdog has noted its lock files;
// SIGKILL would end it with them. The watchdog hears of the death as soon.

#include <sys/types.h>

namespace ozk::detail {

// A close-on-exec descriptor that poll reports readable once `pid` and all of its threads
// have ended (and its children have been handed to another parent); -1 where there is none.
int open_exit_handle(pid_t pid) noexcept;

// In a fresh fork that runs on its own stack and static data alone: gives up the private
// memory that it shares copy-on-write with the process it was forked from, so that it pins
// none of that memory and the other process's later writes copy nothing.
void release_inherited_memory() noexcept;

}  // namespace ozk::detail
