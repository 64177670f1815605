#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <system_error>

#include "common/engine/open_files.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

bool is_process_dir(const fs::path& entry) {
  const std::string name = entry.filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether one of the descriptors listed in `fd_dir` is `target`. A process whose list cannot
// be read (one that ended meanwhile, or made itself undumpable, as no git does) holds none.
bool holds_open(const fs::path& fd_dir, const struct stat& target) {
  std::error_code ec;
  for (fs::directory_iterator fd(fd_dir, ec), end; !ec && fd != end; fd.increment(ec)) {
    struct stat opened {};
    if (::stat(fd->path().c_str(), &opened) == 0 && same_file(opened, target))
      return true;
  }
  return false;
}

}  // namespace

// /proc/<pid>/fd names every open file of a process; a system without it cannot tell.
FileUse file_use(const fs::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0)
    return FileUse::Unused;
  std::error_code ec;
  if (target.st_uid != ::getuid() || !fs::is_directory("/proc/self/fd", ec))
    return FileUse::Unknown;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end;
       process.increment(ec)) {
    struct stat owner {};
    if (!is_process_dir(process->path()) || ::stat(process->path().c_str(), &owner) != 0 ||
        owner.st_uid != target.st_uid)
      continue;
    if (holds_open(process->path() / "fd", target))
      return FileUse::Open;
  }
  return ec ? FileUse::Unknown : FileUse::Unused;
}

}  // namespace ozk::detail
