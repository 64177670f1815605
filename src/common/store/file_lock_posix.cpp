// POSIX: flock(LOCK_EX | LOCK_NB), tried again with a growing pause until the bound. flock
// has no timed wait, and a blocking flock cut short by a signal would need a handler that
// the library has no business installing.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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
    if (now >= deadline)
      return std::unexpected(LockTimedOut{});
    std::this_thread::sleep_for(std::min(pause, deadline - now));
  }
}

}  // namespace

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& file,
                                                     std::chrono::nanoseconds bound) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(IoError::last_os_error());
  if (auto locked = lock_within(fd, bound); !locked) {
    ::close(fd);
    return std::unexpected(locked.error());
  }
  return FileLock(fd);
}

void FileLock::release(Native handle) noexcept {
  // Closing the last descriptor of the open file description drops the lock; the explicit
  // unlock also covers a descriptor that a child inherited despite O_CLOEXEC.
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace ozk::detail
