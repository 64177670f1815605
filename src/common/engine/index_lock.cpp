/*
 * Recognises an index.lock that made a git command fail, adds its path to that error, and removes
 * a lock old enough and held open by no process. The path that looks for a stale lock reports it
 * as found even when it stays on disk.
 */
#include "common/engine/index_lock.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <variant>

#include "common/engine/open_files.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::optional<std::filesystem::path> index_lock_in_the_way(const GitError& error,
                                                           const std::filesystem::path& git_dir) {
  if (!error.is<Nonzero>())
    return std::nullopt;
  std::filesystem::path lock = git_dir / "index.lock";
  std::error_code ec;
  if (!std::filesystem::exists(lock, ec))
    return std::nullopt;
  return lock;
}

GitError naming_index_lock(GitError error, const std::filesystem::path& lock) {
  if (auto* nonzero = std::get_if<Nonzero>(&error.value)) {
    std::string& text = nonzero->stderr_text;
    // The added sentence gets a line of its own: "fatal: x" without a line end is given one first,
    // while empty text gets no blank line.
    if (!text.empty() && !text.ends_with('\n'))
      text += '\n';
    text += path_to_text(lock) +
            " exists: another git may be running in this working copy, or one that was killed "
            "left it\n";
  }
  return error;
}

namespace {

bool is_older_than(const std::filesystem::path& file, std::chrono::seconds age) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  // A file whose time cannot be read, or lies in the future (a negative age), counts as young, so
  // its lock stays.
  return !ec && std::filesystem::file_time_type::clock::now() - written > age;
}

}  // namespace

std::optional<IndexLockFound> remove_stale_index_lock(const std::filesystem::path& git_dir) {
  IndexLockFound found{.path = git_dir / "index.lock"};
  std::error_code ec;
  if (!std::filesystem::exists(found.path, ec))
    return std::nullopt;
  found.removed = remove_stale_lock_file(found.path);
  return found;
}

bool remove_stale_lock_file(const std::filesystem::path& lock) {
  std::error_code ec;
  // The tests run left to right and removal comes last; a lock that vanished meanwhile makes
  // remove return false, so true means this call deleted it.
  return is_older_than(lock, kStaleIndexLockAge) && file_use(lock) == FileUse::Unused &&
         std::filesystem::remove(lock, ec) && !ec;
}

}  // namespace ozk::detail
