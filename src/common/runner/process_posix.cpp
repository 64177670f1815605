// POSIX children: git under a keeper process that leads a process group of their own,
// output read through close-on-exec pipes with poll, the group signalled at the time limit.
//
// The keeper is why git ends with the program. A git that ran on after its program was
// killed (SIGKILL, the OOM killer) would go on changing the working copy: a stash's reset
// overwriting what the user writes next, a rebase that the next pull finds "stuck" and
// aborts while it runs. The direct child alone would not do: git stash runs git clean and
// git reset --hard as processes of their own. So the child is a fork of this process that
// asks the kernel for a signal when its parent ends (PR_SET_PDEATHSIG on Linux; elsewhere it
// looks at its parent id a few times a second), starts git in its group and waits; then, or
// on SIGTERM (the program's request at a time limit), it passes SIGTERM to the whole group, so that
// each git removes its own lock files, and SIGKILL once every git has ended or a grace has passed.
// Otherwise it exits with git's status. PR_SET_PDEATHSIG fires when the thread that forked ends,
// not the process: the fork happens in the thread that calls run_git, which waits in collect until
// the keeper has exited.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/posix_fd.hpp"
#include "common/runner/output_buffer.hpp"
#include "common/runner/process.hpp"
#include "common/runner/terminal_loan_posix.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::detail {
namespace {

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Keeps SIGPIPE from a write to a closed pipe away from the process without touching the
// process-wide disposition: the signal is blocked in this thread only, and one that the
// writes raised is taken off the pending set before the old mask returns.
class SigpipeShield {
 public:
  SigpipeShield() : was_pending_(is_pending()) {
    ::sigemptyset(&sigpipe_);
    ::sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_mask_);
  }
  ~SigpipeShield() {
    if (!was_pending_ && is_pending()) {
      const timespec no_wait{};
      while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;

 private:
  [[nodiscard]] static bool is_pending() {
    sigset_t pending;
    ::sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t sigpipe_{};
  sigset_t saved_mask_{};
  bool was_pending_ = false;
};

// Once a stream turns out to be large, a larger pipe lets the child write on while the
// bytes already read are stored, and cuts the reads and wake-ups on both sides sixteenfold.
// Only then: the larger buffer counts against the user's limit of pipe memory.
void widen_pipe_for_bulk([[maybe_unused]] const UniqueFd& fd, std::size_t size_before,
                         std::size_t size_after) {
#ifdef F_SETPIPE_SZ
  constexpr std::size_t kBulk = std::size_t{1024} * 1024;
  if (size_before < kBulk && size_after >= kBulk) {
    ::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(kBulk));  // a hint; may be refused
  }
#else
  (void)size_before;
  (void)size_after;
#endif
}

// Reads whatever is there into `buffer`; closes `fd` at end of file.
std::optional<IoError> drain(UniqueFd& fd, OutputBuffer& buffer) {
  const std::span<char> room = buffer.writable();
  const ssize_t count = ::read(fd.get(), room.data(), room.size());
  if (count > 0) {
    const std::size_t size_before = buffer.size();
    buffer.commit(static_cast<std::size_t>(count));
    widen_pipe_for_bulk(fd, size_before, buffer.size());
  } else if (count == 0) {
    fd.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    return IoError::last_os_error();
  }
  return std::nullopt;
}

// Writes the next part of `input`; closes `fd` once all is written or the child stopped
// reading (EPIPE and other write errors are ignored).
void feed(UniqueFd& fd, std::string_view& input) {
  const ssize_t count = ::write(fd.get(), input.data(), input.size());
  if (count >= 0) {
    input.remove_prefix(static_cast<std::size_t>(count));
  } else if (errno != EINTR && errno != EAGAIN) {
    input = {};
  }
  if (input.empty()) {
    fd.reset();
  }
}

// --- the keeper -------------------------------------------------------------------------

// The status pipe's write end in the keeper and in git until its exec: it carries the errno
// of a failed start, and closes without a byte once git runs.
constexpr int kStatusFd = 3;
constexpr int kKeeperFailed = 127;
// How often a keeper without PR_SET_PDEATHSIG looks whether its parent is still there.
constexpr long kParentCheckNanoseconds = 200'000'000;
// The kernel's signal to the keeper when the thread that forked it ends: not SIGTERM, by
// which the parent asks the group to stop while it lives on.
constexpr int kParentEndedSignal = SIGUSR2;
// How often, and how long in all, the keeper looks whether the rest of its dead parent's
// threads have ended: at once unless one of them is stuck in the kernel.
constexpr long kNewParentCheckNanoseconds = 1'000'000;
constexpr int kNewParentChecks = 1'000;

// Everything the keeper and git's exec need, made before the fork: the child of a process
// with threads may make only async-signal-safe calls, so nothing is allocated after it.
struct LaunchPlan {
  explicit LaunchPlan(const std::vector<std::string>& args)
      : programs(git_on_path()), words(with_program_name(args)) {
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
  }

  std::vector<std::string> programs;  // "git" in each directory of PATH, in order
  std::vector<std::string> words;     // "git" and the arguments
  std::vector<char*> argv;            // execve takes char*, though it writes nothing there
  int input = -1;                     // -1: the null device
  int output = -1;
  int error = -1;
  int status = -1;
  pid_t parent = ::getpid();

 private:
  static std::vector<std::string> with_program_name(const std::vector<std::string>& args) {
    std::vector<std::string> words{"git"};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

  // posix_spawnp's search: the directories of PATH (unset: /bin:/usr/bin), an empty one
  // standing for the current directory.
  static std::vector<std::string> git_on_path() {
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
};

// The keeper's failure before git runs goes to the parent as its errno.
[[noreturn]] void fail_start(int error) {
  static_cast<void>(::write(kStatusFd, &error, sizeof error));
  ::_exit(kKeeperFailed);
}

// execvp's rules: a directory without a usable git is passed over, EACCES reported only
// when no later one has git.
[[noreturn]] void exec_git(const LaunchPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  int error = ENOENT;
  for (const std::string& program : plan.programs) {
    ::execve(program.c_str(), plan.argv.data(), environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      fail_start(error);
    }
  }
  fail_start(denied ? EACCES : error);
}

// git starts with every disposition at its default: a caller that ignores SIGPIPE must not
// make git ignore it too.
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

// Descriptors from 3 on belong to other work of this process (other children's pipes, the
// locks' files); the keeper outlives none of them on purpose.
void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
    return;
  }
#endif
  rlimit limit{};
  constexpr rlim_t kFallback = 65536;
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kFallback
                         ? limit.rlim_cur
                         : kFallback;
  for (int fd = first; static_cast<rlim_t>(fd) < end; ++fd) {
    ::close(fd);
  }
}

bool arrange_streams(const LaunchPlan& plan) {
  const int input = plan.input >= 0 ? plan.input : ::open("/dev/null", O_RDONLY);
  return input >= 0 && ::dup2(input, STDIN_FILENO) == STDIN_FILENO &&
         ::dup2(plan.output, STDOUT_FILENO) == STDOUT_FILENO &&
         ::dup2(plan.error, STDERR_FILENO) == STDERR_FILENO &&
         ::dup2(plan.status, kStatusFd) == kStatusFd &&
         ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) == 0;
}

timespec monotonic_now() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return now;
}

