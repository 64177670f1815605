#pragma once

// A program run in a real terminal for tests (POSIX, tmux on the search path): keys typed,
// the screen read, the exit status known.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ozk::test {

// A tmux server of its own (its own socket) with one detached session that runs the given
// command through sh, which writes the command's exit status to a file. tmux's own record
// of it (pane_dead_status) is not reliable: tmux 3.3 now and then leaves the command a
// zombie. sh runs the command in the terminal's foreground group, as a login shell would;
// its trap keeps it waiting for the command on Ctrl-C, and does not make the command
// ignore SIGINT. (A command killed by a signal gives 128 + its number here too, so a
// test tells that apart by what the command wrote.) The server is killed with the guard.
class TmuxSession {
 public:
  // `environment`: "NAME=value" entries that the command gets on top of the test's.
  // Throws FixtureFailure when tmux fails.
  TmuxSession(const std::filesystem::path& dir, const std::vector<std::string>& environment,
              const std::vector<std::string>& command);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // tmux's key names ("C-c", "Enter") or text.
  void send_keys(const std::string& keys);

  // The command's exit status once it exited; nullopt while it runs.
  [[nodiscard]] std::optional<int> exit_status() const;

  // The pane's text with its history (the first line can scroll into it), wrapped lines
  // joined.
  std::string screen();

 private:
  std::string tmux(std::vector<std::string> args);

  std::string socket_;
  std::filesystem::path config_;
  std::filesystem::path status_file_;
};

}  // namespace ozk::test
