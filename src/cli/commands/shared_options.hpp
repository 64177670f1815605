#pragma once

// The options that several commands take, each declared once: the working copy (-C), how
// much the command says (-q, -v), the branch, the schedule (--if-due) and the time limit
// (--timeout). A command adds those it takes, with its own words for what they do.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace ozk::cli {

// -C DIR, --repo DIR.
struct WorkingCopyOption {
  std::string dir = ".";
  bool given = false;  // whether the command line named one

  [[nodiscard]] std::filesystem::path path() const;
};

void add_working_copy_option(CLI::App& parser, WorkingCopyOption& repo);

// -q, --quiet and -v, --verbose.
struct Verbosity {
  bool quiet = false;
  bool verbose = false;
};

void add_quiet_flag(CLI::App& parser, Verbosity& verbosity, const std::string& description);
void add_verbose_flag(CLI::App& parser, Verbosity& verbosity, const std::string& description);

// Both flags given.
std::optional<std::string> verbosity_problem(const Verbosity& verbosity);

// The line that says whom a wait for the lock of `repo` waits for, once it lasts: for
// --verbose, or for a terminal unless --quiet; nobody is told otherwise (cron, the journal).
LockWaitNotice lock_wait_notice(const std::filesystem::path& repo, const Verbosity& verbosity);

// The name of the positional argument BRANCH, which the usage errors look for.
inline constexpr std::string_view branch_argument = "BRANCH";

void add_branch_argument(CLI::App& parser, std::string& branch, const std::string& description);

// A branch name that git would refuse.
std::optional<std::string> branch_problem(std::string_view branch);

void add_if_due_flag(CLI::App& parser, bool& if_due, const std::string& description);

// --timeout SECONDS sets `limits.step`; the description gets the default appended.
void add_timeout_option(CLI::App& parser, PullLimits& limits, const std::string& description);

}  // namespace ozk::cli
