#pragma once

// An exclusive lock on a lock file, held by one open handle: a second handle, in this
// process or another, waits for it. The operating system drops the lock when the handle is
// closed, also when the process dies, so a crash never leaves it held. Platform halves:
// file_lock_posix.cpp (flock, which belongs to the open file description rather than to the
// process, unlike fcntl record locks) and file_lock_windows.cpp (LockFileEx).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace ozk::detail {

// The lock was still held by someone else when the wait's bound passed.
struct LockTimedOut {
  friend bool operator==(const LockTimedOut&, const LockTimedOut&) = default;
};

using LockError = std::variant<LockTimedOut, IoError>;

// Who may open a lock file that FileLock::acquire creates.
enum class LockSharing {
  Owner,  // its owner only: 0600 on POSIX
  // Whoever may write the directory that holds it, as the directory's permission bits and
  // group say (a git directory that core.sharedRepository shares with a group), whatever
  // the umask. On Windows the new file takes the directory's access rules either way.
  LikeDirectory,
};

class FileLock {
 public:
  // Opens `file` (created, empty, when missing, with the access that `sharing` gives) and
  // takes the exclusive lock, waiting up to `bound` (zero or negative: one attempt), or
  // until terminate_running_git is called (LockTimedOut then, as for the bound). The
  // directory must exist. An existing lock file that the process may read but not write is
  // locked through a read-only handle: the lock needs no write access.
  static std::expected<FileLock, LockError> acquire(const std::filesystem::path& file,
                                                    std::chrono::nanoseconds bound,
                                                    LockSharing sharing = LockSharing::Owner);

  // Keeps the lock held, should this process die, until the gits that it started have ended
  // (runner/process.hpp): for a lock under which gits change what the lock protects.
  void hold_while_gits_run() noexcept;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  // A file descriptor on POSIX, a HANDLE on Windows.
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  explicit FileLock(Native handle) : handle_(handle) {}
  // Unlocks and closes the handle; platform half.
  static void release(Native handle) noexcept;
  void release_held() noexcept;

  Native handle_ = kNone;
  std::uint64_t kept_ = 0;  // hold_while_gits_run's token
};

// IoErrorKind::TimedOut with `what` for a timed-out wait, else the I/O error itself.
IoError to_io_error(const LockError& error, std::string_view what);

}  // namespace ozk::detail
