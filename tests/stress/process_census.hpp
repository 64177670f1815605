#pragma once

// What the test process and its descendants hold, read from /proc (Linux): the stress tests
// compare it before and after the code under test.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ozk::test {

// The number of open file descriptors of this process.
std::size_t open_fd_count();

// Whether this process has no child at all, running or a zombie (waitpid gives ECHILD).
// A zombie that it finds is reaped, so that the next check starts clean.
bool has_no_children();

// Processes other than this one whose environment holds the entry `entry` (NAME=value),
// zombies excepted. A variable that the test sets marks everything it starts, descendants
// included, since children inherit the environment.
std::vector<pid_t> processes_with_env_entry(std::string_view entry);

// Whether the process is gone (or only a zombie left to its parent).
bool process_is_gone(pid_t pid);

// Whether the process is gone before `guard` passes. A process killed a moment ago may still
// be tearing down (an ASan build's large mappings take a while to release); the guard only
// keeps a survivor from hanging the test.
bool process_is_gone_within(pid_t pid, std::chrono::milliseconds guard);

// A value that no earlier run used, for a marking variable.
std::string unique_marker();

}  // namespace ozk::test
