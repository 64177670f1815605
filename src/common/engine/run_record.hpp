#pragma once

// What a pull or a sync leaves in the working copy's own record (working_copy_record.hpp).

#include <optional>
#include <string_view>

#include "common/engine/git_dir.hpp"
#include "common/pull_report.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::detail {

inline constexpr std::string_view kWorkingCopyRecordName = "ozk-sync.json";

struct RunOutcome {
  std::string_view command;  // "pull", "sync"
  std::string_view branch;
  std::optional<PullFailure> failure;  // nullopt for a success
};

// The record after the run, which ended at `now`.
WorkingCopyRecord apply_run(WorkingCopyRecord record, const RunOutcome& run, std::string_view now);

// Stores the run in the record, for a caller that holds the working copy's lock. A failed
// write is dropped: the run's result does not depend on it.
void store_run_under_lock(const GitLocation& location, const RunOutcome& run);

}  // namespace ozk::detail
