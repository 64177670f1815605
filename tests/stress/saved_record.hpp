#pragma once

// The records that settings_saver writes, one per sequence number: every field is derived
// from the number, so that a record read back shows whether it is whole.

#include <cstdint>
#include <string>

#include "common/settings.hpp"

namespace ozk::test {

inline SyncSettings saved_record(std::uint32_t sequence) {
  const std::string n = std::to_string(sequence);
  SyncSettings record;
  record.state = sequence % 2 == 0 ? SyncState::Enabled : SyncState::RemindLater;
  // A few kilobytes, so that one write of the file takes more than one page.
  record.remote_url = "https://example.invalid/" + std::string(4000 + (sequence % 4096), 'r') + n;
  record.last_prompted_ts = "prompted-" + n;
  record.consecutive_failures = sequence;
  record.recovered_aborts = sequence ^ 0x5A5AU;
  record.last_failure_reason = "nonzero: reason " + n + "\nsecond line";
  record.next_retry_after_ts = "retry-" + n;
  return record;
}

}  // namespace ozk::test
