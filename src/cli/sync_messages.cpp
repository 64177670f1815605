/*
 * Turns a SyncReport into the lines a person reads after a sync. Both sync_messages overloads end
 * in sync_messages_with, which calls the add_ helpers in a fixed order; they append to one shared
 * Messages, out for what was done and err for what somebody has to look at. failure_line then
 * picks the one cause to tell, with the wording taken from checkout_refusal, index_lock_cause,
 * remote_cause or whole_git_text. The report is only read, and commands appear only as text,
 * quoted so that they can be pasted into a shell.
 */
#include "cli/sync_messages.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cli/remote_messages.hpp"
#include "cli/usage.hpp"
#include "common/text.hpp"

namespace ozk::cli {
namespace {

// For sentences only: quote_name may add quotes and escapes, so a command needs shell_word around
// the whole name instead, as in switch_hint.
std::string origin_branch(std::string_view branch) {
  return "origin/" + quote_name(branch);
}

std::string files_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// The recovery of a stopped merge failed: it saved or undid nothing that the report names.
bool merge_recovery_failed(const SyncReport& report) {
  return report.failure &&
         (report.failure->step == PullStep::Preserve || report.failure->step == PullStep::Abort);
}

void add_stopped_merge(const std::filesystem::path& repo, const SyncReport& report,
                       Messages& messages) {
  // Independent of merge_found: a report with both set gets this line and one of those below.
  if (report.merge_finished) {
    messages.out.emplace_back("finished the update of the notes that an earlier sync left midway");
  }
  if (!report.merge_found) {
    return;
  }
  // Has to come before the look at merge_preserved: the work may have been saved before the abort
  // failed, and saved_work_line would then tell of an abort that did not happen. With a save named
  // stash@{0} the line reads "found a merge left in progress: its work was saved as stash@{0}; it
  // was not undone".
  if (merge_recovery_failed(report)) {
    const std::string saved =
        report.merge_preserved ? ": its work was saved as " + report.merge_preserved->name : "";
    messages.out.push_back("found a merge left in progress" + saved + "; it was not undone");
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
  // The sentence shows the stash's name, but the commands use its commit: names such as stash@{0}
  // shift when another stash is pushed or dropped, while the commit id keeps pointing at the same
  // work.
  for (const StashEntry& entry : report.unnamed_saves) {
    messages.err.push_back("an earlier sync was stopped after it saved work as " + entry.name +
                           ", which no run named until now; to see it: " +
                           git_command(repo, "stash show -p " + entry.commit) +
                           "; to restore it: " + git_command(repo, "stash apply " + entry.commit));
  }
}

void add_index_lock(const SyncReport& report, Messages& messages) {
  for (const std::filesystem::path& lock : report.origin_locks_removed) {
    messages.out.push_back("removed " + quote_path(lock) +
                           ", which a push that was killed left in origin (no process had it "
                           "open)");
  }
  // A lock that was found but left in place gets no line here; if it made a step fail,
  // failure_line tells it through index_lock_cause.
  if (report.index_lock && report.index_lock->removed) {
    messages.out.push_back("removed " + quote_path(report.index_lock->path) +
                           ", which a git that was killed left (no process had it open)");
  }
}

// Where the sync cannot tell whether a git still writes the index lock.
std::string index_lock_cause(const std::filesystem::path& lock) {
  // Asks the person to make sure first, because the lock is what keeps two git processes from
  // writing the index at once.
  return quote_path(lock) +
         " exists: another git may be running in this working copy; if none is, remove it (" +
         remove_file_command(lock) + ") and sync again";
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
    // Only a real merge is marked; any other kind that moved the branch is told by the change of
    // commits alone.
    const std::string how = integration.kind == Integration::Merged ? " by a merge" : "";
    // A branch without a commit yet has no "from".
    const std::optional<std::string> from =
        integration.from.empty() ? std::nullopt : std::optional(integration.from);
    // A merge from 1a2b3c4 to 5d6e7f8 on main gives "pulled origin/main: updated 1a2b3c4..5d6e7f8
    // by a merge"; without a "from" it is "pulled origin/main: now at 5d6e7f8".
    messages.out.push_back("pulled " + origin_branch(branch) + head_change(from, integration.to) +
                           how);
  }
}

// How a person settles a file that holds conflict markers.
std::string resolve_hint(std::string_view branch, const std::filesystem::path& repo) {
  // Ends in the bare command, so that a caller can add a remark after it, as add_files_in_conflict
  // does. Both words are quoted for the shell; on POSIX a directory /srv/my notes is written as
  // '/srv/my notes'.
  return "keep the lines you want, delete the marker lines (<<<<<<<, |||||||, =======, "
         ">>>>>>>), then sync again: ozk-sync sync " +
         shell_word(branch) + " -C " + shell_path(repo);
}

// Where the two versions of a file that both sides changed are, and how to go on.
std::string both_changed_line(std::string_view branch, const std::filesystem::path& repo,
                              const BothKept& file) {
  // An empty origin_copy is the sign that both versions are inside the one file, between markers.
  // Otherwise the file has no markers to edit and the choice is between two files, so the advice
  // differs.
  if (file.origin_copy.empty()) {
    return "both sides changed the same lines of " + quote_name(file.path) +
           ": the file holds both versions between conflict markers that name each machine, "
           "committed so; edit it: " +
           resolve_hint(branch, repo);
  }
  return "both sides changed " + quote_name(file.path) + ": this side's version is " +
         quote_name(file.path) + ", the other machine's is beside it as " +
         quote_name(file.origin_copy) +
         "; keep the one you want, delete the other, then sync again";
}

std::string names_text(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += (text.empty() ? "" : ", ") + quote_name(path);
  }
  return text;
}

// In the order of the rounds, each file once.
void add_changed_on_both_sides(std::string_view branch, const std::filesystem::path& repo,
                               const SyncReport& report, std::vector<std::string>& lines) {
  // Holds the paths already told. The same file can come up again in a later round; the first
  // round's line stands and the later one is dropped. A linear search is enough for a list that
  // people are meant to read, and lines keep the order of the rounds.
  std::vector<std::string> named;
  const auto add_once = [&](const std::string& path, std::string line) {
    if (std::ranges::find(named, path) == named.end()) {
      named.push_back(path);
      lines.push_back(std::move(line));
    }
  };
  for (const IntegrationReport& integration : report.integrations) {
    for (const BothKept& file : integration.both_changed) {
      add_once(file.path, both_changed_line(branch, repo, file));
    }
    // Told in one line for the integration, since the names belong together: they are what a
    // single file became on the two sides.
    if (!integration.renamed_apart.empty()) {
      lines.push_back(
          "a file that both sides renamed, each to a name of its own, is kept under "
          "both: " +
          names_text(integration.renamed_apart) +
          "; delete the one you do not want, then sync again");
    }
  }
}

void add_kept_over_deletion(const SyncReport& report, std::vector<std::string>& lines) {
  // As in add_changed_on_both_sides, a path met in several rounds is told once. This list is
  // separate, so a file told there as changed on both sides can still be told here.
  std::vector<std::string> named;
  for (const IntegrationReport& integration : report.integrations) {
    for (const std::string& path : integration.kept_over_deletion) {
      if (std::ranges::find(named, path) == named.end()) {
        named.push_back(path);
        lines.push_back(quote_name(path) +
                        " was changed on one side and deleted on the other: the changed "
                        "version is kept");
      }
    }
  }
}

// A file that git did not track here, which origin's file of the same name would have
// replaced.
void add_kept_local(const SyncReport& report, std::vector<std::string>& lines) {
  for (const IntegrationReport& integration : report.integrations) {
    for (const LocalKept& file : integration.kept_local) {
      // Two ways for a local file to end up under another name: it was saved while the merge ran,
      // so the merged note has the name and the late version lies beside it; or it was there
      // uncommitted before origin's file of that name came in. In both, local_copy is where this
      // machine's version is.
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

// The files in conflict that this sync did not merge itself: brought in from another
// machine's merge, or left from an earlier one.
void add_files_in_conflict(std::string_view branch, const std::filesystem::path& repo,
                           const SyncReport& report, Messages& messages) {
  // The list is taken as it comes: the "once a day" in the text is not enforced here, so whoever
  // fills conflicts_to_name has to keep it true.
  const std::vector<std::string>& files = report.conflicts_to_name;
  if (files.empty()) {
    return;
  }
  // The wording follows the count: one file gives "a.md holds conflict markers from a sync; ...",
  // two give "2 files hold conflict markers from a sync: a.md, b.md; ...". The names thus stand
  // before the verb or after the colon, not in both places.
  const std::string which = files.size() == 1 ? names_text(files) + " holds"
                                              : std::to_string(files.size()) + " files hold";
  messages.err.push_back(which + " conflict markers from a sync" +
                         (files.size() == 1 ? "" : ": " + names_text(files)) +
                         "; in each block the lines of each machine are marked with its name; " +
                         resolve_hint(branch, repo) + " (said once a day; ozk-sync status -C " +
                         shell_path(repo) + " lists them)");
}

void add_repositories_left_out(const SyncReport& report, Messages& messages) {
  // Like conflicts_to_name, the list must already be limited to what is due today; each path in it
  // gets a warning.
  for (const std::string& path : report.repositories_to_name) {
    messages.err.push_back(
        "warning: " + quote_name(path) +
        " is a git repository of its own: the sync leaves it out of the commit (said once a "
        "day); to keep it with the notes, make it a submodule with git submodule add, or list "
        "it in .gitignore to keep it out without this warning");
  }
}

void add_push(std::string_view branch, const SyncReport& report, Messages& messages) {
  if (!report.pushed) {
    return;
  }
  const PushReport& push = *report.pushed;
  // An empty "from" means that there is no earlier commit to name, so head_change says "now at"
  // instead of giving a range.
  const std::optional<std::string> from =
      push.from.empty() ? std::nullopt : std::optional(push.from);
  messages.out.push_back("pushed to " + origin_branch(branch) + head_change(from, push.to));
}

// Decides whether "already up to date" may be said. Integrations that were UpToDate do not count,
// however many rounds there were.
bool changed_anything(const SyncReport& report) {
  return report.committed || report.pushed ||
         std::ranges::any_of(report.integrations, [](const IntegrationReport& integration) {
           return integration.kind != Integration::UpToDate;
         });
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The command that checks out `branch` where it can be told whether the branch exists here
// or only on origin; `git switch` of a branch that exists nowhere fails.
std::string switch_hint(std::string_view branch, const std::filesystem::path& repo,
                        const std::optional<BranchNames>& known) {
  const std::string word = shell_word(branch);
  // Without the lists of names the plain switch is the best guess. A local branch is looked for
  // before origin's, because git switch -c refuses to create a branch that already exists.
  if (!known || holds(known->local, branch)) {
    return git_command(repo, "switch " + word) + ", then sync again";
  }
  // For a branch notes that only origin has, this gives "switch -c notes origin/notes". The start
  // point is joined first and quoted afterwards, so that it stays one shell word.
  if (holds(known->origin, branch)) {
    return git_command(repo,
                       "switch -c " + word + " " + shell_word("origin/" + std::string(branch))) +
           ", then sync again";
  }
  return "there is no branch " + quote_name(branch) +
         " here or among origin's branches fetched so far; to start it from what is checked "
         "out: " +
         git_command(repo, "switch -c " + word) + ", then sync again";
}

// A branch that exists nowhere, with one of a name a letter or two away: a typo.
std::optional<std::string> typo_hint(std::string_view branch, const std::filesystem::path& repo,
                                     const std::optional<BranchNames>& known) {
  // Without the lists nothing can be called a typo, and a branch that exists on either side was
  // typed correctly; both cases leave the wording to switch_hint.
  if (!known || holds(known->local, branch) || holds(known->origin, branch)) {
    return std::nullopt;
  }
  // The views point into `known`, which must stay alive and unchanged until the text is built. A
  // name that is both local and on origin is simply in the list twice.
  std::vector<std::string_view> names(known->local.begin(), known->local.end());
  names.insert(names.end(), known->origin.begin(), known->origin.end());
  const std::optional<std::string_view> nearest = nearest_command(branch, names);
  if (!nearest) {
    return std::nullopt;
  }
  return "there is no branch " + quote_name(branch) + " here or on origin; did you mean " +
         quote_name(*nearest) + "? ozk-sync sync " + shell_word(*nearest) + " -C " +
         shell_path(repo);
}

// The refusal of a working copy that has something else than `branch` checked out, in
// the words of what it has.
std::optional<std::string> checkout_refusal(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& before,
                                            const std::optional<BranchNames>& known) {
  // A detached HEAD is refused without looking at the branch. An unknown branch is not: with
  // nothing to compare, nullopt lets the caller fall back on the error's own description.
  if (!before.is_working_copy ||
      (!before.detached && (!before.branch || before.branch == branch))) {
    return std::nullopt;
  }
  // The typo goes first: for a misspelt name, switch_hint would offer to create that branch.
  if (const std::optional<std::string> typo = typo_hint(branch, repo, known)) {
    return typo;
  }
  const std::string has =
      before.detached ? "has a detached HEAD"
                      : "has branch " + quote_name(before.branch.value_or("")) + " checked out";
  return quote_path(repo) + " " + has +
         "; sync works only on the branch checked out: " + switch_hint(branch, repo, known);
}

// What a terminal shows of one line of git's: the last part that a carriage return
// (progress) did not overwrite.
std::string_view shown_line(std::string_view line) {
  // Keeps the last part that is not blank. "10%\r100%\r" sets it to "10%", then to "100%"; the
  // empty rest after the final carriage return leaves it there. A line of nothing but blanks gives
  // an empty view. The result points into `line`, so it is valid only as long as that text.
  std::string_view shown;
  for (;;) {
    const std::size_t end = line.find('\r');
    if (const std::string_view part = trim_white_space(line.substr(0, end)); !part.empty()) {
      shown = part;
    }
    if (end == std::string_view::npos) {
      return shown;
    }
    line.remove_prefix(end + 1);
  }
}

// git's message whole: display_text's first line, then each further line on a line of its
// own, indented, so that a list of files is never cut; git's hints, which name git's own
// commands rather than the program's, are left out.
std::string whole_git_text(const GitError& error) {
  // Escaping is done line by line and the line breaks are added afterwards; passing the joined
  // text through printable_text would escape the breaks as well. The result may therefore span
  // several lines although it is one entry of Messages.
  std::string text = printable_text(display_text(error));
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr) {
    return text;
  }
  std::string_view rest = nonzero->stderr_text;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = shown_line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The order of the tests matters. Blank lines are skipped before `first` is touched, so it is
    // the first line with content, the one display_text has shown, that uses it up. From "error:
    // a\n\n\tb.md\nhint: c", only "b.md" is added below the first line.
    if (line.empty() || std::exchange(first, false) || line.starts_with("hint:")) {
      continue;
    }
    text += "\n    " + printable_text(line);
  }
  return text;
}

std::string hand_operation_line(const std::filesystem::path& repo, const HandOperation& operation) {
  // Makes the sentence read "a git am started by hand"; other names, such as rebase, stand after
  // the article as they are. `finish` and `abort` are git arguments, to which git_command adds
  // "git -C DIR".
  const std::string what = operation.name == "am" ? "git am" : operation.name;
  return "a " + what + " started by hand is in progress in " + quote_path(repo) +
         ", which sync leaves alone: finish it with " + git_command(repo, operation.finish) +
         " or undo it with " + git_command(repo, operation.abort) + ", then sync again";
}

// nullopt for the failure of a rebase's recovery, which its own lines tell.
std::optional<std::string> failure_line(std::string_view branch, const std::filesystem::path& repo,
                                        const WorkingCopyState& before, const SyncReport& report,
                                        const PullFailure& failure, const Clock& clock,
                                        const std::optional<StepTimeout>& timeout,
                                        const std::optional<BranchNames>& known) {
  // Goes before every look at the failed step, since an operation started by hand is the reason to
  // tell whatever error came with it.
  if (report.hand_operation) {
    return hand_operation_line(repo, *report.hand_operation);
  }
  // The recovery found something and could not clear it, so add_recovery has reported it already.
  // Telling the failure here too would say it twice.
  const bool told_by_recovery = report.recovery.found && !report.recovery.cleared;
  // An index lock explains the failure better than git's text does. The Lock step is left out
  // because it concerns the working copy's own lock, which lock_failure_line tells.
  if (failure.index_lock && failure.step != PullStep::Lock && !told_by_recovery) {
    return std::string(to_text(failure.step)) + " failed: " + index_lock_cause(*failure.index_lock);
  }
  // The limit is only named when the caller gave a StepTimeout; without one, a step that ran out
  // of time is told in the error's own words.
  const std::string cause = timeout && failure.error.is<Timeout>() ? step_timeout_text(*timeout)
                                                                   : whole_git_text(failure.error);
  switch (failure.step) {
    case PullStep::Arguments:
      // Judged by the state the caller passes as `before`. When that shows nothing wrong with the
      // checkout, the arguments failed for another reason and io_cause gives it.
      return "cannot sync " + quote_name(branch) + ": " +
             checkout_refusal(branch, repo, before, known).value_or(io_cause(failure.error));
    case PullStep::Lock:
      return lock_failure_line(repo, failure.error, "sync or pull");
    case PullStep::Preserve:
    case PullStep::Abort:
      // These two steps serve the rebase's recovery and the stopped merge alike. Only the first
      // has lines of its own, so a failure over the merge still needs one here.
      if (told_by_recovery) {
        return std::nullopt;
      }
      return std::string(to_text(failure.step)) + " failed: " + io_cause(failure.error);
    case PullStep::Identity:
      // The sample name holds a blank, so it passes through shell_word to come out quoted as the
      // platform's shell needs it.
      return "cannot commit: git has no identity to commit with; set one with git config "
             "--global user.name " +
             shell_word("Your Name") +
             " and git config --global user.email you@example.com (for this working copy "
             "alone: " +
             git_command(repo, "config user.name " + shell_word("Your Name")) + " and " +
             git_command(repo, "config user.email you@example.com") + ")";
    case PullStep::Fetch:
    case PullStep::Merge:
    case PullStep::Push:
      // remote_cause answers only for a fetch or push that the remote refused in a way it knows; a
      // merge therefore uses `cause`. These are the steps whose line also says when the scheduled
      // syncs try again.
      return std::string(to_text(failure.step)) +
             " failed: " + remote_cause(repo, failure).value_or(cause) +
             schedule_suffix(report.record, report.next_retry_after_ts, clock, "syncs");
    default:
      // With Nonzero git ran and its whole text is worth showing; for the rest io_cause can
      // describe an error found before git ran.
      return std::string(to_text(failure.step)) +
             " failed: " + (failure.error.is<Nonzero>() ? cause : io_cause(failure.error));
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

// True for recovered, saved or kept work and removed locks, also when the sync succeeded. Ordinary
// commits, pulls and pushes do not count, and report.failure is not looked at, so a caller has to
// check that itself.
bool sync_needs_attention(const SyncReport& report) {
  return report.recovery.found || report.merge_found || report.merge_finished ||
         !report.unnamed_saves.empty() || (report.index_lock && report.index_lock->removed) ||
         !report.origin_locks_removed.empty() ||
         std::ranges::any_of(report.integrations, [](const IntegrationReport& integration) {
           return !integration.both_changed.empty() || !integration.kept_over_deletion.empty() ||
                  !integration.kept_local.empty();
         });
}

namespace {

Messages sync_messages_with(std::string_view branch, const std::filesystem::path& repo,
                            const WorkingCopyState& before, const SyncReport& report,
                            const Clock& clock, const std::optional<StepTimeout>& timeout,
                            const std::optional<BranchNames>& known) {
  // The calls below fix the order of the lines: first what earlier runs left behind, then this
  // sync's commit, pulls and push, then the files to settle, and the failure near the end. Moving
  // a call moves its lines.
  Messages messages;
  add_recovery(repo, report.recovery, messages);
  add_unnamed_saves(repo, report, messages);
  add_index_lock(report, messages);
  add_stopped_merge(repo, report, messages);
  add_commit(report, messages);
  add_integrations(branch, report, messages);
  add_push(branch, report, messages);
  // Files to settle need attention, also under --quiet: they are told where errors go.
  add_changed_on_both_sides(branch, repo, report, messages.err);
  add_files_in_conflict(branch, repo, report, messages);
  // The stream depends on the outcome: after a failure these lines go to err with the rest of what
  // needs a look, after a success they are plain news.
  add_kept_over_deletion(report, report.failure ? messages.err : messages.out);
  add_kept_local(report, report.failure ? messages.err : messages.out);
  add_repositories_left_out(report, messages);
  if (report.failure) {
    if (const auto line =
            failure_line(branch, repo, before, report, *report.failure, clock, timeout, known)) {
      // No line means that the recovery's own lines have told the failure, and then the server's
      // lines are left out too.
      messages.err.push_back(*line);
      // A refusal told in people's words has the server's lines below it; any other failure
      // showed git's whole text in its line.
      if (remote_cause(repo, *report.failure)) {
        std::ranges::copy(remote_detail_lines(*report.failure), std::back_inserter(messages.err));
      }
    }
  } else if (report.rounds > 0 && !changed_anything(report)) {
    // Needs at least one round without a failure: a sync that ended before its first round has
    // compared nothing with origin and must not claim to be up to date.
    messages.out.push_back("synced " + origin_branch(branch) + ": already up to date");
  }
  // Comes after success and failure alike, since saving the record can fail whatever the sync
  // itself did.
  add_record_error(report.record_error, report.working_copy_record_error, messages);
  return messages;
}

}  // namespace

Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report,
                       const Clock& clock) {
  // Without a timeout and branch names the texts are more general: no limit is named, no typo is
  // suggested, and the way to the branch is a plain git switch.
  return sync_messages_with(branch, repo, before, report, clock, std::nullopt, std::nullopt);
}

Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report, const Clock& clock,
                       const StepTimeout& timeout, const std::optional<BranchNames>& known) {
  return sync_messages_with(branch, repo, before, report, clock, timeout, known);
}

}  // namespace ozk::cli
