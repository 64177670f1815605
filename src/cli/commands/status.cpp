// ozk-sync status: the sync record for people, or as stored, and the working copy's own.

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::cli {

namespace {

namespace fs = std::filesystem;

// Loading gives the default record for one that cannot be used, which status would show as
// if it were stored.
void warn_of_unusable_record() {
  if (const std::optional<std::string> problem = sync_record_problem()) {
    print_error(status_of_default_line(settings_path(), *problem));
  }
}

// "3\t1\n" from git rev-list --left-right --count.
std::optional<AheadBehind> parse_left_right(std::string_view counts) {
  AheadBehind result;
  const char* end = counts.data() + counts.size();
  auto [after_left, left_error] = std::from_chars(counts.data(), end, result.ahead);
  if (left_error != std::errc() || after_left == end || *after_left != '\t') {
    return std::nullopt;
  }
  auto [after_right, right_error] = std::from_chars(after_left + 1, end, result.behind);
  if (right_error != std::errc()) {
    return std::nullopt;
  }
  return result;
}

// The refs alone decide, so this asks nothing of the remote; nothing when origin/<branch>
// is missing.
std::optional<AheadBehind> ahead_behind(const fs::path& dir, const std::string& branch) {
  constexpr std::chrono::seconds kLimit{30};
  const GitResult counted = run_git({"-C", path_to_text(dir), "rev-list", "--left-right", "--count",
                                     "HEAD...refs/remotes/origin/" + branch, "--"},
                                    std::nullopt, kLimit);
  return counted ? parse_left_right(*counted) : std::nullopt;
}

fs::path shown_path(const fs::path& dir) {
  std::error_code error;
  fs::path path = fs::absolute(dir, error).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

class Status final : public Command {
 public:
  explicit Status(CLI::App& parser) {
    parser.add_flag("--json", json_,
                    "The records as stored: the sync record as \"sync\", the working copy's "
                    "beside it as \"working_copy\"");
    add_working_copy_option(parser, repo_);
  }

  [[nodiscard]] int run() const override {
    const SyncSettings settings = load_sync_settings();
    const std::optional<WorkingCopyStatus> working_copy = working_copy_status();
    if (json_) {
      print_result(status_json(settings, working_copy));
    } else if (working_copy) {
      warn_of_unusable_record();
      std::cout << status_text(settings, system_clock(), *working_copy);
    } else {
      warn_of_unusable_record();
      std::cout << status_text(settings, system_clock());
    }
    return to_int(ExitStatus::Success);
  }

 private:
  // The working copy that -C names, else the one that the current directory lies in.
  [[nodiscard]] std::optional<WorkingCopyStatus> working_copy_status() const {
    const fs::path dir = repo_.path();
    WorkingCopyStatus status;
    status.path = shown_path(dir);
    status.state = inspect_working_copy(dir);
    if (!status.state.is_working_copy) {
      return repo_.given ? std::optional(std::move(status)) : std::nullopt;
    }
    status.record = load_working_copy_record(dir);
    status.branch =
        status.record && status.record->branch ? status.record->branch : status.state.branch;
    if (status.branch) {
      status.ahead_behind = ahead_behind(dir, *status.branch);
    }
    return status;
  }

  bool json_ = false;
  WorkingCopyOption repo_;
};

}  // namespace

std::unique_ptr<Command> add_status(CLI::App& parser) {
  return std::make_unique<Status>(parser);
}

}  // namespace ozk::cli
