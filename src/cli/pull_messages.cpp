#include "cli/pull_messages.hpp"

#include <algorithm>
#include <chrono>

#include "common/text.hpp"

namespace ozk::cli {
namespace {

constexpr std::size_t kShortId = 7;

std::string milliseconds_text(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

}  // namespace

std::string short_id(std::string_view id) {
  return std::string(id.substr(0, kShortId));
}

std::string git_command(const std::filesystem::path& repo, std::string_view rest) {
  return "git -C " + shell_word(path_to_text(repo)) + " " + std::string(rest);
}

// Failures found before git runs carry the library's own description.
std::string io_cause(const GitError& error) {
  if (const auto* io = error.get_if<Io>()) {
    return io->error.message;
  }
  return display_text(error);
}

std::string head_change(const std::optional<std::string>& before,
                        const std::optional<std::string>& after) {
  if (!after) {
    return "";
  }
  if (!before) {
    return ": now at " + short_id(*after);
  }
  if (before == after) {
    return ": already up to date";
  }
  return ": updated " + short_id(*before) + ".." + short_id(*after);
}

std::string saved_work_line(const std::filesystem::path& repo, std::string_view operation,
                            const StashEntry& entry) {
  const std::string& name = entry.name;
  return "a " + std::string(operation) + " was left in progress: its work was saved as " + name +
         " and the " + std::string(operation) +
         " aborted; to see the work: " + git_command(repo, "stash show -p " + name) +
         "; to restore it: " + git_command(repo, "stash apply " + name);
}

void add_recovery(const std::filesystem::path& repo, const RecoveryReport& recovery,
                  Messages& messages) {
  if (!recovery.found) {
    return;
  }
  if (recovery.preserve_failed) {
    messages.err.push_back(
        "a rebase is in progress and the work in it could not be saved, so it was not "
        "aborted; see " +
        git_command(repo, "status"));
    return;
  }
  if (recovery.aborted && !recovery.cleared) {
    messages.err.push_back(
        "the abort of the rebase in progress failed" +
        (recovery.abort_error ? ": " + display_text(*recovery.abort_error) : std::string()) +
        "; it is still in progress");
    return;
  }
  if (recovery.preserved) {
    messages.out.push_back(saved_work_line(repo, "rebase", *recovery.preserved));
  } else {
    messages.out.emplace_back("aborted a rebase left in progress (it held no work of its own)");
  }
}

std::string schedule_suffix(const std::optional<SyncSettings>& record, const Clock& clock,
                            std::string_view runs) {
  if (!record) {
    return "";
  }
  if (record->last_failure_reason == "remote-404") {
    return "; the remote repository was not found, sync state is now \"failing\" (scheduled " +
           std::string(runs) + " stay off until `ozk-sync reset`)";
  }
  if (record->next_retry_after_ts) {
    return "; next attempt after " + stored_time_text(*record->next_retry_after_ts, clock);
  }
  return "";
}

void add_record_error(const std::optional<IoError>& record_error, Messages& messages) {
  if (record_error) {
    messages.err.push_back("the sync record could not be saved: " + display_text(*record_error));
  }
}

std::vector<std::string> command_lines(const std::vector<GitCommandRecord>& commands) {
  std::vector<std::string> lines;
  for (const GitCommandRecord& command : commands) {
    std::string line = "git";
    for (const std::string& arg : command.args) {
      line += " " + shell_word(arg);
    }
    line += ": " + (command.error ? display_text(*command.error) : std::string("ok")) + " (" +
            milliseconds_text(command.duration) + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

std::string failure_line(std::string_view branch, const std::filesystem::path& repo,
                         const PullFailure& failure) {
  const std::string cause = display_text(failure.error);
  switch (failure.step) {
    case PullStep::Arguments:
      return "cannot pull " + std::string(branch) + ": " + io_cause(failure.error);
    case PullStep::Lock:
      return "another pull of " + path_to_text(repo) + " is still running; gave up waiting for it";
    case PullStep::Fetch:
      return "fetch failed: " + cause;
    case PullStep::Rebase:
      return "rebase failed: " + cause;
    default:
      return std::string(to_text(failure.step)) + " failed: " + cause;
  }
}

void add_conflict(const std::filesystem::path& repo, const PullReport& report, Messages& messages) {
  if (!report.rebase_in_progress) {
    return;
  }
  if (!report.conflicted_files.empty()) {
    std::string files;
    for (const std::string& file : report.conflicted_files) {
      files += (files.empty() ? "" : ", ") + file;
    }
    messages.err.push_back("the rebase stopped on a conflict in: " + files);
  }
  messages.err.push_back(
      path_to_text(repo) + " is in the middle of a rebase; either resolve the conflicts, " +
      git_command(repo, "add") + " the files and run " + git_command(repo, "rebase --continue") +
      ", or run ozk-sync recover -C " + shell_word(path_to_text(repo)) +
      "; the next pull aborts it too, after saving its work in the stash");
}

void add_stash(const std::filesystem::path& repo, const PullReport& report, Messages& messages) {
  if (!report.stashed) {
    return;
  }
  const std::string& name = report.stashed->name;
  std::string line = "local changes stashed as " + name +
                     "; to restore them: " + git_command(repo, "stash pop " + name);
  if (report.rebase_in_progress) {
    line += " (once the rebase is finished or aborted)";
  }
  (report.failure ? messages.err : messages.out).push_back(std::move(line));
}

}  // namespace

std::optional<std::string> checkout_warning(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& state) {
  if (!state.is_working_copy) {
    return std::nullopt;
  }
  const std::string where = path_to_text(repo);
  if (state.detached) {
    return "warning: " + where + " has a detached HEAD; the pull rebases it onto origin/" +
           std::string(branch) + " all the same";
  }
  if (state.branch && *state.branch != branch) {
    return "warning: " + where + " has branch " + *state.branch + " checked out, not " +
           std::string(branch) + "; the pull rebases it onto origin/" + std::string(branch) +
           " all the same";
  }
  return std::nullopt;
}

Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock) {
  Messages messages;
  add_recovery(repo, report.recovery, messages);
  if (report.failure) {
    messages.err.push_back(failure_line(branch, repo, *report.failure) +
                           (report.failure->step == PullStep::Rebase
                                ? schedule_suffix(report.record, clock, "pulls")
                                : std::string()));
  } else {
    messages.out.push_back("pulled origin/" + std::string(branch) +
                           head_change(report.head_before, report.head_after));
  }
  add_stash(repo, report, messages);
  add_conflict(repo, report, messages);
  add_record_error(report.record_error, messages);
  return messages;
}

std::vector<std::string> command_lines(const PullReport& report) {
  return command_lines(report.commands);
}

Messages recover_messages(const std::filesystem::path& repo, const WorkingCopyState& before,
                          const RecoveryReport& report) {
  Messages messages;
  const std::string where = path_to_text(repo);
  if (!before.is_working_copy) {
    messages.err.push_back(where + " is not a git working copy");
    return messages;
  }
  if (!report.found) {
    messages.out.push_back("no rebase in progress in " + where);
    return messages;
  }
  if (report.preserve_failed) {
    messages.err.push_back("the work of the rebase in progress in " + where +
                           " could not be saved, so the rebase was not aborted; see " +
                           git_command(repo, "status"));
    return messages;
  }
  if (!report.cleared) {
    messages.err.push_back(
        "the abort of the rebase in progress in " + where + " failed" +
        (report.abort_error ? ": " + display_text(*report.abort_error) : std::string()) +
        "; it is still in progress");
    return messages;
  }
  if (report.preserved) {
    const std::string& name = report.preserved->name;
    messages.out.push_back("aborted the rebase in progress in " + where +
                           "; its work was saved as " + name + ": to see it, " +
                           git_command(repo, "stash show -p " + name) + "; to restore it, " +
                           git_command(repo, "stash apply " + name));
  } else {
    messages.out.push_back("aborted the rebase in progress in " + where);
  }
  return messages;
}

}  // namespace ozk::cli
