// POSIX: open(O_EXCL) + write + fsync, then rename(2) and fsync of the directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/detail/file.hpp"

namespace ozk::detail {
namespace {

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, IoError> write_and_flush(int fd, std::string_view content) {
  if (auto written = write_all(fd, content); !written) {
    return written;
  }
  if (::fsync(fd) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// A replaced file keeps its permission bits, as it would if it were rewritten in place.
void copy_permissions(const std::filesystem::path& from_file, const std::filesystem::path& to) {
  struct stat existing {};
  if (::stat(from_file.c_str(), &existing) == 0) {
    ::chmod(to.c_str(), existing.st_mode & 07777);
  }
}

// Without this the rename may be lost in a crash even though the data was flushed. Some file
// systems refuse to sync a directory; the replacement has happened all the same.
void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, IoError> write_new_file(const std::filesystem::path& file,
                                            std::string_view content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  auto result = write_and_flush(fd, content);
  // close can report a write error deferred by the file system (NFS).
  if (::close(fd) != 0 && result) {
    result = std::unexpected(IoError::last_os_error());
  }
  if (!result) {
    ::unlink(file.c_str());
  }
  return result;
}

std::expected<void, IoError> move_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  copy_permissions(to, from);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  sync_directory(to.parent_path());
  return {};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

// Signal 0 only checks: ESRCH means no such process, EPERM one of another user. Ids of 0
// and above the largest pid_t would address process groups, not one process.
bool process_is_running(std::uint32_t id) {
  if (id == 0 || id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return true;
  }
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

}  // namespace ozk::detail
