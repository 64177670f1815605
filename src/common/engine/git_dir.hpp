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
#include <string>
#include <vector>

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

// A ".git" file as read from the disk, before any reading of what it says: its bytes and the
// directory that holds it, against which relative names are taken. Each use judges it by its
// own rule: read_gitfile by git's, gitdir_file_has_rebase by the lenient one of
// gitfile_line_names.
struct GitfileText {
  std::string content;
  std::filesystem::path holder;
};

// The file at `dot_git` when git would read it at all: a regular file (symbolic links
// followed) of at most 1 MiB. Missing, NotAFile or Unreadable otherwise.
std::expected<GitfileText, GitfileError> read_gitfile_text(const std::filesystem::path& dot_git);

// The path that git takes from the file: "gitdir: " exactly, then everything up to the line
// ends at the very end (cut at a NUL); InvalidFormat or NoPath when git refuses it. Not
// checked to be a git directory.
std::expected<std::filesystem::path, GitfileError> strict_gitfile_name(const GitfileText& file);

// The lenient reading: every line (split at line feeds) that, White_Space trimmed, starts
// with "gitdir:", gives the rest, trimmed again and cut at a NUL, as a name; empty names are
// skipped. In the order of the lines; none when the file is not valid UTF-8.
std::vector<std::filesystem::path> gitfile_line_names(const GitfileText& file);

// The git directory that the ".git" file `dot_git` names as git reads it (read_gitfile_text,
// strict_gitfile_name, is_git_directory), symbolic links resolved.
std::expected<std::filesystem::path, GitfileError> read_gitfile(
    const std::filesystem::path& dot_git);

// Whether `dir` is a git directory by git's test: HEAD is a symbolic ref into "refs/" or
// starts with an object id, and its common directory holds "objects" and "refs".
bool is_git_directory(const std::filesystem::path& dir);

}  // namespace ozk::detail
