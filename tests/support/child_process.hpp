#pragma once

// Starting a program as a child process for tests: an argument vector (never a shell
// command line), standard input empty or inherited, both outputs captured in full or sent
// to the null device. Platform halves: child_process_posix.cpp, child_process_windows.cpp.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ozk::test {

struct ChildOptions {
  // false: the null device (the child reads end-of-file at once).
  bool inherit_stdin = false;
  // false: standard output and standard error go to the null device.
  bool capture_output = true;
  // Variables set (a value) or removed (nullopt) in the child's environment only; the rest
  // of the environment is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The child's current directory; nullopt: the parent's.
  std::optional<std::filesystem::path> working_directory;
};

struct ChildResult {
  // Absent when the child did not exit normally (ended by a signal).
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

// Runs `program` (a bare name is looked up on the search path, a path is used as it is)
// with `args` and waits for it to exit, reading both outputs concurrently. Texts are UTF-8.
// Returns the operating system's error when the child cannot be started. A failure while
// collecting the child throws std::system_error, after the child has been reaped.
std::expected<ChildResult, IoError> run_child(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const ChildOptions& options = {});

// Where the search path finds `program`, or nullopt. On Windows the places that
// CreateProcessW searches, with ".exe" added to a name without extension.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace ozk::test
