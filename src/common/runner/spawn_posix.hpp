#pragma once

// The start of one git: vfork, as posix_spawn does (one process creation, nothing of the
// caller's memory copied, the caller's thread suspended only until the exec), with the few
// steps that posix_spawn cannot take done in the child before its exec.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ozk::detail {

// Everything the child needs, made before the vfork: the child shares the caller's memory
// and may make only async-signal-safe calls, so nothing is allocated after it.
struct LaunchPlan {
  // `environment`: "NAME=value" entries on top of the program's environment.
  LaunchPlan(const std::vector<std::string>& args, const std::vector<std::string>& environment);

  std::vector<std::string> programs;   // "git" in each directory of PATH, in order
  std::vector<std::string> words;      // "git" and the arguments
  std::vector<char*> argv;             // execve takes char*, though it writes nothing there
  std::vector<std::string> variables;  // the extra environment, empty: the program's own
  std::vector<char*> envp;             // the program's environment with `variables`
  int input = -1;                      // -1: the null device
  int output = -1;
  int error = -1;
  int status = -1;    // close-on-exec; receives the errno of a failed start
  int watchdog = -1;  // the watchdog's connection, -1: none
  pid_t parent = -1;
};

// Starts git in a process group of its own (its id is the group's), told to the watchdog
// before the exec. The child's id, or -1 with errno set when there is no child; a child
// that fails before its exec writes its errno to plan.status and exits.
pid_t spawn_git(const LaunchPlan& plan);

}  // namespace ozk::detail
