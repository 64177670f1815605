#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/pull_report.hpp"
#include "common/settings.hpp"

namespace ozk::detail {

// The record after the rebase result, with `now` as the time of a failure; the
// decision that record_pull_outcome stores.
SyncSettings apply_pull_outcome(SyncSettings settings, const GitResult& rebase_result,
                                std::string_view now);

// The text stored in last_failure_reason for a failed rebase.
std::string failure_reason(const GitError& error);

// git's own account of a failure, never read as a missing remote: "nonzero: <its standard
// error, trimmed>", "timeout", "spawn-failed", "io: <the error>". The working copy's record
// keeps it, beside the shared record's reason.
std::string plain_failure_reason(const GitError& error);

// The reason of a failed step, read from what git said about that step: "remote-404" only
// where the fetch found no repository (fetch_found_no_repository); "404" in the text of
// another step, an object id or a hook's message, is an ordinary failure.
std::string step_failure_reason(const PullFailure& failure);

// The record after a sync's exchange with origin (nullopt: it succeeded): "failing", which
// keeps scheduled runs off, only where the fetch found no repository.
SyncSettings apply_sync_outcome(SyncSettings settings, const std::optional<PullFailure>& failure,
                                std::string_view now);

// apply_sync_outcome on the stored record, saved: the record as saved, or the update's error.
std::expected<SyncSettings, IoError> store_sync_outcome(const std::optional<PullFailure>& failure);

// record_pull_outcome, telling what it stored: the record as saved, or the update's error.
std::expected<SyncSettings, IoError> store_pull_outcome(const GitResult& rebase_result);

}  // namespace ozk::detail
