// ozk-sync recover: aborts a rebase left in progress, after saving its work.

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

namespace {

// Works on the working copy already opened in the context and turns the outcome into messages,
// which decide both the output and the exit status.
class Recover final : public Command {
 public:
  explicit Recover(CLI::App& parser) {
    add_working_copy_option(parser, repo_);
    add_quiet_flag(parser, verbosity_, "Print only errors");
  }

  [[nodiscard]] std::filesystem::path working_copy_dir() const override { return repo_.path(); }

  [[nodiscard]] int run(const RunContext& context) const override {
    const std::filesystem::path repo = repo_.path();
    const std::optional<WorkingCopy>& working_copy = context.working_copy;
    // Taken before the recovery, which can change it, so that the messages can tell what was
    // found.
    const WorkingCopyState state = working_copy ? working_copy->state() : WorkingCopyState{};
    // Outside a working copy nothing is run: the empty report and the default state still go to
    // recover_messages, so that one place words this case too.
    const RecoveryReport report =
        working_copy
            ? recover_stuck_rebase(*working_copy,
                                   PullLimits{.lock_notice = lock_wait_notice(repo, verbosity_)})
            : RecoveryReport{};
    const Messages messages = recover_messages(repo, state, report);
    print(messages, !verbosity_.quiet);
    // Any error message means failure, also under --quiet, since the flag changes only what is
    // printed.
    return to_int(messages.err.empty() ? ExitStatus::Success : ExitStatus::SyncFailure);
  }

 private:
  WorkingCopyOption repo_;
  Verbosity verbosity_;
};

}  // namespace

std::unique_ptr<Command> add_recover(CLI::App& parser) {
  return std::make_unique<Recover>(parser);
}

}  // namespace ozk::cli
