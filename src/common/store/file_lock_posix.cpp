// POSIX: flock(LOCK_EX | LOCK_NB), tried again with a growing pause until the bound. flock
// has no timed wait, and a blocking flock cut short by a signal would need a handler that
// the library has no business installing. The pauses also let a wait give up soon after
// terminate_running_git, like the git runs that it ends.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "common/runner/termination.hpp"
#include "common/store/file_lock.hpp"

namespace ozk::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstPause = 1ms;
constexpr std::chrono::nanoseconds kLongestPause = 50ms;

// 0 when locked, else the errno of the attempt (EWOULDBLOCK: held by another handle).
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

std::expected<void, LockError> lock_within(int fd, std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::chrono::nanoseconds pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    const int error = try_lock(fd);
    if (error == 0)
      return {};
    if (error != EWOULDBLOCK)
      return std::unexpected(IoError::from_os_code(error));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || termination_requested())
      return std::unexpected(LockTimedOut{});
    std::this_thread::sleep_for(std::min(pause, deadline - now));
  }
}

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// The directory's read and write bits for its group and others, its group, when it is
// shared; else the owner alone.
struct LockFileAccess {
  mode_t mode = kOwnerOnly;
  std::optional<gid_t> group;
};

LockFileAccess access_for(const std::filesystem::path& file, LockSharing sharing) {
  struct stat dir {};
  const std::filesystem::path parent = file.parent_path().empty() ? "." : file.parent_path();
  if (sharing == LockSharing::Owner || ::stat(parent.c_str(), &dir) != 0)
    return {};
  const mode_t shared = dir.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
  if ((shared & (S_IWGRP | S_IWOTH)) == 0)
    return {};
  return {kOwnerOnly | shared, (shared & S_IWGRP) != 0 ? std::optional(dir.st_gid) : std::nullopt};
}

// Set on the descriptor, as git's adjust_shared_perm does, since the umask narrows the mode
// given to open; a group that the process may not give the file stays its own.
void share(int fd, const LockFileAccess& access) {
  if (access.group)
    static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), *access.group));
  if (access.mode != kOwnerOnly)
    static_cast<void>(::fchmod(fd, access.mode));
}

// Another process may create the file, or remove it, between the attempts.
constexpr int kOpenAttempts = 4;

std::expected<int, IoError> open_lock_file(const std::filesystem::path& file, LockSharing sharing) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::open(file.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
      return fd >= 0 ? std::expected<int, IoError>(fd) : std::unexpected(IoError::last_os_error());
    const LockFileAccess access = access_for(file, sharing);
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, access.mode);
    if (fd >= 0) {
      share(fd, access);
      return fd;
    }
    if (errno != EEXIST)
      return std::unexpected(IoError::last_os_error());
  }
  return std::unexpected(IoError::from_os_code(EEXIST));
}

}  // namespace

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& file,
                                                     std::chrono::nanoseconds bound,
                                                     LockSharing sharing) {
  auto fd = open_lock_file(file, sharing);
  if (!fd)
    return std::unexpected(fd.error());
  if (auto locked = lock_within(*fd, bound); !locked) {
    ::close(*fd);
    return std::unexpected(locked.error());
  }
  return FileLock(*fd);
}

void FileLock::release(Native handle) noexcept {
  // Closing the last descriptor of the open file description drops the lock; the explicit
  // unlock also covers a descriptor that a child inherited despite O_CLOEXEC.
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace ozk::detail
