// ozk-sync status: the sync record for people, or as stored, and the working copy's own.

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/git_query.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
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
  // For "3\t1\n" the left part is "3" and the right part "1\n", which gives ahead 3 and behind 1.
  AheadBehind result;
  const std::size_t tab = counts.find('\t');
  if (tab == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view left = counts.substr(0, tab);
  const std::string_view right = counts.substr(tab + 1);
  const auto parsed_left = std::from_chars(left.begin(), left.end(), result.ahead);
  const auto parsed_right = std::from_chars(right.begin(), right.end(), result.behind);
  // The left number must reach up to the tab. The right one may stop early, since git's newline
  // follows it.
  if (parsed_left.ec != std::errc() || parsed_left.ptr != left.end() ||
      parsed_right.ec != std::errc()) {
    return std::nullopt;
  }
  return result;
}

// The refs alone decide, so this asks nothing of the remote; nothing when origin/<branch>
// is missing.
std::optional<AheadBehind> ahead_behind(const fs::path& dir, const std::string& branch) {
  constexpr std::chrono::seconds kLimit{30};
  // Three dots select the commits that only one side has. HEAD stands on the left, so its own
  // commits come first in the output and count as ahead. The closing "--" keeps git from taking
  // the range for a file name.
  const GitResult counted = git_query(
      dir, {"rev-list", "--left-right", "--count", "HEAD...refs/remotes/origin/" + branch, "--"},
      kLimit);
  return counted ? parse_left_right(*counted) : std::nullopt;
}

// Makes the path absolute for display. "." in /srv/repo becomes "/srv/repo/." and then
// "/srv/repo/", which has no file name, so parent_path drops the last slash. The root directory is
// its own parent and stays "/".
fs::path shown_path(const fs::path& dir) {
  std::error_code error;
  const fs::path path = fs::absolute(dir, error).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

// Gathers the records first and then prints them in one of three forms: JSON, text with the
// working copy, or text without it. An unusable record or a git query that fails does not change
// the exit status.
class Status final : public Command {
 public:
  explicit Status(CLI::App& parser) {
    parser.add_flag("--json", json_,
                    "The records as stored: the sync record as \"sync\", the working copy's "
                    "beside it as \"working_copy\"");
    add_working_copy_option(parser, repo_);
  }

  [[nodiscard]] std::filesystem::path working_copy_dir() const override { return repo_.path(); }

  [[nodiscard]] int run(const RunContext& context) const override {
    const SyncSettings settings = load_sync_settings();
    const std::optional<WorkingCopyStatus> working_copy = working_copy_status(context);
    if (json_) {
      // The JSON form prints no warning about an unusable record; only the two text forms do.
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
  [[nodiscard]] std::optional<WorkingCopyStatus> working_copy_status(
      const RunContext& context) const {
    const fs::path dir = repo_.path();
    WorkingCopyStatus status;
    status.path = shown_path(dir);
    if (!context.working_copy) {
      // A directory named with -C is shown by its path even when no working copy was found there.
      // Without -C the section is left out, so that status works from any directory.
      return repo_.given ? std::optional(std::move(status)) : std::nullopt;
    }
    status.state = context.working_copy->state();
    status.record = load_working_copy_record(*context.working_copy);
    // The recorded branch goes before the one checked out, which may be missing, as on a detached
    // HEAD. The counts below still start from HEAD, whichever branch is chosen.
    status.branch =
        status.record && status.record->branch ? status.record->branch : status.state.branch;
    if (status.branch) {
      status.ahead_behind = ahead_behind(dir, *status.branch);
    }
    constexpr std::chrono::seconds kLimit{30};
    // A failed search leaves the field at its default, and the rest of the status is still shown.
    // This limit is separate from that of the count above, so the two together can take up to 60
    // seconds.
    if (auto files = files_with_conflict_markers(dir, kLimit)) {
      status.conflicted_files = *std::move(files);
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
