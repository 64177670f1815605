#include "cli/sync_messages.hpp"

#include <algorithm>

#include "cli/usage.hpp"
#include "common/text.hpp"

namespace ozk::cli {
namespace {

std::string origin_branch(std::string_view branch) {
  return "origin/" + quote_name(branch);
}

std::string files_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

void add_stopped_merge(const std::filesystem::path& repo, const SyncReport& report,
                       Messages& messages) {
  if (!report.merge_found) {
    return;
  }
  if (report.merge_preserved) {
    messages.out.push_back(saved_work_line(repo, "merge", *report.merge_preserved));
  } else {
    messages.out.emplace_back(
        "undid the merge that an interrupted sync left: the files git was writing are back as "
        "they were, and none of them held work of yours");
  }
}

// Work that an earlier sync saved and could not name, since it was killed first.
void add_unnamed_saves(const std::filesystem::path& repo, const SyncReport& report,
                       Messages& messages) {
  for (const StashEntry& entry : report.unnamed_saves) {
    messages.err.push_back("an earlier sync was stopped after it saved work as " + entry.name +
                           ", which no run named until now; to see it: " +
                           git_command(repo, "stash show -p " + entry.commit) +
                           "; to restore it: " + git_command(repo, "stash apply " + entry.commit));
  }
}

void add_commit(const SyncReport& report, Messages& messages) {
  if (report.committed) {
    messages.out.push_back("committed " + files_text(report.committed->files) + " as " +
                           short_id(report.committed->commit));
  }
}

void add_integrations(std::string_view branch, const SyncReport& report, Messages& messages) {
  for (const IntegrationReport& integration : report.integrations) {
    if (integration.kind == Integration::UpToDate) {
      continue;
    }
    const std::string how = integration.kind == Integration::Merged ? " by a merge" : "";
    // A branch without a commit yet has no "from".
    const std::optional<std::string> from =
        integration.from.empty() ? std::nullopt : std::optional(integration.from);
    messages.out.push_back("pulled " + origin_branch(branch) + head_change(from, integration.to) +
                           how);
  }
}

// Where the two versions of a file that both sides changed are, and how to go on.
std::string both_changed_line(const BothKept& file) {
  if (file.origin_copy.empty()) {
    return "both sides changed the same lines of " + quote_name(file.path) +
           ": the file holds both versions between the lines <<<<<<< ours and >>>>>>> origin, "
           "committed so; edit it to keep what you want, then sync again";
  }
  return "both sides changed " + quote_name(file.path) + ": this side's version is " +
         quote_name(file.path) + ", origin's is beside it as " + quote_name(file.origin_copy) +
         "; keep the one you want, delete the other, then sync again";
}

// In the order of the rounds, each file once.
void add_changed_on_both_sides(const SyncReport& report, std::vector<std::string>& lines) {
  std::vector<std::string> named;
  const auto add_once = [&](const std::string& path, std::string line) {
    if (std::ranges::find(named, path) == named.end()) {
      named.push_back(path);
      lines.push_back(std::move(line));
    }
  };
  for (const IntegrationReport& integration : report.integrations) {
    for (const BothKept& file : integration.both_changed) {
      add_once(file.path, both_changed_line(file));
    }
    for (const std::string& path : integration.kept_over_deletion) {
      add_once(path, path +
                         " was changed on one side and deleted on the other: the changed "
                         "version is kept");
    }
  }
}

// A file that git did not track here, which origin's file of the same name would have
// replaced.
void add_kept_local(const SyncReport& report, std::vector<std::string>& lines) {
  for (const IntegrationReport& integration : report.integrations) {
    for (const LocalKept& file : integration.kept_local) {
      if (file.saved_meanwhile) {
        lines.push_back(quote_name(file.path) +
                        " was saved while the sync merged it: that version is kept as " +
                        quote_name(file.local_copy) + " beside the merged note");
        continue;
      }
      lines.push_back("origin added " + quote_name(file.path) +
                      " where this machine had an uncommitted file of that name: yours is kept "
                      "as " +
                      quote_name(file.local_copy));
    }
  }
}

void add_push(std::string_view branch, const SyncReport& report, Messages& messages) {
  if (!report.pushed) {
    return;
  }
  const PushReport& push = *report.pushed;
  const std::optional<std::string> from =
      push.from.empty() ? std::nullopt : std::optional(push.from);
  messages.out.push_back("pushed to " + origin_branch(branch) + head_change(from, push.to));
}

bool changed_anything(const SyncReport& report) {
  return report.committed || report.pushed ||
         std::ranges::any_of(report.integrations, [](const IntegrationReport& integration) {
           return integration.kind != Integration::UpToDate;
         });
}

// The refusal of a working copy that has something else than `branch` checked out, in
// the words of what it has.
std::optional<std::string> checkout_refusal(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& before) {
  if (!before.is_working_copy ||
      (!before.detached && (!before.branch || before.branch == branch))) {
    return std::nullopt;
  }
  const std::string has =
      before.detached ? "has a detached HEAD"
                      : "has branch " + quote_name(before.branch.value_or("")) + " checked out";
  return quote_path(repo) + " " + has + "; sync works only on the branch checked out: " +
         git_command(repo, "switch " + shell_word(branch)) + ", then sync again";
}

std::string hand_operation_line(const std::filesystem::path& repo, const HandOperation& operation) {
  const std::string what = operation.name == "am" ? "git am" : operation.name;
  return "a " + what + " started by hand is in progress in " + quote_path(repo) +
         ", which sync leaves alone: finish it with " + git_command(repo, operation.finish) +
         " or undo it with " + git_command(repo, operation.abort) + ", then sync again";
}

// nullopt for the failure of a rebase's recovery, which its own lines tell.
std::optional<std::string> failure_line(std::string_view branch, const std::filesystem::path& repo,
                                        const WorkingCopyState& before, const SyncReport& report,
                                        const PullFailure& failure, const Clock& clock,
                                        const std::optional<StepTimeout>& timeout) {
  const std::string cause = timeout && failure.error.is<Timeout>()
                                ? step_timeout_text(*timeout)
                                : printable_text(display_text(failure.error));
  if (report.hand_operation) {
    return hand_operation_line(repo, *report.hand_operation);
  }
  const bool told_by_recovery = report.recovery.found && !report.recovery.cleared;
  switch (failure.step) {
    case PullStep::Arguments:
      return "cannot sync " + quote_name(branch) + ": " +
             checkout_refusal(branch, repo, before).value_or(io_cause(failure.error));
    case PullStep::Lock:
      return lock_failure_line(repo, failure.error, "sync or pull");
    case PullStep::Preserve:
    case PullStep::Abort:
      if (told_by_recovery) {
        return std::nullopt;
      }
      return std::string(to_text(failure.step)) + " failed: " + io_cause(failure.error);
    case PullStep::Identity:
      return "cannot commit: git has no identity to commit with; set one with " +
             git_command(repo, "config user.name " + shell_word("Your Name")) + " and " +
             git_command(repo, "config user.email you@example.com") +
             " (--global instead of -C for every repository)";
    case PullStep::Fetch:
    case PullStep::Merge:
    case PullStep::Push:
      return std::string(to_text(failure.step)) + " failed: " + cause +
             schedule_suffix(report.record, clock, "syncs");
    default:
      return std::string(to_text(failure.step)) + " failed: " + io_cause(failure.error);
  }
}

}  // namespace

std::string sync_start_line(std::string_view branch, const std::filesystem::path& repo,
                            const PullLimits& limits) {
  return "syncing " + quote_path(repo) + " with " + origin_branch(branch) + ", each step within " +
         seconds_text(limits.step);
}

std::string sync_duration_line(std::chrono::nanoseconds took) {
  return "the sync took " + seconds_text(took);
}

bool sync_needs_attention(const SyncReport& report) {
  return report.recovery.found || report.merge_found || !report.unnamed_saves.empty() ||
         std::ranges::any_of(report.integrations, [](const IntegrationReport& integration) {
           return !integration.both_changed.empty() || !integration.kept_over_deletion.empty() ||
                  !integration.kept_local.empty();
         });
}

namespace {

Messages sync_messages_with(std::string_view branch, const std::filesystem::path& repo,
                            const WorkingCopyState& before, const SyncReport& report,
                            const Clock& clock, const std::optional<StepTimeout>& timeout) {
  Messages messages;
  add_recovery(repo, report.recovery, messages);
  add_unnamed_saves(repo, report, messages);
  add_stopped_merge(repo, report, messages);
  add_commit(report, messages);
  add_integrations(branch, report, messages);
  add_push(branch, report, messages);
  // After a failure the files still need settling; they are told where errors go.
  add_changed_on_both_sides(report, report.failure ? messages.err : messages.out);
  add_kept_local(report, report.failure ? messages.err : messages.out);
  if (report.failure) {
    if (const auto line =
            failure_line(branch, repo, before, report, *report.failure, clock, timeout)) {
      messages.err.push_back(*line);
    }
  } else if (!changed_anything(report)) {
    messages.out.push_back("synced " + origin_branch(branch) + ": already up to date");
  }
  add_record_error(report.record_error, messages);
  return messages;
}

}  // namespace

Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report,
                       const Clock& clock) {
  return sync_messages_with(branch, repo, before, report, clock, std::nullopt);
}

Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report, const Clock& clock,
                       const StepTimeout& timeout) {
  return sync_messages_with(branch, repo, before, report, clock, timeout);
}

}  // namespace ozk::cli
