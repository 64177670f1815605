// The portable half of FileLock: ownership of the locked handle.

#include <string>
#include <utility>

#include "common/store/file_lock.hpp"

#include "common/runner/process.hpp"

namespace ozk::detail {

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), kept_(std::exchange(other.kept_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release_held();
    handle_ = std::exchange(other.handle_, kNone);
    kept_ = std::exchange(other.kept_, 0);
  }
  return *this;
}

FileLock::~FileLock() {
  release_held();
}

void FileLock::hold_while_gits_run() noexcept {
  if (handle_ != kNone && kept_ == 0)
    kept_ = keep_lock_while_gits_run(handle_);
}

// The watchdog's copy is let go only after the unlock: the lock is free at once either way.
void FileLock::release_held() noexcept {
  if (handle_ == kNone)
    return;
  release(handle_);
  stop_keeping_lock(std::exchange(kept_, 0));
  handle_ = kNone;
}

IoError to_io_error(const LockError& error, std::string_view what) {
  if (const auto* io = std::get_if<IoError>(&error))
    return *io;
  // Only LockTimedOut is left here; it carries no text, so `what` supplies it.
  return IoError::other(IoErrorKind::TimedOut, std::string(what));
}

}  // namespace ozk::detail
