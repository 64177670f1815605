#pragma once

// POSIX descriptors owned by objects, the close-on-exec pipes that children's standard
// streams go through, and the file actions of posix_spawn.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <utility>

namespace ozk::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor that happens to be 0, 1 or 2 (a parent started with a closed standard stream)
// would be dup2-ed onto itself in the child and keep its close-on-exec flag. The errno of a
// failure.
inline std::expected<void, int> lift_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return {};
  }
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) {
    return std::unexpected(errno);
  }
  fd.reset(lifted);
  return {};
}

// Close-on-exec from the start, so that a child started by another thread never inherits
// either end. The errno of a failure.
inline std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (auto lifted = lift_above_standard_streams(*end); !lifted) {
      return std::unexpected(lifted.error());
    }
  }
  return pipe;
}

// Each action gives the error number of its failure (0 for none); get() is null once one has
// failed, so that a child is never started with half its streams arranged.
class FileActions {
 public:
  FileActions() : error_(::posix_spawn_file_actions_init(&actions_)), initialised_(error_ == 0) {}
  ~FileActions() {
    if (initialised_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  FileActions(FileActions&&) = delete;
  FileActions& operator=(FileActions&&) = delete;

  int dup_to(int fd, int target) {
    return record(error_ == 0 ? ::posix_spawn_file_actions_adddup2(&actions_, fd, target) : 0);
  }
  // Opened by the child itself, so no descriptor of it ever exists in this process.
  int null_device_to(int target, int flags) {
    return record(error_ == 0
                      ? ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0)
                      : 0);
  }
  int change_directory_to(const char* dir) {
    return record(error_ == 0 ? ::posix_spawn_file_actions_addchdir_np(&actions_, dir) : 0);
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const {
    return error_ == 0 ? &actions_ : nullptr;
  }

 private:
  int record(int error) {
    if (error_ == 0) {
      error_ = error;
    }
    return error_;
  }

  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
  bool initialised_ = false;
};

}  // namespace ozk::detail
