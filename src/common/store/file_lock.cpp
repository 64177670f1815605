// The portable half of FileLock: ownership of the locked handle.

#include <string>
#include <utility>

#include "common/store/file_lock.hpp"

namespace ozk::detail {

// Moving leaves kNone in the source, so one FileLock at a time owns a handle and it is released
// once.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-move would release the handle and then keep it.
  if (this != &other) {
    if (handle_ != kNone)
      release(handle_);
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != kNone)
    release(handle_);
}

IoError to_io_error(const LockError& error, std::string_view what) {
  if (const auto* io = std::get_if<IoError>(&error))
    return *io;
  // Only LockTimedOut is left here; it carries no text, so `what` supplies it.
  return IoError::other(IoErrorKind::TimedOut, std::string(what));
}

}  // namespace ozk::detail
