/*
 * Drives a command in a terminal by calling the tmux client once for each action, all aimed at one
 * private server. The command's end is learned from a file that a wrapping sh writes, not from
 * tmux.
 */
#include "tmux_session.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

// A socket name that no other session, of this process or another, uses.
std::string socket_name() {
  // The process id separates test programs, the counter separates sessions within one:
  // "ozk-4200-1", then "ozk-4200-2".
  static std::atomic<int> sessions{0};
  return "ozk-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
}

}  // namespace

// The file names in `dir` are fixed, so each session needs its own directory; a status file left
// there would be taken for this command's.
TmuxSession::TmuxSession(const std::filesystem::path& dir,
                         const std::vector<std::string>& environment,
                         const std::vector<std::string>& command)
    : socket_(socket_name()), config_(dir / "tmux.conf"), status_file_(dir / "exit-status") {
  // The pane stays after the command ends, so screen() can still read its last output.
  overwrite_file(config_, "set -g remain-on-exit on\n");
  std::vector<std::string> args{
      "-f", path_to_text(config_), "new-session", "-d", "-s", "run", "-x", "200", "-y", "50"};
  for (const std::string& entry : environment) {
    args.insert(args.end(), {"-e", entry});
  }
  // sh takes the first argument after the script as $0, here the status file, and the rest as
  // "$@", the command. The status is written under another name and then renamed, so exit_status
  // never finds a half-written file.
  args.insert(args.end(),
              {"sh", "-c", R"(trap : INT; "$@"; echo $? > "$0.part"; mv "$0.part" "$0")",
               path_to_text(status_file_)});
  args.insert(args.end(), command.begin(), command.end());
  tmux(args);
}

TmuxSession::~TmuxSession() {
  try {
    tmux({"kill-server"});
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): gone already
  }
}

void TmuxSession::send_keys(const std::string& keys) {
  tmux({"send-keys", "-t", "run", keys});
}

std::optional<int> TmuxSession::exit_status() const {
  if (!std::filesystem::exists(status_file_)) {
    return std::nullopt;
  }
  return std::stoi(read_text_normalized(status_file_));
}

std::string TmuxSession::screen() {
  return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "run"});
}

std::string TmuxSession::tmux(std::vector<std::string> args) {
  // "-L" belongs to tmux itself and must precede the subcommand.
  args.insert(args.begin(), {"-L", socket_});
  const auto result = run_child("tmux", args);
  if (!result || !result->success()) {
    throw FixtureFailure("tmux " + format_args(args) + " failed: " +
                         (result ? result->stderr_bytes : display_text(result.error())));
  }
  return result->stdout_bytes;
}

}  // namespace ozk::test
