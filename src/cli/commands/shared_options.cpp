/*
 * Declares command-line options on a CLI11 parser and holds the checks and small decisions that go
 * with them. The add_ functions return before anything is parsed: CLI11 later writes through the
 * references they were given, so the variables behind these must outlive the parse. For an option
 * with a check, the check runs first and the callback sees only text that passed. The two _problem
 * functions that return an optional are for the time after parsing.
 */
#include "cli/commands/shared_options.hpp"

#include <CLI/CLI.hpp>
#include <system_error>

#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/quoting.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/text.hpp"

namespace ozk::cli {

std::filesystem::path WorkingCopyOption::path() const {
  return text_to_path(dir);
}

namespace {

// CLI11's own check would name the path raw.
std::string directory_problem(const std::string& dir) {
  const std::filesystem::path path = text_to_path(dir);
  std::error_code error;
  // The overload with an error code does not throw, and the tests below need only the returned
  // status. It follows symbolic links, so a link to a directory passes.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return "no such directory: " + quote_path(path);
  }
  if (!std::filesystem::is_directory(status)) {
    return "not a directory: " + quote_path(path);
  }
  // An empty text tells CLI11 that the value is accepted; any other is the error message.
  return {};
}

}  // namespace

void add_working_copy_option(CLI::App& parser, WorkingCopyOption& repo) {
  // No description: the type name says DIR already.
  const CLI::Validator existing_directory(directory_problem, "");
  parser
      .add_option_function<std::string>(
          "-C,--repo",
          [&repo](const std::string& dir) {
            repo.dir = dir;
            // Tells "-C ." from no -C at all, where dir is "." as well.
            repo.given = true;
          },
          "The working copy (default: the current directory)")
      ->type_name("DIR")
      ->check(existing_directory);
}

void add_quiet_flag(CLI::App& parser, Verbosity& verbosity, const std::string& description) {
  parser.add_flag("-q,--quiet", verbosity.quiet, description);
}

void add_verbose_flag(CLI::App& parser, Verbosity& verbosity, const std::string& description) {
  parser.add_flag("-v,--verbose", verbosity.verbose, description);
}

std::optional<std::string> verbosity_problem(const Verbosity& verbosity) {
  if (verbosity.quiet && verbosity.verbose) {
    return "--quiet and --verbose exclude each other";
  }
  return std::nullopt;
}

LockWaitNotice lock_wait_notice(const std::filesystem::path& repo, const Verbosity& verbosity) {
  LockWaitNotice notice;
  // A run from cron with --verbose gets the notice, one without flags does not, and --quiet
  // silences a terminal. The terminal is looked at only when neither flag is set.
  if (verbosity.verbose || (!verbosity.quiet && error_output_is_terminal())) {
    // The path is copied into the closure because the notice is called after this function has
    // returned, when the caller's path may be gone.
    notice.call = [repo](const std::optional<LockHolder>& holder) {
      print_error(lock_wait_line(repo, holder, system_clock()));
    };
  }
  return notice;
}

void add_branch_argument(CLI::App& parser, std::string& branch, const std::string& description) {
  // A name without dashes makes the argument positional.
  parser.add_option(std::string(branch_argument), branch, description)->type_name("")->required();
}

std::optional<std::string> branch_problem(std::string_view branch) {
  if (!valid_branch_argument(branch)) {
    return "not a valid branch name: " + quoted_word(branch);
  }
  return std::nullopt;
}

void add_if_due_flag(CLI::App& parser, bool& if_due, const std::string& description) {
  parser.add_flag("--if-due", if_due, description);
}

void add_timeout_option(CLI::App& parser, PullLimits& limits, const std::string& description) {
  const CLI::Validator time_limit(
      [](const std::string& text) {
        const auto limit = parse_time_limit(text);
        return limit ? std::string() : limit.error();
      },
      "");
  // The callback may dereference its result unchecked because time_limit has already parsed the
  // same text. The default shown comes from a fresh PullLimits, not from `limits`.
  parser
      .add_option_function<std::string>(
          "--timeout",
          [&limits](const std::string& text) { limits.step = *parse_time_limit(text); },
          description + " (default: " + seconds_text(PullLimits{}.step) + ")")
      ->type_name("SECONDS")
      ->check(time_limit);
}

}  // namespace ozk::cli
