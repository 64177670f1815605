#include "common/runner/watchdog_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/runner/lock_census.hpp"
#include "common/runner/process_lifetime.hpp"

namespace ozk::detail::watchdog {
namespace {

enum class Kind : std::uint32_t { watch, forget, keep_lock, release_lock };

struct Message {
  Kind kind;
  pid_t group;
  std::uint64_t token;
};

// --- the watchdog process ----------------------------------------------------------------
// A fork of a process that may have threads: only async-signal-safe calls, fixed tables.

// How long the watchdog outlives its program at most (README: "at most 5 s"): the gits'
// grace after SIGTERM, then SIGKILL to what is left and a last wait for it to go.
constexpr long kOutliveNanoseconds = 5'000'000'000;
constexpr long kKillReserveNanoseconds = 500'000'000;
// Of the grace, what the census may spend waiting for the gits to stop.
constexpr long kCensusNanoseconds = 2'000'000'000;
// How long to wait, after end of file, for the program's exit to complete (its children
// handed to another parent): an exec of the program also closes the socket and never ends.
constexpr long kExitWaitMilliseconds = 1'000;
constexpr long kMemberCheckNanoseconds = 2'000'000;
constexpr std::size_t kMaxGroups = 1024;
constexpr std::size_t kMaxLocks = 64;

struct Watched {
  pid_t group;
  int count;
};

struct Kept {
  std::uint64_t token;
  int fd;
};

struct Tables {
  std::array<Watched, kMaxGroups> groups{};
  std::size_t group_count = 0;
  std::array<Kept, kMaxLocks> locks{};
  std::size_t lock_count = 0;
  LockCensus census;
};

// Static: far too large for the stack of whatever thread forked it.
Tables& tables() {
  static Tables all;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
  return all;
}

void watch(pid_t group) {
  Tables& t = tables();
  for (std::size_t i = 0; i < t.group_count; ++i) {
    if (t.groups.at(i).group == group) {
      ++t.groups.at(i).count;
      return;
    }
  }
  if (t.group_count < t.groups.size())
    t.groups.at(t.group_count++) = {group, 1};
}

void forget(pid_t group) {
  Tables& t = tables();
  for (std::size_t i = 0; i < t.group_count; ++i) {
    if (t.groups.at(i).group == group && --t.groups.at(i).count <= 0) {
      t.groups.at(i) = t.groups.at(--t.group_count);
      return;
    }
  }
}

void keep(std::uint64_t token, int fd) {
  Tables& t = tables();
  if (t.lock_count < t.locks.size()) {
    t.locks.at(t.lock_count++) = {token, fd};
  } else {
    ::close(fd);
  }
}

void release(std::uint64_t token) {
  Tables& t = tables();
  for (std::size_t i = 0; i < t.lock_count; ++i) {
    if (t.locks.at(i).token == token) {
      ::close(t.locks.at(i).fd);
      t.locks.at(i) = t.locks.at(--t.lock_count);
      return;
    }
  }
}

// One message off the socket; false at its end (the program's every copy closed) or on an
// error, and, with `wait` false, when none is queued.
bool receive(int socket, bool wait) {
  Message message{};
  iovec data{&message, sizeof message};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t got = 0;
  while ((got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT))) < 0 &&
         errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof message))
    return false;
  int fd = -1;
  const cmsghdr* passed = CMSG_FIRSTHDR(&header);
  if (passed != nullptr && passed->cmsg_level == SOL_SOCKET && passed->cmsg_type == SCM_RIGHTS)
    std::memcpy(&fd, CMSG_DATA(passed), sizeof fd);
  switch (message.kind) {
    case Kind::watch:
      watch(message.group);
      break;
    case Kind::forget:
      forget(message.group);
      break;
    case Kind::keep_lock:
      if (fd >= 0)
        keep(message.token, fd);
      return true;
    case Kind::release_lock:
      release(message.token);
      break;
  }
  if (fd >= 0)
    ::close(fd);
  return true;
}

timespec monotonic_now() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return now;
}

