#include "common/runner/spawn_posix.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/runner/watchdog_posix.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::detail {
namespace {

constexpr int kStartFailed = 127;

std::vector<std::string> with_program_name(const std::vector<std::string>& args) {
  std::vector<std::string> words{"git"};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// posix_spawnp's search: the directories of PATH (unset: /bin:/usr/bin), an empty one
// standing for the current directory.
std::vector<std::string> git_on_path() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> programs;
  for (;;) {
    const std::size_t end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    programs.push_back(dir.empty() ? "git" : std::string(dir) + "/git");
    if (end == std::string_view::npos) {
      return programs;
    }
    dirs.remove_prefix(end + 1);
  }
}

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The program's environment without the variables that `variables` sets, then `variables`.
std::vector<char*> environment_with(std::vector<std::string>& variables) {
  std::vector<char*> envp;
  if (variables.empty()) {
    return envp;
  }
  // environ is a C array that ends with a null pointer.
  for (char** entry = environ; *entry != nullptr;
       ++entry) {  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    const std::string_view name = variable_name(*entry);
    const bool replaced = std::ranges::any_of(
        variables, [&](const std::string& variable) { return variable_name(variable) == name; });
    if (!replaced) {
      envp.push_back(*entry);
    }
  }
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  return envp;
}

// --- the child, before its exec: async-signal-safe calls only ---------------------------

[[noreturn]] void fail_start(const LaunchPlan& plan, int error) {
  static_cast<void>(::write(plan.status, &error, sizeof error));
  ::_exit(kStartFailed);
}

// git starts with every disposition at its default: a caller that ignores SIGPIPE must not
// make git ignore it too. The child has its own copy of the dispositions.
void reset_signal_dispositions() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::sigaction(signal, &default_action, nullptr);
    }
  }
}

bool arrange_streams(const LaunchPlan& plan) {
  const int input = plan.input >= 0 ? plan.input : ::open("/dev/null", O_RDONLY);
  return input >= 0 && ::dup2(input, STDIN_FILENO) == STDIN_FILENO &&
         ::dup2(plan.output, STDOUT_FILENO) == STDOUT_FILENO &&
         ::dup2(plan.error, STDERR_FILENO) == STDERR_FILENO;
}

// Descriptors from 3 on belong to other work of this process (other children's pipes, the
// locks' files), also those opened without O_CLOEXEC: git gets none of them. Marked rather
// than closed, so that the status pipe still reports a failed exec.
void close_others_on_exec() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
#elif defined(SYS_close_range)
  ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4U);  // CLOSE_RANGE_CLOEXEC
#endif
}

// execvp's rules: a directory without a usable git is passed over, EACCES reported only
// when no later one has git.
[[noreturn]] void exec_git(const LaunchPlan& plan) {
  bool denied = false;
  int error = ENOENT;
  for (const std::string& program : plan.programs) {
    ::execve(program.c_str(), plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      fail_start(plan, error);
    }
  }
  fail_start(plan, denied ? EACCES : error);
}

// The group first, so that the watchdog is told of a group that exists; then the check that
// the program is still there: a program that died before the message never told the
// watchdog, and one that dies after it leaves the group to the watchdog. (This child holds
// a copy of the program's end of the connection until its exec, so the watchdog cannot see
// its end before the message.)
[[noreturn]] void become_git(const LaunchPlan& plan) {
  ::setpgid(0, 0);
  watchdog::watch_group(plan.watchdog, ::getpid());
  if (::getppid() != plan.parent) {
    ::_exit(kStartFailed);
  }
  reset_signal_dispositions();
  if (!arrange_streams(plan)) {
    fail_start(plan, errno);
  }
  close_others_on_exec();
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  exec_git(plan);
}

}  // namespace

LaunchPlan::LaunchPlan(const std::vector<std::string>& args,
                       const std::vector<std::string>& environment)
    : programs(git_on_path()),
      words(with_program_name(args)),
      variables(environment),
      envp(environment_with(variables)),
      parent(::getpid()) {
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
}

// Every signal is blocked around the vfork: a handler of the program must never run in the
// child, which shares the program's memory. The child unblocks them just before its exec.
pid_t spawn_git(const LaunchPlan& plan) {
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  // NOLINTNEXTLINE(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c,clang-analyzer-security.insecureAPI.vfork)
  const pid_t pid = ::vfork();
  if (pid == 0) {
    become_git(plan);  // NOLINT(clang-analyzer-unix.Vfork): async-signal-safe calls only
  }
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return pid;
}

}  // namespace ozk::detail
