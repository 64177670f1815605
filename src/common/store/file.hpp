#pragma once

// Whole-file reading, and replacement that never leaves a torn file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ozk::detail {

// Platform primitives: file_posix.cpp or file_windows.cpp.

// Creates `file`, which must not exist yet (an existing one gives the kind AlreadyExists
// and is left alone), writes `content` and flushes it to the storage device. When a step
// after the creation fails, the file is removed again.
// On POSIX the file is created with the permission bits of `replaced` (0600 when there is
// no such file) and takes over its owner and group where the process may set them, all
// before the first byte is written: the new file shows its content to nobody whom the file
// that it replaces would not.
std::expected<void, IoError> write_new_file(const std::filesystem::path& file,
                                            std::string_view content,
                                            const std::filesystem::path& replaced);

// Renames `from` to `to` in the same directory, replacing a file at `to`, and makes the
// rename itself durable where the platform needs that.
std::expected<void, IoError> move_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// Succeeds when the process may write to the existing `file`, as a rewrite in place would
// need; otherwise the platform's error, "PermissionDenied" for a file that is read-only to
// the process (on Windows: one with the read-only attribute).
std::expected<void, IoError> check_writable(const std::filesystem::path& file);

// The file's whole content, or the platform's error when it cannot be opened or read.
std::expected<std::string, IoError> read_file(const std::filesystem::path& file);

// Creates `dir` and the missing directories above it. On POSIX each one it creates is
// accessible to the owner only (0700); directories that exist keep their permissions.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir);

std::uint32_t current_process_id();

// Whether a process with this id exists. When that cannot be told, the answer is true, so
// that nothing a live process may still use is taken away from it.
bool process_is_running(std::uint32_t id);

// Portable: file.cpp.

// Writes `content` to a new file next to `target` and moves it over `target`, so that
// `target` holds either its old content or the new one, never a part. On failure no
// temporary file is left and `target` is untouched. Temporary files of `target` that a
// process left behind when it was killed during a save are removed first.
std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& target,
                                                     std::string_view content);

// `file` with its symbolic links followed, a relative one from the directory of its link:
// the path that opening `file` reaches, whether something is there or not (a dangling link
// gives the path that it names). A file that is no link, or one that cannot be queried, is
// `file` itself; so is every file where the C++ runtime knows no links (mingw-w64).
// FilesystemLoop after as many links as the system follows.
std::expected<std::filesystem::path, IoError> follow_links(const std::filesystem::path& file);

// The file's whole content, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Renames `file` to "<name>.corrupt-<UTC time>" (with "-2", "-3", ... appended when that
// name is taken) in the same directory and returns the new path.
std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& file);

}  // namespace ozk::detail
