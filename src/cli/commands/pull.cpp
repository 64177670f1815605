// ozk-sync pull: fetches a branch of origin and rebases the working copy onto it.

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/commands/branch_run.hpp"
#include "cli/commands/command.hpp"
#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

namespace {

class Pull final : public Command {
 public:
  explicit Pull(CLI::App& parser) {
    add_branch_run_options(
        parser, options_,
        {.branch = "The branch of origin to pull",
         .if_due =
             "Pull only when no retry is pending and sync is not failing (for cron and timers)",
         .timeout = "The time limit of each git command of the pull: the save of a stopped "
                    "rebase's work, the stash, the fetch and the rebase",
         .quiet = "Print only errors, and what the pull put aside in the stash",
         .verbose = "Also print, on standard error, each git command the pull ran with its "
                    "result and duration"});
    parser.footer(pull_help_footer());
  }

  [[nodiscard]] std::optional<std::string> usage_problem() const override {
    return branch_run_problem(options_);
  }

  [[nodiscard]] int run() const override {
    if (skip_scheduled_run(options_, "pull")) {
      return to_int(ExitStatus::Success);
    }
    const std::string& branch = options_.branch;
    const std::filesystem::path repo = options_.repo.path();
    if (const auto warning = checkout_warning(branch, repo, inspect_working_copy(repo))) {
      print_error(*warning);
    }
    const PullReport report =
        run_engine(options_, pull_start_line(branch, repo, options_.limits), pull_duration_line,
                   [&] { return pull_branch_with_report(branch, repo, options_.limits); });
    // With --quiet a pull that put something aside still says so.
    const bool notice = report.stashed || report.recovery.found;
    print(pull_messages(branch, repo, report, system_clock(), step_timeout(options_)),
          !options_.verbosity.quiet || notice);
    return to_int(exit_status_of(report.result()));
  }

 private:
  BranchRunOptions options_;
};

}  // namespace

std::unique_ptr<Command> add_pull(CLI::App& parser) {
  return std::make_unique<Pull>(parser);
}

}  // namespace ozk::cli
