/*
 * Words the outcome of a pull or a recovery as lines for people; nothing here runs git or prints.
 * The pull_messages overloads all end in pull_messages_with, which appends to one Messages value
 * in a fixed order: what the recovery did, the outcome of the pull, overwritten files, the stash,
 * a conflict, and errors of the records. recover_messages words the same RecoveryReport for the
 * recover command, which has no pull to speak of. Results go to `out` and failures to `err`, so
 * the order of calls decides the order of lines within each stream. Commands inside the lines are
 * meant to be pasted, so paths and names in them go through shell_path or shell_word, while prose
 * uses quote_path and quote_name.
 */
#include "cli/pull_messages.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "cli/remote_messages.hpp"
#include "cli/usage.hpp"
#include "common/text.hpp"

namespace ozk::cli {
namespace {

constexpr std::size_t kShortId = 7;

// The cast drops the fraction: 1,999,999 ns reads "1 ms", and a command under a millisecond reads
// "0 ms".
std::string milliseconds_text(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

}  // namespace

// An id of seven characters or fewer comes back whole, an empty one as empty text, since substr
// from position 0 does not throw.
std::string short_id(std::string_view id) {
  return std::string(id.substr(0, kShortId));
}

// `rest` goes in as it stands, so the caller must pass branch and file names in it through
// shell_word first. With -C the reader need not change into the working copy to run the command.
std::string git_command(const std::filesystem::path& repo, std::string_view rest) {
  return "git -C " + shell_path(repo) + " " + std::string(rest);
}

namespace {

// By its commit, which later stashes leave as it is, where they shift its stash@{n}: the
// command still restores this entry when people run it after the next scheduled pull.
// (git stash pop and drop take only stash@{n}; apply and show take the commit.)
std::string stash_command(const std::filesystem::path& repo, std::string_view action,
                          const StashEntry& entry) {
  // The name is the fallback for an entry without a commit. With commit "" and name "stash@{0}"
  // the command ends in "stash@{0}", which means another entry as soon as something else is
  // stashed.
  const std::string& id = entry.commit.empty() ? entry.name : entry.commit;
  return git_command(repo, "stash " + std::string(action) + " " + id);
}

}  // namespace

// Failures found before git runs carry the library's own description.
std::string io_cause(const GitError& error) {
  if (const auto* io = error.get_if<Io>()) {
    return printable_text(io->error.message);
  }
  return display_text(error);
}

// Only a wait that ran out means another run: a lock file that cannot be opened (a
// read-only git directory, one of another user) says why.
std::string lock_failure_line(const std::filesystem::path& repo, const GitError& error,
                              std::string_view runs) {
  if (error.is<Timeout>()) {
    return "another " + std::string(runs) + " of " + quote_path(repo) +
           " is still running; gave up waiting for it";
  }
  // `io` is null for an error of another kind; the whole error is then described instead.
  const auto* io = error.get_if<Io>();
  return "cannot take the lock of " + quote_path(repo) + ": " +
         (io != nullptr ? display_text(io->error) : display_text(error));
}

namespace {

// Lets recover_messages tell a rejected argument from a lock that could not be taken, as both
// arrive in the same field. An error that is not Io counts as no invalid input.
bool is_invalid_input(const GitError& error) {
  const auto* io = error.get_if<Io>();
  return io != nullptr && io->error.kind == IoErrorKind::InvalidInput;
}

}  // namespace

// Gives the end of the "pulled origin/..." line, separator included. From 1111111aaa to 2222222bbb
// it is ": updated 1111111..2222222"; with no commit before, ": now at 2222222". A missing `after`
// is tested first, because two missing values would otherwise compare equal and read as "already
// up to date".
std::string head_change(const std::optional<std::string>& before,
                        const std::optional<std::string>& after) {
  if (!after) {
    return "";
  }
  if (!before) {
    return ": now at " + short_id(*after);
  }
  // Compares the full ids, not the shortened ones: two commits that share their first seven
  // characters are still an update.
  if (before == after) {
    return ": already up to date";
  }
  return ": updated " + short_id(*before) + ".." + short_id(*after);
}

// The text states that the operation was aborted, so use it only once the abort has succeeded;
// add_recovery reaches it after ruling out the failures. It offers `stash apply`, not pop, so the
// entry outlives the restore.
std::string saved_work_line(const std::filesystem::path& repo, std::string_view operation,
                            const StashEntry& entry) {
  return "a " + std::string(operation) + " was left in progress: its work was saved as " +
         entry.name + " and the " + std::string(operation) +
         " aborted; to see the work: " + stash_command(repo, "show -p", entry) +
         "; to restore it: " + stash_command(repo, "apply", entry);
}

namespace {

// The cause as people can act on it: a leftover index lock names the file and the way out.
std::string cause_text(const GitError& error, const std::optional<std::filesystem::path>& lock) {
  // The lock takes the place of the error's own text, which is not shown then.
  if (lock) {
    return quote_path(*lock) +
           " exists: another git may be running in this working copy; if none is, remove that "
           "file and try again";
  }
  return display_text(error);
}

// Brings its own ": ", so callers append it straight to a sentence, and an absent error leaves no
// dangling colon.
std::string optional_cause(const std::optional<GitError>& error) {
  return error ? ": " + display_text(*error) : std::string();
}

// `who` is the subject of "leaves alone": "the pull" or "recover". The line has no full stop,
// because add_recovery goes on with "; nothing was pulled".
std::string am_line(const std::filesystem::path& repo, std::string_view who) {
  return "a git am is in progress in " + quote_path(repo) + ", which " + std::string(who) +
         " leaves alone: finish it with " + git_command(repo, "am --continue") +
         " or drop it with " + git_command(repo, "am --abort");
}

// Starts with a space and is appended to a sentence about work that could not be saved. The hint
// at git status appears even without a preserve_error; with one, the index lock is passed along so
// that a leftover lock file is named.
std::string save_failure_cause(const std::filesystem::path& repo, const RecoveryReport& recovery) {
  return " (see " + git_command(repo, "status") + ")" +
         (recovery.preserve_error ? ": " + cause_text(*recovery.preserve_error, recovery.index_lock)
                                  : std::string());
}

// Where the saved work is, and the commands that show and restore it.
std::string saved_work_text(const std::filesystem::path& repo, const StashEntry& entry) {
  // Begins with the entry's name so that callers can write "saved as " before it.
  return entry.name + ": to see it, " + stash_command(repo, "show -p", entry) +
         "; to restore it, " + stash_command(repo, "apply", entry);
}

// Shared by add_recovery and recover_messages, as a clause that continues their "cleared ..."
// sentences. A rebase's orig-head records where an abort goes back to; without it there is no such
// return, so the text promises none.
constexpr std::string_view kQuitText =
    "which git cannot abort (it has no orig-head), leaving HEAD and the files as they were";

}  // namespace

// Adds at most one line, for the first case that matches, so the order of the tests matters. The
// cases that kept the pull from running come first and go to `err`; those that left the way clear
// go to `out`, and the outcome of the pull follows them.
void add_recovery(const std::filesystem::path& repo, const RecoveryReport& recovery,
                  Messages& messages) {
  if (!recovery.found) {
    return;
  }
  if (recovery.am_in_progress) {
    messages.err.push_back(am_line(repo, "the pull") + "; nothing was pulled");
    return;
  }
  if (recovery.preserve_failed) {
    messages.err.push_back(
        "a rebase is in progress and the work in it could not be saved, so it was not aborted "
        "and nothing was pulled" +
        save_failure_cause(repo, recovery));
    return;
  }
  // `aborted` without `cleared` is an attempt that left the rebase in place. `quit` only picks the
  // wording here: clearing the state or aborting.
  if (recovery.aborted && !recovery.cleared) {
    messages.err.push_back(
        std::string(recovery.quit ? "the clearing of the rebase state failed"
                                  : "the abort of the rebase in progress failed") +
        optional_cause(recovery.abort_error) + "; it is still in progress and nothing was pulled");
    return;
  }
  // Must come before the test of `preserved`: a quit can have saved work too, and the plain line
  // would then claim an abort, although HEAD and the files stayed where they were.
  if (recovery.quit) {
    messages.out.push_back("cleared a rebase state left in progress, " + std::string(kQuitText) +
                           (recovery.preserved ? "; its work was also saved as " +
                                                     saved_work_text(repo, *recovery.preserved)
                                               : std::string()));
    return;
  }
  if (recovery.preserved) {
    messages.out.push_back(saved_work_line(repo, "rebase", *recovery.preserved));
  } else {
    messages.out.emplace_back("aborted a rebase left in progress (it held no work of its own)");
  }
}

namespace {

// nullopt for a failure that the recovery's own line tells.
std::optional<std::string> failure_line(std::string_view branch, const std::filesystem::path& repo,
                                        const PullFailure& failure,
                                        const std::optional<StepTimeout>& timeout) {
  // The step's limit or interruption is told only when the caller passed it and the error is a
  // Timeout; an overload without a StepTimeout falls back to cause_text. The Lock case below
  // ignores this value, since a timeout there was a wait for another run, not a git command
  // running too long.
  const std::string cause = timeout && failure.error.is<Timeout>()
                                ? step_timeout_text(*timeout)
                                : cause_text(failure.error, failure.index_lock);
  switch (failure.step) {
    // add_recovery has already told these two, and a second line would repeat it.
    // pull_messages_with then skips the remote details as well.
    case PullStep::Preserve:
    case PullStep::Abort:
      return std::nullopt;
    case PullStep::Arguments:
      return "cannot pull " + quote_name(branch) + ": " + io_cause(failure.error);
    case PullStep::Lock:
      return lock_failure_line(repo, failure.error, "pull");
    case PullStep::Fetch:
      // What remote_cause finds comes first; the general cause fills in when it finds nothing.
      return "fetch failed: " + remote_cause(repo, failure).value_or(cause);
    case PullStep::Rebase:
      return "rebase failed: " + cause;
    // Steps without wording of their own are named by to_text.
    default:
      return std::string(to_text(failure.step)) + " failed: " + cause;
  }
}

void add_conflict(const std::filesystem::path& repo, const PullReport& report, Messages& messages) {
  if (!report.rebase_in_progress) {
    return;
  }
  // A rebase can be in progress with no conflicted files listed; then only the line with the ways
  // out is added.
  if (!report.conflicted_files.empty()) {
    std::string files;
    for (const std::string& file : report.conflicted_files) {
      files += (files.empty() ? "" : ", ") + quote_name(file);
    }
    messages.err.push_back("the rebase stopped on a conflict in: " + files);
  }
  messages.err.push_back(
      quote_path(repo) + " is in the middle of a rebase; either resolve the conflicts, " +
      git_command(repo, "add") + " the files and run " + git_command(repo, "rebase --continue") +
      ", or run ozk-sync recover -C " + shell_path(repo) +
      "; the next pull aborts it too, after saving its work in the stash");
}

// The rebase's "-X theirs" drops origin's side of each conflicting hunk without a word from
// git: each such file is named, with the command that shows what origin had there.
void add_overwritten(const std::filesystem::path& repo, const PullReport& report,
                     Messages& messages) {
  // The command below names both commits, so it cannot be written without them. A failed pull gets
  // no such lines, even if files were collected.
  if (report.failure || !report.upstream_tip || !report.head_after) {
    return;
  }
  for (const std::string& file : report.overwritten_files) {
    // The diff runs from the new HEAD to origin's tip, so its "+" lines are what origin had and
    // its "-" lines what the rebase kept. The "--" keeps git from reading a file name as a
    // revision.
    messages.out.push_back(
        "the rebase kept the local lines where origin changed the same lines of " +
        quote_name(file) + "; what origin had there: " +
        git_command(repo, "diff " + *report.head_after + " " + *report.upstream_tip + " -- " +
                              shell_word(file)));
  }
}

void add_stash(const std::filesystem::path& repo, const PullReport& report, Messages& messages) {
  if (!report.stashed) {
    return;
  }
  // In the middle of a rebase the files may hold conflicts, so the reader is told to wait before
  // restoring. The phrase starts with a space and fits before the colon: "to restore them once the
  // rebase is finished or aborted: git ...".
  const std::string when =
      report.rebase_in_progress ? " once the rebase is finished or aborted" : "";
  std::string line = "local changes stashed as " + report.stashed->name + "; to restore them" +
                     when + ": " + stash_command(repo, "apply", *report.stashed) +
                     " (the entry then stays in the stash list until dropped)";
  (report.failure ? messages.err : messages.out).push_back(std::move(line));
}

}  // namespace

// Gives text to append to a failure line, or nothing. Without a record there is nothing to say,
// even if `retry` is set. `runs` is the plural noun for the scheduled runs, such as "pulls".
std::string schedule_suffix(const std::optional<SyncSettings>& record,
                            const std::optional<std::string>& retry, const Clock& clock,
                            std::string_view runs) {
  if (!record) {
    return "";
  }
  // Tested before `retry`: these runs stay off until a reset, so a time for the next attempt would
  // mislead.
  if (record->last_failure_reason == "remote-404") {
    return "; the remote repository was not found, sync state is now \"failing\" (scheduled " +
           std::string(runs) + " stay off until `ozk-sync reset`)";
  }
  if (retry) {
    return "; next attempt after " + stored_time_text(*retry, clock);
  }
  return "";
}

// Both errors are tested, so two lines are possible. They come on top of the outcome: a pull that
// succeeded can still put lines in `err` here.
void add_record_error(const std::optional<IoError>& record_error,
                      const std::optional<IoError>& working_copy_record_error, Messages& messages) {
  if (record_error) {
    messages.err.push_back("the sync record could not be saved: " +
                           printable_text(display_text(*record_error)));
  }
  if (working_copy_record_error) {
    messages.err.push_back("the working copy's record could not be saved: " +
                           printable_text(display_text(*working_copy_record_error)));
  }
}

// Gives one line per command, in the order of the records. For args "fetch" and "origin" that
// shell_word leaves as they are, no error and 1.5 seconds, the line is "git fetch origin: ok (1500
// ms)".
std::vector<std::string> command_lines(const std::vector<GitCommandRecord>& commands) {
  std::vector<std::string> lines;
  for (const GitCommandRecord& command : commands) {
    std::string line = "git";
    for (const std::string& arg : command.args) {
      line += " " + shell_word(arg);
    }
    line += ": " +
            (command.error ? printable_text(display_text(*command.error)) : std::string("ok")) +
            " (" + milliseconds_text(command.duration) + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Warns in the same cases in which pull_checkout_refusal refuses: a detached HEAD, or a known
// branch other than the one to pull. Change the two conditions together.
std::optional<std::string> checkout_warning(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& state) {
  if (!state.is_working_copy) {
    return std::nullopt;
  }
  const std::string where = quote_path(repo);
  if (state.detached) {
    return "warning: " + where + " has a detached HEAD; the pull rebases it onto origin/" +
           quote_name(branch) + " all the same";
  }
  // With neither a detached HEAD nor a known branch there is nothing to compare, so no warning is
  // given.
  if (state.branch && *state.branch != branch) {
    return "warning: " + where + " has branch " + quote_name(*state.branch) + " checked out, not " +
           quote_name(branch) + "; the pull rebases it onto origin/" + quote_name(branch) +
           " all the same";
  }
  return std::nullopt;
}

std::optional<std::string> pull_checkout_refusal(std::string_view branch,
                                                 const std::filesystem::path& repo,
                                                 const WorkingCopyState& state) {
  // Past this test HEAD is detached or `state.branch` holds a different name. A branch that is not
  // known does not count as a mismatch.
  if (!state.is_working_copy || (!state.detached && (!state.branch || state.branch == branch))) {
    return std::nullopt;
  }
  const std::string pulled = quote_name(branch);
  // The same branch appears in two forms: quote_name for the sentence, shell_word for the command
  // to paste.
  const std::string switch_line = git_command(repo, "switch " + shell_word(branch));
  if (state.detached) {
    return "cannot pull " + pulled + ": " + quote_path(repo) +
           " has a detached HEAD, which the pull would rebase onto origin/" + pulled +
           "; to pull " + pulled + ": " + switch_line +
           ", then pull again; to rebase the detached HEAD all the same, add --onto-current";
  }
  // Holds a value here: an absent branch got past the first test only with a detached HEAD, which
  // has returned above.
  const std::string& current = *state.branch;
  // With "topic" checked out and "main" asked for, the text offers three ways on: pull topic,
  // switch to main and pull again, or rebase topic onto origin/main with --onto-current.
  return "cannot pull " + pulled + ": " + quote_path(repo) + " has branch " + quote_name(current) +
         " checked out, which the pull would rebase onto origin/" + pulled + "; to pull " +
         quote_name(current) + ": ozk-sync pull " + shell_word(current) + " -C " +
         shell_path(repo) + "; to pull " + pulled + ": " + switch_line +
         ", then pull again; to rebase " + quote_name(current) +
         " all the same, add --onto-current";
}

// Looks only at a failure of the fetch; an error from another step gives false, whatever its text
// says.
bool lacks_remote_branch(const PullReport& report) {
  if (!report.failure || report.failure->step != PullStep::Fetch) {
    return false;
  }
  return is_missing_remote_branch(report.failure->error);
}

std::optional<std::string> branch_suggestion(std::string_view branch,
                                             const std::filesystem::path& repo,
                                             const std::vector<std::string>& origin_branches) {
  // These views point into `origin_branches`, and `nearest` may be one of them; the returned
  // string is built while the list is still there.
  const std::vector<std::string_view> names(origin_branches.begin(), origin_branches.end());
  const std::optional<std::string_view> nearest = nearest_command(branch, names);
  // Nothing close enough means no suggestion, and neither does the very name that was asked for,
  // since "did you mean" would then repeat it.
  if (!nearest || *nearest == branch) {
    return std::nullopt;
  }
  return "origin has no branch " + quote_name(branch) + "; did you mean " + quote_name(*nearest) +
         "? ozk-sync pull " + shell_word(*nearest) + " -C " + shell_path(repo);
}

std::string step_timeout_text(const StepTimeout& timeout) {
  // Tested first: git was stopped before its limit mattered, so advice to raise --timeout would be
  // wrong.
  if (timeout.interrupted) {
    return "git was stopped because the program was interrupted";
  }
  return "git did not finish within the time limit of " + seconds_text(timeout.limit) +
         " (raise it with --timeout SECONDS)";
}

namespace {

// Does the work of the four overloads; an empty `timeout` or `failure_hint` stands for the one a
// caller did not give.
Messages pull_messages_with(std::string_view branch, const std::filesystem::path& repo,
                            const PullReport& report, const Clock& clock,
                            const std::optional<StepTimeout>& timeout,
                            const std::optional<std::string>& failure_hint) {
  Messages messages;
  add_recovery(repo, report.recovery, messages);
  if (report.failure) {
    // No line means that the recovery has told the failure, and the remote details are dropped
    // with it. The hint below is added regardless.
    if (const auto line = failure_line(branch, repo, *report.failure, timeout)) {
      // Among the steps only a failed rebase gets the schedule suffix here. The inner test keeps
      // the retry time from being read out of an absent record.
      messages.err.push_back(
          *line +
          (report.failure->step == PullStep::Rebase
               ? schedule_suffix(report.record,
                                 report.record ? report.record->next_retry_after_ts : std::nullopt,
                                 clock, "pulls")
               : std::string()));
      std::ranges::copy(remote_detail_lines(*report.failure), std::back_inserter(messages.err));
    }
    if (failure_hint) {
      messages.err.push_back(*failure_hint);
    }
  } else {
    messages.out.push_back("pulled origin/" + quote_name(branch) +
                           head_change(report.head_before, report.head_after));
  }
  // These four run after a success and after a failure alike, as each tests the report for itself.
  // A rebase stopped on a conflict, for instance, gives the failure, then the stash, then the ways
  // out.
  add_overwritten(repo, report, messages);
  add_stash(repo, report, messages);
  add_conflict(repo, report, messages);
  add_record_error(report.record_error, report.working_copy_record_error, messages);
  return messages;
}

}  // namespace

// Without a StepTimeout, a git command that ran out of time is described by the error's general
// text, with no limit and no mention of --timeout.
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock) {
  return pull_messages_with(branch, repo, report, clock, std::nullopt, std::nullopt);
}

Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock, const StepTimeout& timeout) {
  return pull_messages_with(branch, repo, report, clock, timeout, std::nullopt);
}

// The hint shows only when the report holds a failure; after a successful pull it is ignored.
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock,
                       const std::optional<std::string>& failure_hint) {
  return pull_messages_with(branch, repo, report, clock, std::nullopt, failure_hint);
}

Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock, const StepTimeout& timeout,
                       const std::optional<std::string>& failure_hint) {
  return pull_messages_with(branch, repo, report, clock, timeout, failure_hint);
}

