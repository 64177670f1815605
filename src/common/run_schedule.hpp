#pragma once

// When a scheduled run (--if-due) of a working copy is due, and what reset clears: the rules
// that read the two records, kept beside them.
//
// Which record owns what:
//  - the working copy's own record (working_copy_record.hpp) owns this working copy's
//    schedule: its failures in a row at the exchange with origin, when they began, and the
//    retry time; and what its last run did. Every pull and sync of the working copy keeps it;
//  - the sync record in settings.json belongs to the home, all working copies together: the
//    state, whose "failing" keeps every scheduled run off until reset, and the pull's
//    specified record of its rebase (the failure count, the last failure and the retry time
//    of whichever working copy pulled last), which a sync's exchange updates the same way.
//    Its retry time decides only for a working copy that has recorded no run of its own yet
//    (records left by versions that kept none).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"

namespace ozk {

// Whether a scheduled run should run now.
enum class Schedule {
  Due,
  Failing,  // state "failing": scheduled runs stay off
  Waiting,  // the retry time lies ahead
};

// The retry time that applies to a working copy: its own once it has recorded a run, else
// the home's.
const std::optional<std::string>& scheduled_retry_time(
    const SyncSettings& settings, const std::optional<WorkingCopyRecord>& record);

// Due when no retry time applies, when it has come, or when it cannot be read (a run is
// better than waiting for a time that never comes); never while the state is Failing.
Schedule run_schedule(const SyncSettings& settings, const std::optional<WorkingCopyRecord>& record,
                      UtcTime now);

// How often a scheduled run that stays off because sync is "failing" says so.
inline constexpr std::chrono::hours kFailingNoticeInterval{24};

// Whether it says so now: never yet for this working copy, or not within the interval.
bool failing_notice_due(const std::optional<WorkingCopyRecord>& record, UtcTime now);

// The longest a sync waits after failures at the exchange: a laptop back online syncs within
// it. The pull keeps its own schedule (retry_backoff).
inline constexpr std::chrono::seconds kSyncRetryCap = std::chrono::hours{1};
// The wait after a sync's first failure.
inline constexpr std::chrono::seconds kSyncRetryFirst{15};

// The wait after a sync failed at the exchange, the failures in a row having lasted
// `failing_for` (zero for the first): as long as they have lasted, so that the wait doubles
// while they go on, from kSyncRetryFirst up to kSyncRetryCap. A remote missing for half a
// minute makes a wait of about as much, never a day.
std::chrono::seconds sync_retry_wait(std::chrono::seconds failing_for);

// What reset does to the working copy's record: its failures and retry time cleared, and the
// notice of "failing" due again. What the last run did stays.
void reset_working_copy_record(WorkingCopyRecord& record);

// What reset does to the home's record: the failure count, the last failure and the retry
// time cleared, and the state set to `state` when given, else "failing" turned into "enabled"
// (the state that keeps scheduled runs off) and any other state kept. The members that reset
// does not own stay as they are.
void reset_sync_record(SyncSettings& settings, std::optional<SyncState> state);

}  // namespace ozk
