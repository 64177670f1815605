#pragma once

// The library's only way of running git: run_git starts `git` from the search path with
// an argument vector (no shell), optional standard input and a time limit.

#include <chrono>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace ozk {

// The child could not be started (git not on the search path, no permission, ...).
struct SpawnFailed {
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};

// The time limit passed; the child was terminated.
struct Timeout {
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

// The child exited unsuccessfully. stderr_text is its complete standard error, decoded as
// UTF-8 (invalid sequences become U+FFFD), not trimmed.
struct Nonzero {
  std::string stderr_text;
  friend bool operator==(const Nonzero&, const Nonzero&) = default;
};

// Waiting for the child or reading its output or exit status failed.
struct Io {
  IoError error;
  friend bool operator==(const Io&, const Io&) = default;
};

// The failure of one git invocation.
struct GitError {
  using Variant = std::variant<SpawnFailed, Timeout, Nonzero, Io>;
  Variant value;

  GitError(SpawnFailed e) : value(e) {}         // NOLINT(google-explicit-constructor)
  GitError(Timeout e) : value(e) {}             // NOLINT(google-explicit-constructor)
  GitError(Nonzero e) : value(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  GitError(Io e) : value(std::move(e)) {}       // NOLINT(google-explicit-constructor)

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const GitError&, const GitError&) = default;
};

// SpawnFailed | Timeout | Nonzero { stderr: "..." } | Io(Os { code: .., kind: .., message: ".." })
std::string debug_string(const GitError& error);
std::ostream& operator<<(std::ostream& out, const GitError& error);

// The result of one invocation: trimmed standard output, or how it failed.
using GitResult = std::expected<std::string, GitError>;

// Runs git, found on the search path, with `args` (the program name is not part of them;
// no shell, each argument arrives as given). The child inherits the current directory and
// the environment. Standard input is the null device, or a pipe that receives `input` and is
// then closed. Both outputs are read in full, at the same time as the input is written.
//
// When `time_limit` (counted from the start; zero or negative: at once) passes first, the
// result is Timeout, even if the child then exits successfully. The child and every
// process it started are asked to end (POSIX: SIGTERM to its process group, which lets git
// remove its lock files) and killed 500 ms later if still there (SIGKILL); on Windows they
// are ended at once (their job object). The call returns soon after, also when a descendant
// still holds the output pipes.
//
// Returns only after the child has ended and the invocation's watcher thread has finished.
// Safe to call from any thread. Throws std::system_error if the watcher thread cannot be
// started (the child is then killed and reaped first). Once terminate_running_git was
// called, returns Timeout at once without starting git.
GitResult run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit);

// Whether a git may use the program's terminal for its prompts (ssh's host key and
// passphrase, a user name).
enum class GitTerminal {
  // git runs in a process group of its own, which the terminal's signals do not reach; a
  // read from the terminal stops it until its time limit.
  detached,
  // POSIX: when the program has a controlling terminal and its process group is the
  // foreground group, git's group becomes the foreground group for git's life and the
  // program's group gets it back when git ends; Ctrl-C and Ctrl-\ then reach git and not the
  // program, so a git that SIGINT or SIGQUIT ended while it had the terminal is reported as
  // Nonzero and the same signal is sent to the program, whose own handling sees it as before.
  // One git has the terminal at a time; another asking meanwhile, or a program without the
  // terminal in the foreground, runs as detached. On Windows the same as detached.
  foreground,
};

struct GitRunOptions {
  GitTerminal terminal = GitTerminal::detached;
  // "NAME=value" entries that git gets on top of the program's environment, each replacing
  // an inherited variable of the same name (GIT_INDEX_FILE for an index of its own, say).
  // The initializers let a designated initializer leave these out without a warning.
  std::vector<std::string> environment{};  // NOLINT(readability-redundant-member-init)
  // Exit codes besides 0 that count as success, with the output read as usual: git
  // merge-tree exits with 1 when the merge it wrote has conflicts.
  std::vector<int> accepted_exit_codes{};  // NOLINT(readability-redundant-member-init)
};

// run_git with `options`; everything else as the run_git above. A time limit,
// terminate_running_git and the program's death end git's group with the terminal or without.
GitResult run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit, const GitRunOptions& options);

// Ends every run_git in flight as if its time limit had passed now (the same SIGTERM, then
// SIGKILL after the grace period; on Windows its job is ended), so that each returns
// Timeout soon after; makes every later run_git, until the process ends, return Timeout
// without starting git; and makes every wait for a lock held by someone else, in progress
// or later (the working copy's lock: Timeout; the settings lock), give up soon after as if
// its bound had passed, since the holder may keep it for minutes. There is no way back: it is meant
// for a program that is about to end, on SIGINT or SIGTERM say, and that must not leave git
// running, since every child runs in a process group of its own that the terminal's signals do not
// reach.
//
// Returns without waiting for the runs to end. Safe to call from any thread and more than
// once, but not from an asynchronous signal handler (it takes locks): a POSIX program blocks
// the signals in every thread and waits for them with sigwait in a thread of its own; a
// Windows console control handler already runs on a thread of its own.
void terminate_running_git();

}  // namespace ozk
