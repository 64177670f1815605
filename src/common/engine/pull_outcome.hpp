#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"

namespace ozk::detail {

// The record after the rebase result, with `now` as the time of a failure; the
// decision that record_pull_outcome stores.
SyncSettings apply_pull_outcome(SyncSettings settings, const GitResult& rebase_result,
                                std::string_view now);

// The text stored in last_failure_reason for a failed rebase.
std::string failure_reason(const GitError& error);

// record_pull_outcome, telling what it stored: the record as saved, or the update's error.
std::expected<SyncSettings, IoError> store_pull_outcome(const GitResult& rebase_result);

}  // namespace ozk::detail
