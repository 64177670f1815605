#pragma once

// What the ozk-sync program shows, kept apart from the program so that it can be checked
// with a fixed clock and time zone. Nothing here writes to the console: every function
// returns the text, and the program decides where it goes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/quoting.hpp"
#include "common/git.hpp"
#include "common/pull_report.hpp"
#include "common/run_schedule.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::cli {

enum class ExitStatus : int {
  Success = 0,
  SyncFailure = 1,
  SettingsFailure = 1,  // reset could not update settings.json
  Unexpected = 1,       // an exception that no command expects, such as a thread that cannot start
  // A command line that cannot be parsed, or a home directory that cannot be used.
  Usage = 2,
  Fatal = 2,
};

constexpr int to_int(ExitStatus status) {
  return static_cast<int>(status);
}

ExitStatus exit_status_of(const std::expected<void, GitError>& pull_result);

// The offset of local time from UTC at an instant.
using UtcOffset = std::function<std::chrono::seconds(UtcTime)>;

// The time zone of the process (TZ on POSIX), looked up afresh at every call.
std::chrono::seconds local_utc_offset(UtcTime instant);

// The instant all relative times are measured from, and how to turn instants into local time.
struct Clock {
  UtcTime now;
  UtcOffset utc_offset;
};

// The current time in the process's time zone.
Clock system_clock();

// "2026-03-02 15:04:05 +01:00": the wall-clock time at `utc_offset`, then the offset.
std::string local_time_text(UtcTime instant, std::chrono::seconds utc_offset);

// "now", "in 30 s", "in 4 min", "in 2 h 5 min", "in 1 d 3 h", or "4 min ago". Each form
// shows whole units, rounded down.
std::string relative_time_text(UtcTime instant, UtcTime now);

// A stored timestamp as local time with its relative form: "2026-03-02 15:04:05 +01:00
// (in 4 min)". Text that is not a timestamp is shown as it is stored.
std::string stored_time_text(std::string_view timestamp, const Clock& clock);

// "git could not be started", "git did not finish within the time limit",
// "git exited unsuccessfully: <first line of its standard error>",
// "waiting for git failed: <the I/O error>".
// (GitError itself has debug_string, the structured form.)
std::string display_text(const GitError& error);

// "cannot use the home directory /x/home (OZK_HOME): Not a directory": the directory, the
// variable that named it, and the operating system's words for what went wrong.
std::string home_directory_error_text(const HomeDirectoryError& error);

// For --verbose: "pulling origin/main into DIR, each step within 30 s".
std::string pull_start_line(std::string_view branch, const std::filesystem::path& repo,
                            const PullLimits& limits);

// For --verbose: "the pull took 1.25 s".
std::string pull_duration_line(std::chrono::nanoseconds took);

// While another run holds the working copy's lock: whom the run waits for, as far as known.
std::string lock_wait_line(const std::filesystem::path& repo,
                           const std::optional<LockHolder>& holder, const Clock& clock);

// Whether `name` may be given to pull as a branch: a valid branch name by git's rules, which
// the engine checks again before it runs git.
bool valid_branch_argument(std::string_view name);

// Why a scheduled pull (or sync: `command`) does not run, and when the next attempt is due.
// `branch` is the one pulled, for the command that pulls it now.
// `record` is the working copy's, `command` the one scheduled ("pull", "sync").
std::string not_due_line(const SyncSettings& settings,
                         const std::optional<WorkingCopyRecord>& record, const Clock& clock,
                         std::string_view branch, std::string_view command = "pull");

// For standard error, whatever --quiet says: "scheduled pulls of DIR are off: sync state is
// "failing" (last failure: ...); 'ozk-sync reset' turns them back on (said once a day)";
// "syncs" for the command "sync".
std::string failing_notice_line(const SyncSettings& settings, const std::filesystem::path& repo,
                                std::string_view command = "pull");

// "cleared the failures of the working copy DIR".
std::string working_copy_reset_line(const std::filesystem::path& repo);

// "cannot update the record of the working copy DIR: another run holds the working copy's
// lock", or the I/O error.
std::string working_copy_update_failure_line(const std::filesystem::path& repo,
                                             const GitError& error);

// "reset the sync record: state enabled (was failing), failures cleared, no retry pending".
std::string reset_line(const SyncSettings& before, const SyncSettings& after);

// When what settings.json holds cannot be used (see sync_record_problem), so that the
// command worked on the default record: "warning: FILE <the problem>; reset started from
// the default record".
std::string reset_from_default_line(const std::filesystem::path& file, std::string_view problem);

// The same for status: "warning: FILE <the problem>; status shows the default record".
std::string status_of_default_line(const std::filesystem::path& file, std::string_view problem);

// "cannot update FILE: <the I/O error>".
std::string update_failure_line(const std::filesystem::path& file, const IoError& error);

// How far HEAD and origin/<branch> have gone apart.
struct AheadBehind {
  std::uint64_t ahead = 0;   // commits on HEAD that origin/<branch> lacks
  std::uint64_t behind = 0;  // commits on origin/<branch> that HEAD lacks
  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// A working copy as status shows it: what its git directory tells, its own record, and how
// it compares with origin.
struct WorkingCopyStatus {
  std::filesystem::path path;
  WorkingCopyState state;
  std::optional<WorkingCopyRecord> record;
  std::optional<std::string> branch;  // compared with origin/<branch>
  std::optional<AheadBehind> ahead_behind;
  // The tracked files that hold a sync's conflict markers; nullopt when git cannot tell.
  std::optional<std::vector<std::string>> conflicted_files;
};

// The record for people, one "name: value" line each, every line ending in a line feed.
// With a working copy's state, one more line: whether a rebase is in progress there; with a
// working copy's status, before that line its path, its own record, how it compares
// with origin and the files that hold conflict markers, under a heading line of their own,
// as the sync record's lines are under theirs: the sync record is the home's, shared by all
// working copies.
std::string status_text(const SyncSettings& settings, const Clock& clock,
                        const std::optional<WorkingCopyState>& working_copy = std::nullopt);
std::string status_text(const SyncSettings& settings, const Clock& clock,
                        const WorkingCopyStatus& working_copy);

// For status --json: {"sync": the ten members as stored, "working_copy": its path, its own
// record as stored, "origin_branch", "ahead", "behind", "rebase_in_progress" and
// "conflicted_files" (an array of paths, null when git cannot tell), or null}.
std::string status_json(const SyncSettings& settings,
                        const std::optional<WorkingCopyStatus>& working_copy);

}  // namespace ozk::cli