// Nanoseconds from `from` to `to`, at most a second's worth.
long nanoseconds_between(const timespec& from, const timespec& to) {
  constexpr long kSecond = 1'000'000'000;
  const long long apart =
      (static_cast<long long>(to.tv_sec - from.tv_sec) * kSecond) + (to.tv_nsec - from.tv_nsec);
  if (apart <= 0) {
    return 0;
  }
  return static_cast<long>(apart < kSecond ? apart : kSecond - 1);
}

// Reaps what has ended; true once no child is left. On Linux the keeper adopts the
// processes that git started (PR_SET_CHILD_SUBREAPER), so these are all of git's: a git
// stash ends on SIGTERM before the git reset it started has removed its index.lock.
bool all_children_exited() {
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0)
      continue;
    return reaped < 0 && errno == ECHILD;
  }
}

// The wait for git to act on SIGTERM when its program is gone. Nobody waits for the keeper
// then, so it may be generous: a git killed before it removed its lock files leaves the
// working copy locked for every later git.
constexpr std::chrono::seconds kOrphanStopGrace{5};

#ifdef __linux__
// git removes its lock files when SIGTERM ends it, all but one: its first, from the open()
// that creates it until git has set up the handler that removes them, which it does only
// then. A git ended there leaves "index.lock" or a ref's lock behind, and every later git
// fails on it. So before SIGTERM the keeper stops each git of the group (a stopped process
// opens nothing more), notes the lock files (git's suffix ".lock") that they hold open, and
// once all have ended removes those still there unchanged: no other process can have taken
// a lock file that exists. Everything here is a plain system call on fixed buffers, as a
// fork of a process with threads may make no other calls.
constexpr std::size_t kMaxGroupMembers = 256;
constexpr std::size_t kMaxHeldLocks = 32;
constexpr std::size_t kProcPathSize = 64;
constexpr std::size_t kProcReadSize = 4096;
// How often the keeper looks whether the gits it stopped are stopped, and for how long: as
// long as the grace below, since a git in the middle of a slow open() on a loaded disk stops
// only once it returns, with the file created.
constexpr long kStopCheckNanoseconds = 1'000'000;
constexpr int kStopChecks = 5'000;
// Passes over /proc: a git may start another between one pass and its stop.
constexpr int kMemberPasses = 8;