long nanoseconds_since(const timespec& start) {
  const timespec now = monotonic_now();
  return ((now.tv_sec - start.tv_sec) * 1'000'000'000L) + (now.tv_nsec - start.tv_nsec);
}

bool any_group_has_members() {
  const Tables& t = tables();
  for (std::size_t i = 0; i < t.group_count; ++i) {
    if (group_has_members(t.groups.at(i).group))
      return true;
  }
  return false;
}

// Until no watched group has a process left or `until` has passed since `start`; whether
// they all ended.
bool wait_for_groups(const timespec& start, long until) {
  for (;;) {
    if (!any_group_has_members())
      return true;
    if (nanoseconds_since(start) >= until)
      return false;
    const timespec pause{0, kMemberCheckNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

void signal_groups(int signal) {
  const Tables& t = tables();
  for (std::size_t i = 0; i < t.group_count; ++i)
    ::kill(-t.groups.at(i).group, signal);
}

// The program is dead: its gits are stopped and counted, asked to end, and killed once the
// grace has passed. The kept locks are released only by the exit, once every git has ended
// or the bound has passed.
[[noreturn]] void end_groups(const timespec& start) {
  Tables& t = tables();
  for (std::size_t i = 0; i < t.group_count; ++i)
    t.census.take(t.groups.at(i).group,
                  std::max(0L, kCensusNanoseconds - nanoseconds_since(start)));
  signal_groups(SIGTERM);
  signal_groups(SIGCONT);  // a member stopped acts on SIGTERM only once it runs
  bool ended = wait_for_groups(start, kOutliveNanoseconds - kKillReserveNanoseconds);
  if (!ended) {
    signal_groups(SIGKILL);
    ended = wait_for_groups(start, kOutliveNanoseconds);
  }
  // Only once every git has ended is a lock file still there one that nothing will remove.
  if (ended)
    t.census.remove_left_locks();
  ::_exit(0);
}

// The stop after end of file waits for the program's exit to complete: until then the
// program's children are not yet handed to another parent, and the kernel may then send
// SIGHUP and SIGCONT to a group with a stopped member (an orphaned group), which would end
// or continue a git that the census has stopped but not yet looked at.
void await_exit(int exit_handle) {
  if (exit_handle < 0)
    return;
  pollfd exited{exit_handle, POLLIN, 0};
  while (::poll(&exited, 1, static_cast<int>(kExitWaitMilliseconds)) < 0 && errno == EINTR) {
  }
}

// Every descriptor but these two goes: the watchdog must hold no other lock and no pipe.
void keep_only(int first, int second) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0 && null != fd)
      ::dup2(null, fd);
  }
  const int low = std::min(first, second);
  const int high = std::max(first, second);
  for (int fd = 3; fd < 65536; ++fd) {
    if (fd == low || fd == high)
      continue;
    if (fd > high) {
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, fd, ~0U, 0) == 0)
        return;
#endif
    }
    ::close(fd);
  }
}

// Sleeps, taking the program's messages, until the program has died; when that was noticed:
// the bound on outliving it counts from then.
timespec await_death(int socket, int exit_handle) {
  for (;;) {
    std::array<pollfd, 2> ready{pollfd{socket, POLLIN, 0}, pollfd{exit_handle, POLLIN, 0}};
    const int count = ::poll(ready.data(), exit_handle >= 0 ? 2 : 1, -1);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 || ready[1].revents != 0)
      return monotonic_now();
    if ((ready[0].revents & POLLIN) != 0 && receive(socket, true))
      continue;
    const timespec noticed = monotonic_now();
    await_exit(exit_handle);
    return noticed;
  }
}

[[noreturn]] void run(int socket, int exit_handle) {
  ::setpgid(0, 0);  // out of the program's group: a signal to that group spares it
  keep_only(socket, exit_handle);
  release_inherited_memory();
  const timespec noticed = await_death(socket, exit_handle);
  // What the program sent before it died still counts.
  while (receive(socket, false)) {
  }
  end_groups(noticed);
}

// --- the program's side --------------------------------------------------------------------

struct Connection {
  std::mutex mutex;
  int fd = -1;
  pid_t owner = -1;
  std::uint64_t last_token = 0;
};

Connection& the_connection() {
  static auto* const connection = new Connection();  // NOLINT(cppcoreguidelines-owning-memory)
  return *connection;
}

// Forked twice, so that it is no child of the program: a program's wait for any child must
// never find it, nor see it as a zombie. Every signal is blocked for the forks, and stays so
// in the watchdog.
int start_watchdog() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0)
    return -1;
  const int exit_handle = open_exit_handle(::getpid());
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0)
      run(ends[1], exit_handle);
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(ends[1]);
  if (exit_handle >= 0)
    ::close(exit_handle);
  if (middle < 0) {
    ::close(ends[0]);
    return -1;
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ends[0];
}

bool send_message(int fd, Message message, int passed_fd) {
  iovec data{&message, sizeof message};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (passed_fd >= 0) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &passed_fd, sizeof passed_fd);
  }
  ssize_t sent = 0;
  while ((sent = ::sendmsg(fd, &header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(sizeof message);
}

// Without starting the watchdog: nothing to tell one that never ran.
int current_connection() {
  Connection& c = the_connection();
  const std::lock_guard lock(c.mutex);
  return c.owner == ::getpid() ? c.fd : -1;
}

}  // namespace

int connection() noexcept {
  Connection& c = the_connection();
  const std::lock_guard lock(c.mutex);
  const pid_t self = ::getpid();
  if (c.owner != self) {
    if (c.fd >= 0)
      ::close(c.fd);  // the connection of the process this one was forked from
    c.fd = start_watchdog();
    c.owner = self;
  }
  return c.fd;
}

bool watch_group(int connection, pid_t group) noexcept {
  return connection >= 0 && send_message(connection, {Kind::watch, group, 0}, -1);
}

void forget_group(pid_t group) noexcept {
  if (const int fd = current_connection(); fd >= 0)
    send_message(fd, {Kind::forget, group, 0}, -1);
}

std::uint64_t keep_lock(int fd) noexcept {
  const int socket = connection();
  if (socket < 0)
    return 0;
  std::uint64_t token = 0;
  {
    Connection& c = the_connection();
    const std::lock_guard lock(c.mutex);
    token = ++c.last_token;
  }
  return send_message(socket, {Kind::keep_lock, 0, token}, fd) ? token : 0;
}

void release_lock(std::uint64_t token) noexcept {
  if (token == 0)
    return;
  if (const int fd = current_connection(); fd >= 0)
    send_message(fd, {Kind::release_lock, 0, token}, -1);
}

}  // namespace ozk::detail::watchdog
