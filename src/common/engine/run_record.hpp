#pragma once

// What a pull or a sync leaves in the working copy's own record (working_copy_record.hpp).

#include <optional>
#include <string_view>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_dir_files.hpp"
#include "common/pull_report.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::detail {

struct RunOutcome {
  std::string_view command;  // "pull", "sync"
  std::string_view branch;
  std::optional<PullFailure> failure;  // nullopt for a success
  // Ended by a signal: the failure it caused is no failure of the working copy's.
  bool interrupted = false;
};

// The record after the run, which ended at `now`.
WorkingCopyRecord apply_run(WorkingCopyRecord record, const RunOutcome& run, std::string_view now);

// Stores the run in the record, for a caller that holds the working copy's lock: the record
// as saved, or the write's error for the report (the run's result does not depend on it).
std::expected<WorkingCopyRecord, IoError> store_run_under_lock(const GitLocation& location,
                                                               const RunOutcome& run);

}  // namespace ozk::detail