struct HeldLock {
  std::array<char, PATH_MAX> path;
  dev_t device;
  ino_t inode;
  timespec changed;
};

struct LockCensus {
  std::array<pid_t, kMaxGroupMembers> members;
  std::size_t member_count;
  std::array<HeldLock, kMaxHeldLocks> locks;
  std::size_t lock_count;
  std::array<char, kProcReadSize> buffer;
};

// Static: far too large for the stack of the thread that forked, and the keeper has one
// thread.
LockCensus& lock_census() {
  static LockCensus census;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
  return census;
}

// "/proc/<pid><tail>" into `out`.
void proc_path(std::array<char, kProcPathSize>& out, pid_t pid, const char* tail) {
  std::array<char, 16> digits{};
  std::size_t count = 0;
  for (auto rest = static_cast<unsigned long>(pid); count == 0 || rest != 0; rest /= 10)
    digits.at(count++) = static_cast<char>('0' + (rest % 10));
  std::size_t at = 0;
  for (const char c : std::string_view("/proc/"))
    out.at(at++) = c;
  while (count > 0)
    out.at(at++) = digits.at(--count);
  for (; *tail != '\0' && at + 1 < out.size();
       ++tail)  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    out.at(at++) = *tail;
  out.at(at) = '\0';
}

bool parse_pid(const char* name, pid_t& pid) {
  long value = 0;
  if (*name == '\0')
    return false;
  for (; *name != '\0'; ++name) {  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    if (*name < '0' || *name > '9' || value > 1'000'000'000L)
      return false;
    value = (value * 10) + (*name - '0');
  }
  pid = static_cast<pid_t>(value);
  return true;
}

// The state letter and the process group from /proc/<pid>/stat: "pid (name) S ppid pgrp".
bool process_state(pid_t pid, char& state, pid_t& group) {
  LockCensus& census = lock_census();
  std::array<char, kProcPathSize> path{};
  proc_path(path, pid, "/stat");
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const ssize_t got = ::read(fd, census.buffer.data(), census.buffer.size() - 1);
  ::close(fd);
  if (got <= 0)
    return false;
  const std::string_view text(census.buffer.data(), static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 3 >= text.size())
    return false;
  state = text[close + 2];
  std::string_view rest = text.substr(close + 3);
  std::array<long, 2> fields{};
  for (long& field : fields) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative)
      rest.remove_prefix(1);
    for (; !rest.empty() && rest.front() >= '0' && rest.front() <= '9'; rest.remove_prefix(1))
      field = (field * 10) + (rest.front() - '0');
    if (negative)
      field = -field;
  }
  group = static_cast<pid_t>(fields[1]);
  return true;
}

