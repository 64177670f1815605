#pragma once

// What ozk-sync tells people after a pull or a recovery: what happened to their files,
// where they are now, and the commands that take them on from there. Built from the
// engine's reports alone; nothing here runs git or writes to the console.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/quoting.hpp"
#include "cli/texts.hpp"
#include "common/pull_report.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

// Lines for standard output (what was done) and standard error (what failed, and what to
// do about it), each without its line end.
struct Messages {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// A warning that the pull is about to rebase something other than the pulled branch: a
// detached HEAD, or another branch checked out. nullopt when the branch is the pulled one
// or when the working copy's state cannot be told.
std::optional<std::string> checkout_warning(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& state);

// The refusal of a pull that would rebase something other than the pulled branch (a
// detached HEAD, or another branch checked out), naming the commands that do what was
// likely meant; nullopt when the branch is the pulled one or the state cannot be told.
std::optional<std::string> pull_checkout_refusal(std::string_view branch,
                                                 const std::filesystem::path& repo,
                                                 const WorkingCopyState& state);

// Whether the pull failed because origin has no such branch.
bool lacks_remote_branch(const PullReport& report);

// "origin has no branch 'mian'; did you mean 'main'? ozk-sync pull main -C DIR", from the
// branches that origin has; nullopt when none is close to the one asked for.
std::optional<std::string> branch_suggestion(std::string_view branch,
                                             const std::filesystem::path& repo,
                                             const std::vector<std::string>& origin_branches);

// How a step that git did not finish in time is told: the limit that cut it off and the
// option that raises it, or, when the program was asked to end, that interruption.
struct StepTimeout {
  std::chrono::nanoseconds limit;
  bool interrupted = false;
};

// "git did not finish within the time limit of 30 s (raise it with --timeout SECONDS)", or
// "git was stopped because the program was interrupted".
std::string step_timeout_text(const StepTimeout& timeout);

// Everything worth saying after a pull, in the order people need it. With `timeout`, a step
// that ran out of time (other than a stuck rebase's abort, which has a limit of its own)
// is told as step_timeout_text says; `failure_hint` (a branch_suggestion, say) comes right
// after the failure's line.
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock);
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock, const StepTimeout& timeout);
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock,
                       const std::optional<std::string>& failure_hint);
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock, const StepTimeout& timeout,
                       const std::optional<std::string>& failure_hint);

// One line for each git command the pull ran: "git -C DIR fetch ...: ok (12 ms)".
std::vector<std::string> command_lines(const PullReport& report);

// The parts that the messages of pull and sync are made of.

// A commit as people see it: its first seven hex digits.
std::string short_id(std::string_view id);

// "git -C DIR <rest>", the working copy quoted for the platform's shell.
std::string git_command(const std::filesystem::path& repo, std::string_view rest);

// The cause of a failure: the library's own description of one found before git ran, else
// display_text.
std::string io_cause(const GitError& error);

// Why the working copy's lock was not had: another `runs` ("pull", "sync or pull") held it
// past the wait, or the lock file cannot be used (with its error).
std::string lock_failure_line(const std::filesystem::path& repo, const GitError& error,
                              std::string_view runs);

// ": updated 1a2b3c4..5d6e7f8", ": now at 5d6e7f8" (no commit before), ": already up to
// date", or nothing when there is no commit after.
std::string head_change(const std::optional<std::string>& before,
                        const std::optional<std::string>& after);

// "a rebase was left in progress: its work was saved as stash@{1} and the rebase aborted; to
// see the work: ...; to restore it: ...", for the `operation` ("rebase", "merge") given.
std::string saved_work_line(const std::filesystem::path& repo, std::string_view operation,
                            const StashEntry& entry);

// What the recovery of a rebase left in progress did, if it found one.
void add_recovery(const std::filesystem::path& repo, const RecoveryReport& recovery,
                  Messages& messages);

// What the record now says of a failure: "; next attempt after ...", or that the scheduled
// `runs` ("pulls", "syncs") stay off; nothing without a record.
// `retry` is the retry time that scheduled runs wait for.
std::string schedule_suffix(const std::optional<SyncSettings>& record,
                            const std::optional<std::string>& retry, const Clock& clock,
                            std::string_view runs);

// A sync record that could not be saved.
void add_record_error(const std::optional<IoError>& record_error,
                      const std::optional<IoError>& working_copy_record_error, Messages& messages);

// One line for each git command: "git -C DIR fetch ...: ok (12 ms)".
std::vector<std::string> command_lines(const std::vector<GitCommandRecord>& commands);

// What `ozk-sync recover` found and did.
Messages recover_messages(const std::filesystem::path& repo, const WorkingCopyState& before,
                          const RecoveryReport& report);

}  // namespace ozk::cli
