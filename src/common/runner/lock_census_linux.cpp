// The census from /proc. A group's processes are found from its leader down, through each
// thread's list of children (/proc/<pid>/task/<tid>/children), so that the cost grows with
// the group and not with the machine; only a group whose leader is gone, or a kernel without
// those lists, is looked for among every process in /proc.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/runner/lock_census.hpp"

namespace ozk::detail {
namespace {

constexpr std::size_t kPathSize = 96;
constexpr std::size_t kReadSize = 4096;
// Passes over the group: a member may have started another between one pass and its stop.
constexpr int kMemberPasses = 8;
// The first looks at whether the members stopped follow each other closely: a running
// process stops within microseconds, and a time limit's return waits for it.
constexpr long kLongestStopPause = 1'000'000;
constexpr int kQuickLooks = 16;

using Path = std::array<char, kPathSize>;

// Appends `text` to `out` at `at`; false when it does not fit.
bool append(Path& out, std::size_t& at, std::string_view text) {
  for (const char c : text) {
    if (at + 1 >= out.size())
      return false;
    out.at(at++) = c;
  }
  out.at(at) = '\0';
  return true;
}

bool append_number(Path& out, std::size_t& at, long number) {
  std::array<char, 24> digits{};
  std::size_t count = 0;
  for (auto rest = static_cast<unsigned long>(number); count == 0 || rest != 0; rest /= 10)
    digits.at(count++) = static_cast<char>('0' + (rest % 10));
  while (count > 0) {
    const char digit = digits.at(--count);
    if (!append(out, at, std::string_view(&digit, 1)))
      return false;
  }
  return true;
}

// "/proc/<pid><tail>".
Path proc_path(pid_t pid, std::string_view tail) {
  Path path{};
  std::size_t at = 0;
  static_cast<void>(append(path, at, "/proc/") && append_number(path, at, pid) &&
                    append(path, at, tail));
  return path;
}

// Reads a small file whole into `buffer`; the bytes read, 0 on failure.
std::size_t read_small(const char* path, std::array<char, kReadSize>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Skips blanks, then reads a decimal number (with its sign) off the front of `rest`.
long take_number(std::string_view& rest) {
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative)
    rest.remove_prefix(1);
  long value = 0;
  for (; !rest.empty() && rest.front() >= '0' && rest.front() <= '9'; rest.remove_prefix(1))
    value = (value * 10) + (rest.front() - '0');
  return negative ? -value : value;
}

struct ProcessState {
  char state = 0;  // 0: gone
  pid_t group = 0;
};

// From /proc/<pid>/stat: "pid (name) S ppid pgrp ...".
ProcessState process_state(pid_t pid) {
  std::array<char, kReadSize> buffer{};
  const std::size_t got = read_small(proc_path(pid, "/stat").data(), buffer);
  const std::string_view text(buffer.data(), got);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 3 >= text.size())
    return {};
  std::string_view rest = text.substr(close + 3);
  take_number(rest);  // the parent
  return {text[close + 2], static_cast<pid_t>(take_number(rest))};
}

bool has_ended(char state) {
  return state == 0 || state == 'Z' || state == 'X';
}

bool is_stopped(char state) {
  return state == 'T' || state == 't' || has_ended(state);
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
  alignas(8) std::array<char, kReadSize> entries{};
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

// Each child of each thread of `pid`; false when the kernel keeps no such lists.
template <typename Visit>
bool for_each_child(pid_t pid, Visit visit) {
  const int tasks = ::open(proc_path(pid, "/task").data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0)
    return true;  // gone: no children
  bool listed = true;
  for_each_entry(tasks, [&](const char* name) {
    pid_t thread = 0;
    if (!listed || !parse_pid(name, thread))
      return;
    Path path{};
    std::size_t at = 0;
    if (!(append(path, at, "/proc/") && append_number(path, at, pid) &&
          append(path, at, "/task/") && append(path, at, name) && append(path, at, "/children")))
      return;
    std::array<char, kReadSize> buffer{};
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      listed = errno != ENOENT || ::access(proc_path(pid, "/task").data(), F_OK) != 0;
      return;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
    ::close(fd);
    std::string_view rest(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!rest.empty() && rest.find_first_not_of(" \n") != std::string_view::npos) {
      const long child = take_number(rest);
      if (child <= 0)
        break;
      visit(static_cast<pid_t>(child));
    }
  });
  ::close(tasks);
  return listed;
}

// Each process of the machine that is in `group` and has not ended.
template <typename Visit>
void for_each_process_in(pid_t group, Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return;
  for_each_entry(proc, [&](const char* name) {
    pid_t pid = 0;
    if (!parse_pid(name, pid))
      return;
    const ProcessState found = process_state(pid);
    if (found.group == group && !has_ended(found.state))
      visit(pid);
  });
  ::close(proc);
}

void pause_for(long nanoseconds) {
  const timespec pause{0, nanoseconds};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

void LockCensus::add_members_of(pid_t group) noexcept {
  const auto add = [&](pid_t pid) {
    for (std::size_t i = 0; i < member_count_; ++i) {
      if (members_.at(i) == pid)
        return;
    }
    if (member_count_ < members_.size())
      members_.at(member_count_++) = pid;
  };
  const std::size_t first = member_count_;
  const ProcessState leader = process_state(group);
  bool walked = !has_ended(leader.state) && leader.group == group;
  if (walked) {
    add(group);
    // Breadth first: the list grows behind the index.
    for (std::size_t i = first; i < member_count_ && walked; ++i) {
      walked = for_each_child(members_.at(i), [&](pid_t child) {
        if (process_state(child).group == group)
          add(child);
      });
    }
  }
  if (!walked)
    for_each_process_in(group, add);
}

long LockCensus::wait_until_stopped(std::size_t from, long most) const noexcept {
  long waited = 0;
  long pause = 10'000;
  for (int look = 0;; ++look) {
    bool all = true;
    for (std::size_t i = from; i < member_count_ && all; ++i)
      all = is_stopped(process_state(members_.at(i)).state);
    if (all || waited >= most)
      return waited;
    if (look < kQuickLooks) {
      ::sched_yield();
      continue;
    }
    pause_for(pause);
    waited += pause;
    pause = std::min(pause * 2, kLongestStopPause);
  }
}

void LockCensus::note_held_locks(pid_t pid) noexcept {
  const int directory = ::open(proc_path(pid, "/fd").data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return;
  constexpr std::string_view kLockSuffix = ".lock";
  for_each_entry(directory, [&](const char* name) {
    if (lock_count_ >= locks_.size() || *name == '.')
      return;
    HeldLock& lock = locks_.at(lock_count_);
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
    ++lock_count_;
  });
  ::close(directory);
}

void LockCensus::take(pid_t group, long stop_wait_nanoseconds) noexcept {
  if (::kill(-group, SIGSTOP) != 0)
    return;
  const std::size_t first = member_count_;
  long left = stop_wait_nanoseconds;
  for (int pass = 0; pass < kMemberPasses; ++pass) {
    const std::size_t before = member_count_;
    add_members_of(group);
    left -= wait_until_stopped(before, left);
    if (member_count_ == before)
      break;
  }
  for (std::size_t i = first; i < member_count_; ++i)
    note_held_locks(members_.at(i));
}

void LockCensus::remove_left_locks() const noexcept {
  for (std::size_t i = 0; i < lock_count_; ++i) {
    const HeldLock& lock = locks_.at(i);
    struct stat status {};
    if (::lstat(lock.path.data(), &status) == 0 && status.st_dev == lock.device &&
        status.st_ino == lock.inode && status.st_ctim.tv_sec == lock.changed.tv_sec &&
        status.st_ctim.tv_nsec == lock.changed.tv_nsec)
      ::unlink(lock.path.data());
  }
}

// kill() first: an empty group, the usual answer, costs one call. A zombie leader (its
// parent gone and the adopter slow to reap) keeps the group alive for kill(), so then the
// group's processes are looked at one by one.
bool group_has_members(pid_t group) noexcept {
  if (::kill(-group, 0) != 0)
    return errno == EPERM;
  const ProcessState leader = process_state(group);
  if (!has_ended(leader.state) && leader.group == group)
    return true;
  bool found = false;
  for_each_process_in(group, [&](pid_t /*pid*/) { found = true; });
  return found;
}

}  // namespace ozk::detail
