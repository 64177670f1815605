// ozk-sync reset: clears the failure record and the retry time, or sets the state.

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/settings.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::cli {

namespace {

class Reset final : public Command {
 public:
  explicit Reset(CLI::App& parser) {
    const CLI::Validator sync_state(
        [](const std::string& text) {
          return sync_state_from_text(text) ? std::string() : sync_state_problem(text);
        },
        "");
    parser
        .add_option_function<std::string>(
            "--state", [this](const std::string& text) { state_ = sync_state_from_text(text); },
            "Set the sync state to STATE: " + sync_state_list() +
                R"( (default: "failing" becomes "enabled", other states stay))")
        ->type_name("STATE")
        ->check(sync_state);
    add_working_copy_option(parser, repo_);
  }

  [[nodiscard]] std::filesystem::path working_copy_dir() const override { return repo_.path(); }

  [[nodiscard]] int run(const RunContext& context) const override {
    SyncSettings before;
    std::optional<std::string> problem;
    const auto after = update_sync_settings([&](SyncSettings& settings) {
      before = settings;
      // Under the lock, so that it is about the record being replaced.
      problem = sync_record_problem();
      reset_sync_record(settings, state_);
    });
    if (!after) {
      print_error(update_failure_line(settings_path(), after.error()));
      return to_int(ExitStatus::SettingsFailure);
    }
    if (problem) {
      print_error(reset_from_default_line(settings_path(), *problem));
    }
    print_result(reset_line(before, *after));
    return to_int(reset_working_copy(context.working_copy));
  }

 private:
  // The failures of the working copy that -C names, or that the current directory lies in;
  // nothing to do outside one.
  [[nodiscard]] ExitStatus reset_working_copy(
      const std::optional<WorkingCopy>& working_copy) const {
    const std::filesystem::path repo = repo_.path();
    if (!working_copy) {
      return ExitStatus::Success;
    }
    const auto reset = update_working_copy_record(*working_copy, reset_working_copy_record);
    if (!reset) {
      print_error(working_copy_update_failure_line(repo, reset.error()));
      return ExitStatus::SettingsFailure;
    }
    print_result(working_copy_reset_line(repo));
    return ExitStatus::Success;
  }

  std::optional<SyncState> state_;
  WorkingCopyOption repo_;
};

}  // namespace

std::unique_ptr<Command> add_reset(CLI::App& parser) {
  return std::make_unique<Reset>(parser);
}

}  // namespace ozk::cli
