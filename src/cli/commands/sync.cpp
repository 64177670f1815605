// ozk-sync sync: commits the local changes, merges origin's commits in and pushes the result.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "cli/commands/branch_run.hpp"
#include "cli/commands/command.hpp"
#include "cli/commands/git_query.hpp"
#include "cli/output.hpp"
#include "cli/sync_messages.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/sync_branch.hpp"

namespace ozk::cli {

namespace {

// Runs one sync and reports it. The schedule decides first whether origin may be contacted, then
// the engine does the work, and its report supplies the messages and the exit status.
class Sync final : public Command {
 public:
  explicit Sync(CLI::App& parser) {
    add_branch_run_options(
        parser, options_,
        {.branch = "The branch to sync, which must be the one checked out",
         .if_due = "Exchange with origin only when no retry is pending and sync is not "
                   "failing (for cron and timers); local changes are committed either way",
         .timeout = "The time limit of each git command of the sync, such as the commit, "
                    "the fetch, the merge or the push",
         .quiet = "Print only errors, and what needs attention: files that both sides "
                  "changed, work saved from an operation left in progress",
         .verbose = "Also print, on standard error, each git command the sync ran with its "
                    "result and duration, and whom a wait for the working copy's lock waits "
                    "for (as on a terminal)"});
    add_message_option(parser);
    parser.footer(sync_help_footer());
  }

  [[nodiscard]] std::optional<std::string> usage_problem() const override {
    return branch_run_problem(options_);
  }

  [[nodiscard]] std::filesystem::path working_copy_dir() const override {
    return options_.repo.path();
  }

  [[nodiscard]] int run(const RunContext& context) const override {
    const std::optional<WorkingCopy>& working_copy = context.working_copy;
    // A scheduled sync that is not due still commits, so that the history goes on offline.
    const std::optional<std::string> held_off =
        scheduled_run_held_off(options_, working_copy, "sync");
    // With no working copy there is nothing to commit, so a run that is not due ends here, before
    // the engine starts.
    if (held_off && !working_copy) {
      tell_not_due(*held_off);
      return to_int(ExitStatus::Success);
    }
    const std::string& branch = options_.branch;
    const std::filesystem::path repo = options_.repo.path();
    // Taken before the engine runs, because the sync changes the state and the messages need the
    // earlier one.
    const WorkingCopyState before = working_copy ? working_copy->state() : WorkingCopyState{};
    SyncOptions sync_options;
    sync_options.limits = run_limits(options_);
    sync_options.message = message_;
    // When held off, the sync keeps to the local part: changes are committed, but nothing is
    // exchanged with origin.
    sync_options.exchange = !held_off;
    const SyncReport report = run_engine(
        options_, sync_start_line(branch, repo, options_.limits), sync_duration_line, [&] {
          // A working copy that is already open is used as it is; otherwise the path is passed on.
          // Both ways give a SyncReport, so that what follows need not tell them apart.
          return working_copy ? sync_branch(branch, *working_copy, sync_options)
                              : sync_branch(branch, repo, sync_options);
        });
    print(sync_messages(branch, repo, before, report, system_clock(), step_timeout(options_),
                        known_branches(report)),
          !options_.verbosity.quiet || sync_needs_attention(report));
    // Comes after the sync's own messages. The exit status below is still that of the report, so a
    // failure to commit is not hidden by the run being held off.
    if (held_off) {
      tell_not_due(*held_off);
    }
    return to_int(exit_status_of(report.result()));
  }

 private:
  // Read only for a refusal of the branch, so that a sync that works starts no extra git.
  [[nodiscard]] std::optional<BranchNames> known_branches(const SyncReport& report) const {
    // The step, not the error text, tells that the branch was refused.
    if (!report.failure || report.failure->step != PullStep::Arguments) {
      return std::nullopt;
    }
    const std::filesystem::path repo = options_.repo.path();
    // These are two git runs, each with the full step limit: at 60 seconds they can take 120. An
    // empty list means either that there are no such branches or that git could not tell them.
    return BranchNames{
        .local = branches_under(repo, "refs/heads/", options_.limits.step),
        .origin = branches_under(repo, "refs/remotes/origin/", options_.limits.step)};
  }

  void tell_not_due(const std::string& line) const {
    if (!options_.verbosity.quiet) {
      print_result(line);
    }
  }

  void add_message_option(CLI::App& parser) {
    // An empty text is refused while parsing, so that a set message_ is never empty and an unset
    // one means that -m was not given.
    const CLI::Validator not_empty(
        [](const std::string& text) {
          return text.empty() ? std::string("the commit message cannot be empty") : std::string();
        },
        "");
    parser
        .add_option_function<std::string>(
            "-m,--message", [this](const std::string& text) { message_ = text; },
            "The message of the commit of local changes (default: \"ozk sync: <host> <UTC "
            "time>\")")
        ->type_name("TEXT")
        ->check(not_empty);
  }

  // The parser's options write into this object while parsing, so it must not move or be destroyed
  // before that is done.
  BranchRunOptions options_;
  std::optional<std::string> message_;
};

}  // namespace

// The object is built in its final place on the heap. Returning the pointer moves only the
// pointer, so the address that the -m callback captured stays valid.
std::unique_ptr<Command> add_sync(CLI::App& parser) {
  return std::make_unique<Sync>(parser);
}

}  // namespace ozk::cli
