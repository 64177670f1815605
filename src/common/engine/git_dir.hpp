#pragma once

// Where a working copy keeps its repository, found the way git finds it, once per pull or
// recovery and handed on to the lock, the recovery, the report and the ref reads.
//
// From a directory, git looks at "<dir>/.git", then at "<dir>" as a bare repository, then
// does the same one directory further up, until the root of the file system:
// - a ".git" file must read "gitdir: <path>" (exactly that prefix; only line ends at the
//   very end are dropped, so a second line or a trailing blank belongs to the path) and
//   name a git directory, relative names against the directory holding the file; any other
//   ".git" file stops the search: git refuses it as "invalid gitfile format" and the like;
// - a ".git" directory counts only when it is a git directory (a valid HEAD, and "objects"
//   and "refs" in its common directory); otherwise the search goes on upwards;
// - a bare repository ends the search without a working copy.
// The start is taken as the file system names it (symbolic links resolved), as git does
// after "git -C". GIT_CEILING_DIRECTORIES (as UTF-8 text) keeps the search from going up into
// the directories it lists. Not supported: GIT_DIR, GIT_WORK_TREE and GIT_COMMON_DIR in the
// environment, core.worktree, the file-system boundary (GIT_DISCOVERY_ACROSS_FILESYSTEM),
// and the ownership check (safe.directory); the pull's own git commands still honour them.

#include <expected>
#include <filesystem>
#include <optional>

namespace ozk::detail {

// How the repository stores its refs: the files git has always written ("HEAD", loose ref
// files and "packed-refs"), or another format that only git itself reads here (reftable,
// named by extensions.refStorage in the repository's config).
enum class RefStorage { Files, Other };

struct GitLocation {
  std::filesystem::path top;         // the top of the working tree
  std::filesystem::path git_dir;     // its own git directory: HEAD, index, rebase state
  std::filesystem::path common_dir;  // shared by all worktrees: refs, objects, config
  RefStorage refs = RefStorage::Files;
};

// The working copy that `dir`, or a directory above it, belongs to; nullopt when there is
// none, including a ".git" file that git refuses and a bare repository.
std::optional<GitLocation> find_working_copy(const std::filesystem::path& dir);

// Why a ".git" file names no git directory, after git's read_gitfile_gently.
enum class GitfileError {
  Missing,          // nothing there
  NotAFile,         // a directory or another kind of file
  Unreadable,       // too large (over 1 MiB), or it cannot be read
  InvalidFormat,    // it does not start with "gitdir: "
  NoPath,           // "gitdir: " and nothing more
  NotAGitDirectory  // the path names no git directory
};

// The git directory that the ".git" file `dot_git` names, symbolic links resolved.
std::expected<std::filesystem::path, GitfileError> read_gitfile(
    const std::filesystem::path& dot_git);

// Whether `dir` is a git directory by git's test: HEAD is a symbolic ref into "refs/" or
// starts with an object id, and its common directory holds "objects" and "refs".
bool is_git_directory(const std::filesystem::path& dir);

}  // namespace ozk::detail
