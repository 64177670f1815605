// ozk-sync status: the sync record for people, or as stored.

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

namespace {

// Loading gives the default record for one that cannot be used, which status would show as
// if it were stored.
void warn_of_unusable_record() {
  if (const std::optional<std::string> problem = sync_record_problem()) {
    print_error(status_of_default_line(settings_path(), *problem));
  }
}

class Status final : public Command {
 public:
  explicit Status(CLI::App& parser) {
    parser.add_flag("--json", json_, "The record as the settings file stores it");
    add_working_copy_option(parser, repo_);
  }

  [[nodiscard]] int run() const override {
    const SyncSettings settings = load_sync_settings();
    if (json_) {
      print_result(sync_record_json(settings));
    } else {
      warn_of_unusable_record();
      const std::optional<WorkingCopyState> working_copy =
          repo_.given ? std::optional(inspect_working_copy(repo_.path())) : std::nullopt;
      std::cout << status_text(settings, system_clock(), working_copy);
    }
    return to_int(ExitStatus::Success);
  }

 private:
  bool json_ = false;
  WorkingCopyOption repo_;
};

}  // namespace

std::unique_ptr<Command> add_status(CLI::App& parser) {
  return std::make_unique<Status>(parser);
}

}  // namespace ozk::cli
