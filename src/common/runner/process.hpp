#pragma once

// The runner's view of a child process. process_posix.cpp and process_windows.cpp implement
// it; nothing of the operating system shows here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/runner/output_buffer.hpp"

namespace ozk::detail {

// What a child left behind once both of its output streams ended and it exited.
struct ChildOutput {
  bool success = false;  // exited with code 0
  int exit_code = -1;    // the code it exited with; -1 when a signal ended it
  OutputBuffer out;
  OutputBuffer err;
};

// How long the child's processes get to end after request_stop before force_stop.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// One started `git` child. Its processes run in a group (POSIX) or job (Windows) of their
// own, so that stopping reaches everything the child started. The destructor ends a child
// that was not collected and releases it; on POSIX it reaps the child, which must therefore
// outlive every thread that may still signal it.
class ChildProcess {
 public:
  // Starts `git` from the search path with `args`; standard input is a pipe when
  // `piped_input`, else the null device. With GitTerminal::foreground the child gets the
  // program's terminal when the program has it (POSIX), until collect has seen it exit.
  // Empty when the child cannot be started.
  // `environment` holds "NAME=value" entries on top of the program's environment.
  static std::optional<ChildProcess> start(const std::vector<std::string>& args, bool piped_input,
                                           GitTerminal terminal,
                                           const std::vector<std::string>& environment = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Writes `input` (when the child was started with piped input) while reading standard
  // output and standard error to their ends, then waits for the exit. Write failures are
  // ignored (a child may close its input); they never raise SIGPIPE in this process.
  std::expected<ChildOutput, IoError> collect(std::string_view input);

  // Safe to call from another thread while collect runs; failures are ignored.
  // Asks every process of the child to end (POSIX: SIGTERM; Windows: ends them at once).
  void request_stop() const noexcept;
  // Ends whatever is left (POSIX: SIGKILL), and makes collect stop waiting for output pipes
  // that a process outside the group may still hold.
  void force_stop() const noexcept;

  // After collect: when the person interrupted the child on the terminal it had (POSIX:
  // SIGINT or SIGQUIT ended it), sends this process the same signal, which the terminal no
  // longer sent here. Nothing otherwise.
  void pass_on_interrupt() const noexcept;

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Keeps a locked file's lock held, should this process die, until the processes of its git
// runs have ended (POSIX: the watchdog keeps a copy of the descriptor `handle`). A token for
// stop_keeping_lock, 0 when nothing is kept. On Windows nothing needs keeping: a killed
// program's job objects end its gits as its handles close, the lock's among them.
std::uint64_t keep_lock_while_gits_run(std::intptr_t handle) noexcept;
// Once the lock was released through its own handle.
void stop_keeping_lock(std::uint64_t token) noexcept;

// The command line under which a Windows program's C runtime (CommandLineToArgvW) sees
// `program` followed by `args`, each unchanged. `program` is not quoted unless it holds a
// blank. Portable so that it can be tested everywhere.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace ozk::detail
