#pragma once

// The record that each working copy keeps of its own runs, beside the sync record in the
// home directory that all working copies share: "ozk-sync.json" in the working copy's git
// directory (a linked worktree's own), which git never tracks. It tells what the last pull or
// sync of this working copy did, and holds this working copy's retry schedule: failures at
// the exchange with origin (the fetch and what follows it) in a row, when they began, and
// the time before which a scheduled run waits. run_schedule.hpp tells which record owns what.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/working_copy.hpp"

namespace ozk {

struct WorkingCopyRecord {
  std::optional<std::string> last_run_ts;
  std::optional<std::string> command;  // "pull" or "sync"
  std::optional<std::string> branch;
  // "ok", "failed", or "interrupted": ended by a signal (SIGINT, SIGTERM, SIGHUP), which
  // moves no schedule.
  std::optional<std::string> result;
  std::optional<std::string> failed_step;  // the step's name (to_text(PullStep)) on failure
  // Why it failed, worded as the sync record's last_failure_reason.
  std::optional<std::string> failure_reason;
  std::optional<std::string> last_success_ts;
  // Runs in a row that failed at the fetch or a later step; a success sets it back to 0,
  // failures before the fetch (the lock, a local commit) leave it alone.
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> failing_since_ts;  // when the first of them ended
  // After the last of them: retry_backoff for a pull, sync_retry_wait for a sync.
  std::optional<std::string> next_retry_after_ts;
  // When a scheduled run last said that it stays off because sync is "failing".
  std::optional<std::string> failing_notice_ts;

  friend bool operator==(const WorkingCopyRecord&, const WorkingCopyRecord&) = default;
};

// The record's members in their stored order (a record stored without a member, by an older
// version, loads with its default), laid out with two spaces of indentation, with
// no final line break.
std::string working_copy_record_json(const WorkingCopyRecord& record);

// The file that holds the record of the working copy that `dir` lies in; nullopt when `dir`
// belongs to no working copy.
std::optional<std::filesystem::path> working_copy_record_path(const std::filesystem::path& dir);

// The stored record; the default record when none is stored or the file cannot be used.
// nullopt when `dir` belongs to no working copy. Takes no lock.
std::optional<WorkingCopyRecord> load_working_copy_record(const std::filesystem::path& dir);

// Under the working copy's lock (the one pull_branch holds), waiting up to `lock_wait` for it:
// loads the record, lets `change` change it and writes it durably. Returns the record as
// saved; Timeout when the lock was not had, Io when there is no working copy (the kind
// "NotFound") or the file cannot be written.
std::expected<WorkingCopyRecord, GitError> update_working_copy_record(
    const std::filesystem::path& dir, const std::function<void(WorkingCopyRecord&)>& change,
    std::chrono::nanoseconds lock_wait = kSettingsLockWait);

// The same three for a working copy already found.
std::filesystem::path working_copy_record_path(const WorkingCopy& working_copy);
WorkingCopyRecord load_working_copy_record(const WorkingCopy& working_copy);
std::expected<WorkingCopyRecord, GitError> update_working_copy_record(
    const WorkingCopy& working_copy, const std::function<void(WorkingCopyRecord&)>& change,
    std::chrono::nanoseconds lock_wait = kSettingsLockWait);

}  // namespace ozk
