// ozk-sync: keeps a git working copy up to date with a branch of "origin", shows the sync
// record, clears a rebase left in progress, and resets the record's failures; the commands
// are in commands/. Results go to standard output, errors to standard error. The output has
// no colour, so there is nothing for NO_COLOR to turn off.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/command.hpp"
#include "cli/console.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/prompts.hpp"
#include "cli/signals.hpp"
#include "cli/texts.hpp"
#include "common/error.hpp"

namespace {

using ozk::cli::ExitStatus;
using ozk::cli::print_error;
using ozk::cli::to_int;

int run_command(const ozk::cli::NamedCommand& named) {
  try {
    return named.command->run(ozk::cli::open_run_context(named));
  } catch (const ozk::HomeDirectoryError& error) {
    print_error(ozk::cli::home_directory_error_text(error));
    return to_int(ExitStatus::Fatal);
  } catch (const ozk::FatalError& error) {
    print_error(error.what());
    return to_int(ExitStatus::Fatal);
  } catch (const std::exception& error) {
    print_error(std::string("unexpected error: ") + error.what());
    return to_int(ExitStatus::Unexpected);
  }
}

int run_program(int argc, char** argv) {
  ozk::cli::use_utf8_console();
  const std::expected<ozk::cli::NamedCommand, int> named = ozk::cli::parse_command_line(argc, argv);
  if (!named) {
    return named.error();
  }
  return run_command(*named);
}

int run_checked(int argc, char** argv) {
  // Setting up the command line can throw too (CLI11 reports a bad option table that way).
  try {
    return run_program(argc, argv);
  } catch (const std::exception& error) {
    print_error(std::string("unexpected error: ") + error.what());
  } catch (...) {
    print_error("unexpected error");
  }
  return to_int(ExitStatus::Unexpected);
}

}  // namespace

int main(int argc, char** argv) {
  // Both before any other thread starts: the environment is changed, the signals blocked.
  // On a terminal the fetch and the push get it for their prompts (run_limits).
  ozk::cli::prepare_git_prompts(ozk::cli::on_terminal());
  ozk::cli::stop_git_on_termination();
  const int status = run_checked(argc, argv);
  if (const std::optional<ozk::cli::Termination> ended = ozk::cli::termination()) {
    print_error(ended->message);
    return ended->exit_status;
  }
  return status;
}
