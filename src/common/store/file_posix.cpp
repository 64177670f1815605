// POSIX: open(O_EXCL) with the final permission bits + write + fsync, then rename(2) and fsync
// of the directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "common/store/file.hpp"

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

// Who may see a file: its permission bits and, for one that exists, its owner and group.
struct Access {
  mode_t mode = S_IRUSR | S_IWUSR;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// A replacement takes over the access of the file that it replaces, as a rewrite in place
// would keep it; a new file may hold secrets (a remote's URL with its credentials), so only
// its owner may read it.
Access access_of(const std::filesystem::path& replaced) {
  struct stat existing {};
  if (::stat(replaced.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
    return {};
  }
  return {static_cast<mode_t>(existing.st_mode & 07777),
          std::pair{existing.st_uid, existing.st_gid}};
}

// The owner first, since changing it clears the set-user-ID and set-group-ID bits. Only a
// privileged process may give a file away and only a member may hand it to a group; a file
// that cannot take over both keeps the process's owner, and the group too if need be. A
// group that could not be taken over gets none of the old group's rights: they were given
// to other people. The mode last: the umask narrowed the one given to open.
void take_access(int fd, Access access) {
  if (access.owner) {
    const auto [uid, gid] = *access.owner;
    if (::fchown(fd, uid, gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
      access.mode &= ~static_cast<mode_t>(S_IRWXG);
    }
  }
  static_cast<void>(::fchmod(fd, access.mode));
}

std::expected<std::string, IoError> read_all(int fd) {
  std::string content;
  std::array<char, std::size_t{16} * 1024> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) {
      return content;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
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
                                            std::string_view content,
                                            const std::filesystem::path& replaced) {
  const Access access = access_of(replaced);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access.mode);
  if (fd < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  take_access(fd, access);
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
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  sync_directory(to.parent_path());
  return {};
}

// Opening tells what the permission bits alone do not (access control lists, a file made
// immutable, root's privilege). Nothing is truncated, and a FIFO that took the file's place
// meanwhile does not block.
std::expected<void, IoError> check_writable(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  ::close(fd);
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  auto content = read_all(fd);
  ::close(fd);
  return content;
}

// A level that exists in any form ends the walk upwards: mkdir then reports what is wrong
// with it (a plain file gives NotADirectory). mkdir narrows 0700 by the umask, as it does
// any mode.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (dir.empty() || std::filesystem::is_directory(dir, ignored)) {
    return {};
  }
  std::vector<std::filesystem::path> missing{dir};  // the deepest first
  for (std::filesystem::path level = dir.parent_path();
       !level.empty() && level != missing.back() && !std::filesystem::exists(level, ignored);
       level = level.parent_path()) {
    missing.push_back(level);
  }
  for (const std::filesystem::path& level : std::views::reverse(missing)) {
    if (::mkdir(level.c_str(), S_IRWXU) != 0) {
      const IoError error = IoError::last_os_error();
      // Another process may have created it meanwhile; a trailing separator names it twice.
      if (error.kind != IoErrorKind::AlreadyExists ||
          !std::filesystem::is_directory(level, ignored)) {
        return std::unexpected(error);
      }
    }
  }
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