// The entries of an open directory, one name at a time.
template <typename Visit>
void for_each_entry(int directory, Visit visit) {
  struct Entry {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];  // NOLINT(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)
  };
  alignas(8) std::array<char, kProcReadSize> entries{};
  for (;;) {
    const long got = ::syscall(SYS_getdents64, directory, entries.data(), entries.size());
    if (got <= 0)
      return;
    for (long at = 0; at < got;) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-bounds-pointer-arithmetic)
      const auto* entry = reinterpret_cast<const Entry*>(entries.data() + at);
      visit(static_cast<const char*>(entry->name));
      at += entry->length;
    }
  }
}

// Stops every other member of the keeper's group, pass after pass until a pass finds no new
// one.
void stop_members() {
  LockCensus& census = lock_census();
  const pid_t self = ::getpid();
  for (int pass = 0; pass < kMemberPasses; ++pass) {
    const std::size_t before = census.member_count;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
      return;
    for_each_entry(proc, [&](const char* name) {
      pid_t pid = 0;
      char state = 0;
      pid_t group = 0;
      if (!parse_pid(name, pid) || pid == self || !process_state(pid, state, group) ||
          group != self)
        return;
      for (std::size_t i = 0; i < census.member_count; ++i) {
        if (census.members.at(i) == pid)
          return;
      }
      if (census.member_count < census.members.size() && ::kill(pid, SIGSTOP) == 0)
        census.members.at(census.member_count++) = pid;
    });
    ::close(proc);
    if (census.member_count == before)
      return;
  }
}

