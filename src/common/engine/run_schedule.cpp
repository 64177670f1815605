/*
 * Decides from the stored settings and record whether a run is due, and when the failing notice
 * may be repeated. The time is passed in and nothing is loaded or saved here: the two resets
 * change the caller's object, and storing it is left to the caller.
 */
#include "common/run_schedule.hpp"

#include <algorithm>

namespace ozk {

const std::optional<std::string>& scheduled_retry_time(
    const SyncSettings& settings, const std::optional<WorkingCopyRecord>& record) {
  // Once the record holds a run, its retry time counts even when empty; the one in the settings is
  // no fallback for it. The result refers into an argument, which must outlive it.
  return record && record->last_run_ts ? record->next_retry_after_ts : settings.next_retry_after_ts;
}

Schedule run_schedule(const SyncSettings& settings, const std::optional<WorkingCopyRecord>& record,
                      UtcTime now) {
  if (settings.state == SyncState::Failing)
    return Schedule::Failing;
  const std::optional<std::string>& retry_text = scheduled_retry_time(settings, record);
  if (!retry_text)
    return Schedule::Due;
  const std::optional<UtcTime> retry = parse_timestamp(*retry_text);
  // An unreadable time, or one equal to `now`, counts as due.
  return retry && *retry > now ? Schedule::Waiting : Schedule::Due;
}

bool failing_notice_due(const std::optional<WorkingCopyRecord>& record, UtcTime now) {
  const std::optional<UtcTime> said = record && record->failing_notice_ts
                                          ? parse_timestamp(*record->failing_notice_ts)
                                          : std::nullopt;
  // A notice time ahead of now (a clock set back) must not silence the notice for long.
  return !said || now - *said >= kFailingNoticeInterval || *said > now;
}

std::chrono::seconds sync_retry_wait(std::chrono::seconds failing_for) {
  return std::clamp(failing_for, kSyncRetryFirst, kSyncRetryCap);
}

void reset_working_copy_record(WorkingCopyRecord& record) {
  record.consecutive_failures = 0;
  record.failing_since_ts.reset();
  record.next_retry_after_ts.reset();
  record.failing_notice_ts.reset();
}

void reset_sync_record(SyncSettings& settings, std::optional<SyncState> state) {
  settings.consecutive_failures = 0;
  settings.last_failure_ts.reset();
  settings.last_failure_reason.reset();
  settings.next_retry_after_ts.reset();
  // Without a given state only Failing is lifted; other states stay as they are.
  if (state) {
    settings.state = *state;
  } else if (settings.state == SyncState::Failing) {
    settings.state = SyncState::Enabled;
  }
}

}  // namespace ozk
