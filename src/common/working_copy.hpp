#pragma once

// A working copy found once and handed on: where its tree and its git directory are, the
// lock that its runs take turns by, and the file of its own record. A program finds it once
// per run, from the directory it was given, as git finds a repository once per command, and
// passes it to the pull, the sync, the recovery and the record functions, so that none of
// them reads the ".git" and its git directory again.

#include <filesystem>
#include <memory>
#include <optional>

#include "common/pull_report.hpp"

namespace ozk {

namespace detail {
struct GitLocation;
}  // namespace detail

class WorkingCopy {
 public:
  // The working copy that `dir`, or a directory above it, belongs to, found as git finds it;
  // nullopt when there is none (a bare repository, a ".git" file that git refuses).
  static std::optional<WorkingCopy> find(const std::filesystem::path& dir);

  // The directory it was found from, as given: git runs there for a pull, and the program's
  // messages name it.
  [[nodiscard]] const std::filesystem::path& dir() const;
  // The top of the working tree.
  [[nodiscard]] const std::filesystem::path& top() const;
  // Its own git directory (a linked worktree's own): the lock, the record and the program's
  // other files lie there.
  [[nodiscard]] const std::filesystem::path& git_dir() const;
  // What its git directory tells now: the branch checked out, a rebase in progress. Read
  // afresh at each call, since a run changes it.
  [[nodiscard]] WorkingCopyState state() const;

  [[nodiscard]] const detail::GitLocation& location() const { return *location_; }

 private:
  WorkingCopy(std::filesystem::path dir, std::shared_ptr<const detail::GitLocation> location);

  std::filesystem::path dir_;
  std::shared_ptr<const detail::GitLocation> location_;
};

}  // namespace ozk