// Waits, bounded, until every member stopped is stopped or gone: until then one may be in
// the middle of creating a file.
void wait_until_stopped() {
  LockCensus& census = lock_census();
  for (int check = 0; check < kStopChecks; ++check) {
    bool all = true;
    for (std::size_t i = 0; i < census.member_count && all; ++i) {
      char state = 0;
      pid_t group = 0;
      all = !process_state(census.members.at(i), state, group) || state == 'T' || state == 't' ||
            state == 'Z' || state == 'X';
    }
    if (all)
      return;
    const timespec pause{0, kStopCheckNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

void note_held_locks(pid_t pid) {
  LockCensus& census = lock_census();
  std::array<char, kProcPathSize> fd_dir{};
  proc_path(fd_dir, pid, "/fd");
  const int directory = ::open(fd_dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return;
  constexpr std::string_view kLockSuffix = ".lock";
  for_each_entry(directory, [&](const char* name) {
    if (census.lock_count >= census.locks.size() || *name == '.')
      return;
    HeldLock& lock = census.locks.at(census.lock_count);
    const ssize_t length = ::readlinkat(directory, name, lock.path.data(), lock.path.size() - 1);
    if (length <= 0)
      return;
    const std::string_view target(lock.path.data(), static_cast<std::size_t>(length));
    if (target.front() != '/' || !target.ends_with(kLockSuffix))
      return;
    lock.path.at(static_cast<std::size_t>(length)) = '\0';
    struct stat status {};
    if (::lstat(lock.path.data(), &status) != 0 || !S_ISREG(status.st_mode))
      return;
    lock.device = status.st_dev;
    lock.inode = status.st_ino;
    lock.changed = status.st_ctim;
    ++census.lock_count;
  });
  ::close(directory);
}

void note_locks_of_the_group() {
  stop_members();
  wait_until_stopped();
  LockCensus& census = lock_census();
  for (std::size_t i = 0; i < census.member_count; ++i)
    note_held_locks(census.members.at(i));
}

void remove_left_locks() {
  LockCensus& census = lock_census();
  for (std::size_t i = 0; i < census.lock_count; ++i) {
    const HeldLock& lock = census.locks.at(i);
    struct stat status {};
    if (::lstat(lock.path.data(), &status) == 0 && status.st_dev == lock.device &&
        status.st_ino == lock.inode && status.st_ctim.tv_sec == lock.changed.tv_sec &&
        status.st_ctim.tv_nsec == lock.changed.tv_nsec)
      ::unlink(lock.path.data());
  }
}
#else
void note_locks_of_the_group() {}
void remove_left_locks() {}
#endif

// SIGTERM to the whole group, so that each git removes its lock files; SIGKILL to whatever
// is left once every git has ended or the grace has passed. The keeper is in the group too.
[[noreturn]] void stop_group() {
  note_locks_of_the_group();
  ::kill(0, SIGTERM);
  ::kill(0, SIGCONT);  // a member stopped by job control acts on SIGTERM only once it runs
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  timespec deadline = monotonic_now();
  deadline.tv_sec += kOrphanStopGrace.count();
  for (long left = 1; !all_children_exited() && left > 0;) {
    left = nanoseconds_between(monotonic_now(), deadline);
    const timespec wait{0, left};
    ::sigtimedwait(&child, nullptr, &wait);
  }
  // Only once every git has ended is a lock file still there one that nothing will remove.
  if (all_children_exited())
    remove_left_locks();
  ::kill(0, SIGKILL);
  ::_exit(kKeeperFailed);
}

// The keeper's group becomes orphaned once its parent process is gone, and the kernel then
// sends SIGHUP and SIGCONT to every member if one of them is stopped: it would end a git
// that the lock census has stopped but not yet looked at. So on its parent's death the
// keeper first waits until it has been handed to another parent: the signal comes when the
// thread that forked ends, the orphaning when the last thread of the process has. The
// kernel does both under the task list lock, which waitid takes too, so once that returns
// the group is orphaned already and stays so, with no SIGHUP sent, as nothing was stopped.
void await_new_parent(pid_t parent) {
  for (int check = 0; check < kNewParentChecks && ::getppid() == parent; ++check) {
    const timespec pause{0, kNewParentCheckNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
  siginfo_t ignored{};
  ::waitid(P_ALL, 0, &ignored, WEXITED | WNOHANG | WNOWAIT);
}

// A git that the person interrupted on the terminal it had ends the keeper by the same
// signal, so that the parent can tell an interruption from a failure. No core file: the
// keeper's would be a copy of the program's memory.
[[noreturn]] void end_by_signal_of(int status) {
  const int signal = WTERMSIG(status);
  if (signal == SIGINT || signal == SIGQUIT) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::kill(::getpid(), signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
  ::_exit(kKeeperFailed);
}

// git's exit status as the keeper's own, or the group stopped when the parent ends or
// asks for it.
[[noreturn]] void keep(pid_t git, pid_t parent) {
  sigset_t waited;
  ::sigemptyset(&waited);
  ::sigaddset(&waited, SIGCHLD);
  ::sigaddset(&waited, SIGTERM);
  ::sigaddset(&waited, kParentEndedSignal);
  for (;;) {
    const timespec check{0, kParentCheckNanoseconds};
    const int signal = ::sigtimedwait(&waited, nullptr, &check);
    int status = 0;
    if (::waitpid(git, &status, WNOHANG) == git) {
      if (WIFSIGNALED(status)) {
        end_by_signal_of(status);
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kKeeperFailed);
    }
    if (signal == kParentEndedSignal || ::getppid() != parent) {
      await_new_parent(parent);
      stop_group();
    }
    if (signal == SIGTERM) {
      stop_group();
    }
  }
}

[[noreturn]] void run_keeper(const LaunchPlan& plan) {
  ::setpgid(0, 0);
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, kParentEndedSignal);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  if (::getppid() != plan.parent) {
    ::_exit(kKeeperFailed);  // the parent died before the request took effect
  }
  reset_signal_dispositions();
  if (!arrange_streams(plan)) {
    ::_exit(kKeeperFailed);
  }
  close_from(kStatusFd + 1);
  // vfork rather than posix_spawn, which is not async-signal-safe, or fork, which would copy
  // the page tables once more; the keeper has a single thread and waits for the exec.
  // NOLINTNEXTLINE(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c,clang-analyzer-security.insecureAPI.vfork)
  const pid_t git = ::vfork();
  if (git == 0) {
    exec_git(plan);  // NOLINT(clang-analyzer-unix.Vfork): only execve and _exit run there
  }
  if (git < 0) {
    fail_start(errno);
  }
  // git has its own copies; the parent sees the ends of the streams and the status pipe
  // when git closes them.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, kStatusFd}) {
    ::close(fd);
  }
  keep(git, plan.parent);
}

// Every signal stays blocked in the keeper, which takes them with sigtimedwait, and until
// git's exec; this thread gets its mask back at once.
pid_t fork_keeper(const LaunchPlan& plan) {
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_keeper(plan);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

// Whether git runs: the status pipe closed without a byte.
bool git_started(const UniqueFd& status) {
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(status.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return got == 0;
}

}  // namespace

struct ChildProcess::Impl {
  enum class State { running, exited, reaped_elsewhere };

  pid_t pid = -1;
  State state = State::running;
  UniqueFd input;
  UniqueFd out;
  UniqueFd err;
  // Made readable by force_stop: a process that left the group (setsid in a hook, say) can
  // still hold the output pipes, and collecting must not wait for it.
  Pipe abandon;
  // Held from git's start until collect has seen it exit; destroyed after the reaping below.
  std::optional<TerminalLoan> terminal;
  int end_signal = 0;        // the signal that ended the child, if one did
  bool interrupted = false;  // SIGINT or SIGQUIT ended it while it had the terminal

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Reaping here, after the watcher was joined, is what keeps its signals from ever reaching
  // a recycled process id.
  ~Impl() {
    if (pid <= 0 || state == State::reaped_elsewhere) {
      return;
    }
    if (state == State::running) {
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  std::optional<IoError> pump(std::string_view input_left, OutputBuffer& out_bytes,
                              OutputBuffer& err_bytes);
  nfds_t poll_set(std::array<pollfd, 4>& fds) const;
  std::optional<IoError> drain_ready(const std::array<pollfd, 4>& fds, OutputBuffer& out_bytes,
                                     OutputBuffer& err_bytes);
  std::expected<bool, IoError> wait_for_exit();
  void take_terminal_back();
};

// What poll waits on: both outputs, the abandon pipe and, while input is left, the input.
// A closed descriptor (-1) is skipped by poll.
nfds_t ChildProcess::Impl::poll_set(std::array<pollfd, 4>& fds) const {
  fds = {pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0},
         pollfd{abandon.read.get(), POLLIN, 0}, pollfd{input.get(), POLLOUT, 0}};
  return input.is_open() ? 4 : 3;
}

// Reads from each output that poll found ready.
std::optional<IoError> ChildProcess::Impl::drain_ready(const std::array<pollfd, 4>& fds,
                                                       OutputBuffer& out_bytes,
                                                       OutputBuffer& err_bytes) {
  constexpr int kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  if (out.is_open() && (fds[0].revents & kReady) != 0) {
    if (auto error = drain(out, out_bytes)) {
      return error;
    }
  }
  if (err.is_open() && (fds[1].revents & kReady) != 0) {
    return drain(err, err_bytes);
  }
  return std::nullopt;
}

// Moves input and both outputs until both outputs have ended.
std::optional<IoError> ChildProcess::Impl::pump(std::string_view input_left,
                                                OutputBuffer& out_bytes, OutputBuffer& err_bytes) {
  if (input_left.empty()) {
    input.reset();
  }
  while (out.is_open() || err.is_open()) {
    std::array<pollfd, 4> fds{};
    const nfds_t count = poll_set(fds);
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return IoError::last_os_error();
    }
    if (fds[2].revents != 0) {
      break;  // the output is discarded anyway: the call has timed out
    }
    if (auto error = drain_ready(fds, out_bytes, err_bytes)) {
      return error;
    }
    if (count == 4 && fds[3].revents != 0) {
      feed(input, input_left);
    }
  }
  input.reset();
  out.reset();
  err.reset();
  return std::nullopt;
}

// Waits for the exit without reaping, so that the process id stays reserved until the
// destructor; gives whether the child exited with code 0.
std::expected<bool, IoError> ChildProcess::Impl::wait_for_exit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == ECHILD) {
      state = State::reaped_elsewhere;  // SIGCHLD ignored by the process, for instance
    }
    return std::unexpected(IoError::from_os_code(error));
  }
  state = State::exited;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    end_signal = info.si_status;
  }
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

void ChildProcess::Impl::take_terminal_back() {
  interrupted = terminal.has_value() && (end_signal == SIGINT || end_signal == SIGQUIT);
  terminal.reset();
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& args,
                                                bool piped_input, GitTerminal terminal) {
  std::expected<Pipe, int> in = piped_input ? make_pipe() : Pipe{};
  std::expected<Pipe, int> out = make_pipe();
  std::expected<Pipe, int> err = make_pipe();
  std::expected<Pipe, int> abandon = make_pipe();
  std::expected<Pipe, int> status = make_pipe();
  if (!in || !out || !err || !abandon || !status || (piped_input && !set_nonblocking(in->write))) {
    return std::nullopt;
  }
  LaunchPlan plan(args);
  plan.input = piped_input ? in->read.get() : -1;
  plan.output = out->write.get();
  plan.error = err->write.get();
  plan.status = status->write.get();

  auto impl = std::make_unique<Impl>();
  impl->pid = fork_keeper(plan);
  if (impl->pid < 0) {
    return std::nullopt;
  }
  // Also from this side: the group must exist before the first signal to it, whichever
  // process runs first.
  ::setpgid(impl->pid, impl->pid);
  status->write.reset();
  if (!git_started(status->read)) {
    return std::nullopt;  // the destructor reaps the keeper
  }
  impl->input = std::move(in->write);
  impl->out = std::move(out->read);
  impl->err = std::move(err->read);
  impl->abandon = std::move(*abandon);
  if (terminal == GitTerminal::foreground) {
    impl->terminal = TerminalLoan::lend_to(impl->pid);
  }
  return ChildProcess(std::move(impl));
}

std::expected<ChildOutput, IoError> ChildProcess::collect(std::string_view input) {
  std::optional<SigpipeShield> shield;
  if (impl_->input.is_open()) {
    shield.emplace();
  }
  OutputBuffer out_bytes;
  OutputBuffer err_bytes;
  if (auto error = impl_->pump(input, out_bytes, err_bytes)) {
    return std::unexpected(std::move(*error));
  }
  shield.reset();
  const std::expected<bool, IoError> success = impl_->wait_for_exit();
  impl_->take_terminal_back();
  if (!success) {
    return std::unexpected(success.error());
  }
  return ChildOutput{*success, std::move(out_bytes), std::move(err_bytes)};
}

// To the keeper alone, which passes SIGTERM (and SIGCONT, for a member stopped by job
// control) on to the group once it has noted the lock files that its gits hold open: sent
// to the group from here, SIGTERM would reach git first and end it with a lock file that it
// had just created and nobody would remove.
void ChildProcess::request_stop() const noexcept {
  ::kill(impl_->pid, SIGTERM);
}

void ChildProcess::pass_on_interrupt() const noexcept {
  if (impl_->interrupted) {
    ::kill(::getpid(), impl_->end_signal);
  }
}

void ChildProcess::force_stop() const noexcept {
  ::kill(-impl_->pid, SIGKILL);
  // The pipe is empty and its read end open until the destructor: this neither blocks
  // nor raises SIGPIPE.
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(impl_->abandon.write.get(), &byte, 1);
}

void prefer_large_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the buffer qualify.
  constexpr std::size_t kLargePage = std::size_t{2} * 1024 * 1024;
  void* begin = data;
  std::size_t space = size;
  if (std::align(kLargePage, kLargePage, begin, space) != nullptr) {
    ::madvise(begin, space - (space % kLargePage), MADV_HUGEPAGE);
  }
#endif
}

}  // namespace ozk::detail