std::vector<std::string> command_lines(const PullReport& report) {
  return command_lines(report.commands);
}

// Gives exactly one line, for the first case that matches. `before` only tells whether there is a
// working copy at all; everything else comes from the report.
Messages recover_messages(const std::filesystem::path& repo, const WorkingCopyState& before,
                          const RecoveryReport& report) {
  Messages messages;
  const std::string where = quote_path(repo);
  if (!before.is_working_copy) {
    messages.err.push_back(where + " is not a git working copy");
    return messages;
  }
  // Comes before the test of `found`: a recovery that did not start has not looked, and "no rebase
  // in progress" would be an unfounded claim.
  if (report.not_started) {
    const GitError& cause = *report.not_started;
    messages.err.push_back(is_invalid_input(cause)
                               ? "cannot recover " + where + ": " + io_cause(cause)
                               : lock_failure_line(repo, cause, "pull") +
                                     "; did not look for a rebase");
    return messages;
  }
  if (!report.found) {
    messages.out.push_back("no rebase in progress in " + where);
    return messages;
  }
  if (report.am_in_progress) {
    messages.err.push_back(am_line(repo, "recover"));
    return messages;
  }
  if (report.preserve_failed) {
    messages.err.push_back("the work of the rebase in progress in " + where +
                           " could not be saved, so the rebase was not aborted" +
                           save_failure_cause(repo, report));
    return messages;
  }
  // From here on the work is saved or there was none. A state that is still there is a failure
  // whatever was saved, so this precedes the lines that report success.
  if (!report.cleared) {
    messages.err.push_back(std::string(report.quit ? "the clearing of the rebase state in "
                                                   : "the abort of the rebase in progress in ") +
                           where + " failed" + optional_cause(report.abort_error) +
                           "; it is still in progress");
    return messages;
  }
  // Before `preserved`, as in add_recovery: a quit with saved work must not read as an abort.
  if (report.quit) {
    messages.out.push_back("cleared the rebase state in " + where + ", " + std::string(kQuitText) +
                           (report.preserved ? "; its work was also saved as " +
                                                   saved_work_text(repo, *report.preserved)
                                             : std::string()));
  } else if (report.preserved) {
    messages.out.push_back("aborted the rebase in progress in " + where +
                           "; its work was saved as " + saved_work_text(repo, *report.preserved));
  } else {
    messages.out.push_back("aborted the rebase in progress in " + where);
  }
  return messages;
}

}  // namespace ozk::cli
